/*
 * Finds out whether writers are still active and retires the markers of those that completed but
 * were not removed. Gate::requireFinishedWriters() lists the marker directory and hands the names
 * to recoverCompletedWriters(), which first validates them all, then advances the epoch, writes a
 * retirement record and unlinks the markers. One marker that is not acknowledged stops the call
 * before anything changes. The stat of the opened directory is passed along to supply the owner
 * and group the markers must have.
 */
#include "internal/storagewatch/writer_retirement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "internal/durable/replace.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/marker_directory.hpp"
#include "internal/storagewatch/observation_epoch.hpp"
#include "internal/storagewatch/policy_owner_unix.hpp"
#include "internal/storagewatch/writer_identity_unix.hpp"
#include "internal/storagewatch/writer_marker.hpp"

namespace torvex::storagewatch {

namespace {

constexpr std::size_t kNonceOffset = kWriterMarkerHeader.size();
constexpr std::size_t kNonceDigits = 64;

std::string BaseName(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool CompletedMarker(const std::string& name, const std::string& bytes) {
  // The positions follow from the layout: the nonce starts at 26, so its line feed is at 90 and
  // the last one at 155.
  if (bytes.size() != kWriterMarkerSize ||
      bytes.compare(0, kNonceOffset, kWriterMarkerHeader) != 0 ||
      bytes[kNonceOffset + kNonceDigits] != '\n' || bytes[kWriterMarkerSize - 1] != '\n') {
    return false;
  }
  // Only the lower-case form the writers produce is theirs.
  const std::string nonce = bytes.substr(kNonceOffset, kNonceDigits);
  base::Result<std::string> raw = base::HexDecode(nonce);
  // Encoding the decoded bytes again must give the same text; AB, should the decoder accept it,
  // comes back as ab.
  if (!raw || base::HexEncode(*raw) != nonce) return false;
  // The hash covers the name and the first 91 bytes, so a marker copied to another name fails
  // here, and so does one that still has its hyphens.
  return bytes.compare(kWriterMarkerFixedSize, 64, writerACK(name, bytes)) == 0;
}

}  // namespace

base::Result<CompletedWriter> readCompletedWriter(const std::string& path,
                                                  const struct stat& directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  const std::string name = BaseName(path);
  if (name.rfind(kWriterMarkerPrefix, 0) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kWriterMarkerSize) || (st.st_mode & 077) != 0 ||
      !writerIdentitySafe(st, directory)) {
    return base::Fail(ErrUnfinishedWriter);
  }
  // O_NONBLOCK keeps the open from waiting if the path has become a FIFO since lstat.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  CompletedWriter out;
  // The checks above were made on the path; equal device and inode tie them to the file now open.
  if (::fstat(fd->get(), &out.file) != 0 || !SameFile(out.file, st)) {
    return base::Fail(ErrUnfinishedWriter);
  }
  base::Result<std::string> bytes = base::ReadAll(fd->get(), kWriterMarkerSize + 1);
  if (!bytes) return base::Fail(bytes.error());
  if (!CompletedMarker(name, *bytes)) return base::Fail(ErrUnfinishedWriter);
  out.sha256 = base::Sha256Hex(*bytes);
  return out;
}

base::Error Gate::requireFinishedWriters() const {
  const std::string dir = writers_directory();
  base::Result<std::optional<struct stat>> inspected = lstatIfPresent(dir);
  if (!inspected) return ErrUnfinishedWriter;
  if (!inspected->has_value()) return {};
  if (!privateDirectory(**inspected)) return ErrUnfinishedWriter;

  base::Result<base::Fd> fd = base::OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return fd.error();
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) {
    return base::Error::Join({ErrUnfinishedWriter, base::SystemError("stat " + dir, errno)});
  }
  if (!SameFile(opened, **inspected)) return ErrUnfinishedWriter;

  // release() gives the descriptor to readEntryNames(), which also reports the close error. One
  // name beyond 4096 is requested, enough to tell a full directory from one over the limit.
  Listing listing = readEntryNames(fd->release(), kMaxWriterMarkers + 1);
  if (listing.read_error || listing.close_error) {
    return base::Error::Join({listing.read_error, listing.close_error});
  }
  if (listing.names.size() > kMaxWriterMarkers) {
    return base::Wrapf(ErrUnfinishedWriter, "{}: marker inventory exceeds 4096");
  }
  if (listing.names.empty()) return {};
  return recoverCompletedWriters(opened, listing.names);
}

base::Error Gate::recoverCompletedWriters(const struct stat& directory,
                                          const std::vector<std::string>& entries) const {
  const std::string dir = writers_directory();
  std::vector<entry> retiring;
  for (const std::string& name : entries) {
    base::Result<CompletedWriter> marker = readCompletedWriter(dir + "/" + name, directory);
    if (!marker) {
      // Nothing is removed until an administrator has looked.
      return base::Error::Wrapping(
          ErrUnfinishedWriter,
          fmt::format("{}: unconfirmed or invalid marker {} ({} entries): {}",
                      ErrUnfinishedWriter.text(), name, entries.size(), marker.error().text()));
    }
    retiring.push_back({name, marker->sha256, marker->file.st_dev, marker->file.st_ino});
  }
  // Both directories and the current epoch are sound before anything moves.
  if (base::Result<std::string> stamp = ObservationStamp(); !stamp) return stamp.error();
  // The epoch moves before the markers go, so a crash in between leaves them in place and the next
  // call repeats the retirement.
  if (base::Error err = advanceObservationEpoch()) return err;
  std::sort(retiring.begin(), retiring.end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  // Read back after the advance, so the record names the new epoch.
  base::Result<std::string> epoch =
      readObservationEpoch(observation_directory() + "/" + kObservationEpochFile);
  if (!epoch) return epoch.error();

  writerRetirement record{kWriterRetirementSchema, base::Clock::SystemNow(), *epoch, retiring};
  base::Result<std::string> bytes = base::json::EncodeCompact(record);
  if (!bytes) return bytes.error();
  // The record must be in place before the first unlink, because the markers themselves are gone
  // afterwards.
  if (base::Error err = writeWriterRetirement(*bytes)) return err;

  for (const entry& marker : retiring) {
    const std::string path = dir + "/" + marker.name;
    // Time has passed since the first pass, so each marker is read again and must match its
    // recorded device, inode and hash. On a mismatch the markers unlinked before it stay removed,
    // and the record already lists the whole set.
    base::Result<CompletedWriter> again = readCompletedWriter(path, directory);
    if (!again || again->file.st_dev != marker.device || again->file.st_ino != marker.inode ||
        again->sha256 != marker.sha256) {
      return base::Error::Join({ErrUnfinishedWriter, again ? base::Error() : again.error()});
    }
    if (::unlink(path.c_str()) != 0) return base::SystemError("remove " + path, errno);
  }
  return durable::SyncDirectory(dir);
}

base::Error Gate::writeWriterRetirement(std::string_view record) const {
  const std::string dir = observation_directory();
  return durable::ReplaceFile(dir + "/" + kWriterRetirementFile, record,
                              ownedReplaceOptions(".writer-retirement-", dir));
}

}  // namespace torvex::storagewatch
