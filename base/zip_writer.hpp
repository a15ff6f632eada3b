// A ZIP archive written in one pass to a byte sink: stored entries, each
// followed by a data descriptor with its CRC-32 and sizes, and the ZIP64
// records wherever a size, an offset or the entry count needs them.
//
//   ZipWriter zip(sink);
//   zip.Begin("docs/a.txt", modified, size);
//   zip.Write(bytes)...;
//   zip.Close();  // or Abandon() after a failure: no central directory
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bufio.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace torvex::base {

extern const Error ErrZipClosed;  // "zip: archive is closed"

class ZipWriter {
 public:
  explicit ZipWriter(ByteSink sink) : sink_(std::move(sink)) {}

  // Ends the entry in progress and starts a stored entry. `name` is a
  // UTF-8 path with "/" between folders; `modified` goes into the MS-DOS
  // date and time (UTC) and the extended timestamp. `size` is what the
  // entry will hold, or -1 when unknown: an entry that may reach 4 GiB
  // needs its size told here, for the local header must then announce
  // 64-bit sizes.
  Error Begin(std::string_view name, Time modified, std::int64_t size = -1);
  Error Write(std::string_view bytes);
  // Ends the entry in progress, then writes the central directory and the
  // end records. Nothing may be written afterwards.
  Error Close();
  // Stops where the archive stands: no descriptor for the entry in
  // progress and no central directory, so no reader takes what was sent
  // for a whole archive.
  void Abandon();

  // Bytes given to the sink so far.
  [[nodiscard]] std::uint64_t offset() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t unix_time = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t header_offset = 0;
    bool zip64 = false;  // the local header announced 64-bit sizes
  };

  Error emit(std::string_view bytes);
  Error endEntry();
  Error writeCentral();

  ByteSink sink_;
  std::vector<Entry> entries_;
  bool open_entry_ = false;
  bool closed_ = false;
  std::uint64_t offset_ = 0;
  Error failed_;
};

}  // namespace torvex::base
