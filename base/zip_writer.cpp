/*
 * Writes a ZIP archive of stored entries front to back into a sink, with no seeking. Begin emits a
 * local header, Write passes data on while adding up CRC and size, and the next Begin or Close
 * emits a descriptor with those totals. Close then writes the central directory from the
 * remembered entries. All output goes through emit, whose running offset supplies the positions
 * recorded in the directory and whose first sink failure is returned by later calls.
 */
#include "base/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace torvex::base {

const Error ErrZipClosed = Error::New("zip: archive is closed");

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;  // ZIP64
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUTF8 = 0x0800;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kTimestampExtra = 0x5455;

// Both maxima are themselves markers for a value held in a ZIP64 record, so the comparisons below
// use >= and treat them as already too large.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint32_t kFileMode = 0100644;

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  // Least significant byte first, whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 32 bits or the marker that sends a reader to the ZIP64 field.
std::uint32_t Field32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

bool PlainASCII(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The MS-DOS fields cover 1980 to 2107 at two-second steps.
void DosDateTime(std::int64_t seconds, std::uint16_t& date, std::uint16_t& time) {
  constexpr std::int64_t kFirst = 315532800;   // 1980-01-01T00:00:00Z
  constexpr std::int64_t kLast = 4354819198;   // 2107-12-31T23:59:58Z
  // Out-of-range times are moved to the nearest end, as the seven-bit year field cannot hold them.
  seconds = std::clamp(seconds, kFirst, kLast);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // 2024-03-15 packs as 44 << 9 | 3 << 5 | 15 = 22639, and 13:45:30 as 13 << 11 | 45 << 5 | 15 =
  // 28079.
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

std::string TimestampExtra(std::uint32_t unix_time) {
  std::string extra;
  Put16(extra, kTimestampExtra);
  // One flag byte and four bytes of time.
  Put16(extra, 5);
  extra.push_back(1);  // modification time present
  Put32(extra, unix_time);
  return extra;
}

}  // namespace

Error ZipWriter::emit(std::string_view bytes) {
  // After a failed write the sink's content is unknown, so nothing more is sent and the offset
  // counts accepted bytes only.
  if (failed_) return failed_;
  if (Error err = sink_(bytes)) {
    failed_ = err;
    return err;
  }
  offset_ += bytes.size();
  return {};
}

Error ZipWriter::Begin(std::string_view name, Time modified, std::int64_t size) {
  if (closed_) return ErrZipClosed;
  if (name.size() > kMax16) return Errorf("zip: entry name of {} bytes is too long", name.size());
  // Must come before offset_ is read below, because the previous entry's descriptor moves it.
  if (Error err = endEntry()) return err;
  Entry e;
  e.name = std::string(name);
  e.flags = kFlagDescriptor | (PlainASCII(name) ? 0 : kFlagUTF8);
  DosDateTime(modified.unix_seconds(), e.dos_date, e.dos_time);
  // Times before 1970 become 0 and later ones stop at the largest signed 32-bit value.
  e.unix_time = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      modified.unix_seconds(), 0, std::numeric_limits<std::int32_t>::max()));
  e.crc = static_cast<std::uint32_t>(::crc32_z(0, nullptr, 0));
  e.header_offset = offset_;
  // The choice is made here because the header goes out before the data. A negative size leaves
  // the entry in the 32-bit form, which Write then limits.
  e.zip64 = size >= 0 && static_cast<std::uint64_t>(size) >= kMax32;

  std::string extra;
  // Room for two 64-bit sizes, zero for now; the descriptor brings the real ones.
  if (e.zip64) {
    Put16(extra, kZip64Extra);
    Put16(extra, 16);
    Put64(extra, 0);
    Put64(extra, 0);
  }
  extra += TimestampExtra(e.unix_time);

  std::string head;
  Put32(head, kLocalSignature);
  Put16(head, e.zip64 ? kVersion45 : kVersion20);
  Put16(head, e.flags);
  Put16(head, 0);  // stored
  Put16(head, e.dos_time);
  Put16(head, e.dos_date);
  Put32(head, 0);  // CRC-32 and sizes follow the data
  Put32(head, e.zip64 ? kMax32 : 0);
  Put32(head, e.zip64 ? kMax32 : 0);
  Put16(head, static_cast<std::uint16_t>(e.name.size()));
  Put16(head, static_cast<std::uint16_t>(extra.size()));
  head += e.name;
  head += extra;
  // The entry is moved only after the header has taken its name and fields.
  entries_.push_back(std::move(e));
  open_entry_ = true;
  return emit(head);
}

