/*
 * Condenses the state of the writers into one string that can be compared for equality.
 * ObservationStamp hashes the sorted names in the writers directory and then the epoch, which
 * readObservationEpoch has checked. Anything malformed or open to others gives ErrUnfinishedWriter
 * instead of a stamp.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/marker_directory.hpp"
#include "internal/storagewatch/observation_epoch.hpp"

namespace torvex::storagewatch {

namespace {

constexpr std::size_t kEpochSize = 64;

}  // namespace

base::Result<std::string> readObservationEpoch(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kEpochSize) ||
      (st.st_mode & 077) != 0) {
    return base::Fail(ErrUnfinishedWriter);
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the lstat;
  // O_NOFOLLOW refuses a link.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat opened {};
  // Device and inode must match what lstat saw, or the type, size and mode checks above were made
  // on another file.
  if (::fstat(fd->get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return base::Fail(ErrUnfinishedWriter);
  }
  // Asking for one byte more than 64 exposes a file that has grown since the lstat.
  base::Result<std::string> bytes = base::ReadAll(fd->get(), kEpochSize + 1);
  if (!bytes) return bytes;
  if (bytes->size() != kEpochSize || !base::HexDecode(*bytes)) {
    return base::Fail(ErrUnfinishedWriter);
  }
  return bytes;
}

base::Result<std::string> Gate::ObservationStamp() const {
  if (!base::IsAbsolute(Root)) {
    return base::Fail(base::Error::New("observation root must be absolute"));
  }
  const std::string writers = writers_directory();
  base::Result<std::optional<struct stat>> inspected = lstatIfPresent(writers);
  if (!inspected) return base::Fail(inspected.error());
  // Without a writers directory there is nothing to hash, and the fixed word can't equal a stamp
  // of 64 hexadecimal digits.
  if (!inspected->has_value()) return std::string(kObservationStampLegacy);
  if (!privateDirectory(**inspected)) return base::Fail(ErrUnfinishedWriter);

  base::Result<base::Fd> fd = base::OpenFile(writers, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  // The limit is one above the maximum so that too many markers can be told from exactly the
  // maximum.
  Listing listing = readEntryNames(fd->release(), kMaxWriterMarkers + 1);
  if (listing.read_error) return base::Fail(listing.read_error);
  if (listing.names.size() > kMaxWriterMarkers) return base::Fail(ErrUnfinishedWriter);
  // Directory order is unspecified, so unsorted names could give different stamps for the same
  // markers.
  std::sort(listing.names.begin(), listing.names.end());
  base::Sha256Hasher hasher;
  for (const std::string& name : listing.names) {
    hasher.update(name);
    // The NUL ends each name; without it "ab", "c" and "a", "bc" would hash alike.
    hasher.update(std::string_view("\0", 1));
  }

  const std::string observation = observation_directory();
  base::Result<std::optional<struct stat>> dir = lstatIfPresent(observation);
  if (!dir) return base::Fail(dir.error());
  if (dir->has_value() && !privateDirectory(**dir)) return base::Fail(ErrUnfinishedWriter);
  base::Result<std::string> epoch = readObservationEpoch(observation + "/" + kObservationEpochFile);
  if (epoch) {
    hasher.update(*epoch);
  } else if (base::ErrnoOf(epoch.error()) != ENOENT) {
    return base::Fail(epoch.error());
  }
  return base::HexEncode(base::AsBytes(hasher.finish()));
}

}  // namespace torvex::storagewatch