Error ZipWriter::Write(std::string_view bytes) {
  if (closed_) return ErrZipClosed;
  if (!open_entry_) return Error::New("zip: write outside an entry");
  Entry& e = entries_.back();
  // Refused before anything is emitted, so the entry stays open and its totals unchanged. At
  // 4294967290 bytes, four more are accepted and five are not.
  if (!e.zip64 && e.size + bytes.size() >= kMax32) {
    return Errorf("zip: entry {} reaches 4 GiB without having announced its size", e.name);
  }
  if (Error err = emit(bytes)) return err;
  e.crc = static_cast<std::uint32_t>(
      ::crc32_z(e.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  e.size += bytes.size();
  return {};
}

Error ZipWriter::endEntry() {
  if (!open_entry_) return {};
  // Cleared before emitting, so a failing descriptor is not attempted again by a later call.
  open_entry_ = false;
  const Entry& e = entries_.back();
  std::string descriptor;
  Put32(descriptor, kDescriptorSignature);
  Put32(descriptor, e.crc);
  // The width follows the local header, not the final size: an entry announced at 5 GiB that
  // received ten bytes still gets 64-bit sizes.
  if (e.zip64) {
    Put64(descriptor, e.size);
    Put64(descriptor, e.size);
  } else {
    Put32(descriptor, static_cast<std::uint32_t>(e.size));
    Put32(descriptor, static_cast<std::uint32_t>(e.size));
  }
  return emit(descriptor);
}

Error ZipWriter::writeCentral() {
  const std::uint64_t start = offset_;
  for (const Entry& e : entries_) {
    std::string zip64;
    // Only values whose 32-bit field holds the marker go in here, sizes before offset. A small
    // entry that starts beyond 4 GiB therefore carries just the eight-byte offset.
    if (e.size >= kMax32) {
      Put64(zip64, e.size);
      Put64(zip64, e.size);
    }
    if (e.header_offset >= kMax32) Put64(zip64, e.header_offset);
    std::string extra;
    if (!zip64.empty()) {
      Put16(extra, kZip64Extra);
      Put16(extra, static_cast<std::uint16_t>(zip64.size()));
      extra += zip64;
    }
    extra += TimestampExtra(e.unix_time);
    // An announced large entry keeps version 45 even if it ended small, matching its local header.
    const bool needs64 = e.zip64 || !zip64.empty();
    std::string head;
    Put32(head, kCentralSignature);
    Put16(head, kMadeByUnix | (needs64 ? kVersion45 : kVersion20));
    Put16(head, needs64 ? kVersion45 : kVersion20);
    Put16(head, e.flags);
    Put16(head, 0);
    Put16(head, e.dos_time);
    Put16(head, e.dos_date);
    Put32(head, e.crc);
    Put32(head, Field32(e.size));
    Put32(head, Field32(e.size));
    Put16(head, static_cast<std::uint16_t>(e.name.size()));
    Put16(head, static_cast<std::uint16_t>(extra.size()));
    Put16(head, 0);  // comment
    Put16(head, 0);  // disk
    Put16(head, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits of the external attributes.
    Put32(head, kFileMode << 16);
    Put32(head, Field32(e.header_offset));
    head += e.name;
    head += extra;
    if (Error err = emit(head)) return err;
  }
  // Taken before the end records are emitted, so it covers the directory entries alone.
  const std::uint64_t size = offset_ - start;
  const std::uint64_t count = entries_.size();
  std::string end;
  if (count >= kMax16 || size >= kMax32 || start >= kMax32) {
    // The end records are still being collected in memory, so the current offset is where the
    // ZIP64 record will begin.
    const std::uint64_t record = offset_;
    Put32(end, kEnd64Signature);
    // Two 2-byte, two 4-byte and four 8-byte fields: 4 + 8 + 32 = 44.
    Put64(end, 44);  // the record's size after this field
    Put16(end, kMadeByUnix | kVersion45);
    Put16(end, kVersion45);
    Put32(end, 0);
    Put32(end, 0);
    Put64(end, count);
    Put64(end, count);
    Put64(end, size);
    Put64(end, start);
    // The locator has a fixed size and sits right before the ordinary end record, so a reader can
    // step back from there to find the ZIP64 record.
    Put32(end, kEnd64LocatorSignature);
    Put32(end, 0);
    Put64(end, record);
    Put32(end, 1);
  }
  Put32(end, kEndSignature);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  Put16(end, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  Put32(end, Field32(size));
  Put32(end, Field32(start));
  Put16(end, 0);
  return emit(end);
}

Error ZipWriter::Close() {
  if (closed_) return ErrZipClosed;
  Error err = endEntry();
  if (!err) err = writeCentral();
  // Set even after a failure, so a second Close returns ErrZipClosed and cannot write another
  // directory.
  closed_ = true;
  return err;
}

// Emits neither descriptor nor directory; what the sink already received stays without an index,
// and later calls to Begin, Write or Close return ErrZipClosed.
void ZipWriter::Abandon() {
  closed_ = true;
  open_entry_ = false;
}

}  // namespace torvex::base
