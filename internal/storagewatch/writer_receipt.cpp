/*
 * Completes a writer: its marker is acknowledged, the observation epoch advanced and the marker
 * removed, in that order. As long as the marker exists, Gate::requireFinishedWriters() either
 * refuses or retires it, and retiring advances the epoch as well, so an interruption between the
 * steps does not lose the invalidation. acknowledge() succeeds once per receipt, because
 * afterwards the file no longer equals pending.
 */
#include "internal/storagewatch/writer_receipt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/durable/syncdir_other.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/writer_identity_unix.hpp"
#include "internal/storagewatch/writer_marker.hpp"

namespace torvex::storagewatch {

namespace {

std::string BaseName(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Up to `limit` bytes from offset 0.
base::Result<std::string> ReadFromStart(int fd, std::size_t limit) {
  std::string data(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    // pread leaves the descriptor's offset alone and may return fewer bytes than asked, so the
    // loop goes on until the limit or the end of the file.
    ssize_t n = ::pread(fd, data.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("read writer marker", errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

base::Error writerReceipt::acknowledge() const {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::SystemError("stat " + path, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || !writerIdentitySafe(st, parent)) {
    return ErrUnfinishedWriter;
  }
  // One byte more than a marker is asked for, so a file that has grown to 157 bytes or beyond
  // fails the comparison.
  base::Result<std::string> current = ReadFromStart(file.get(), kWriterMarkerSize + 1);
  if (!current) return current.error();
  if (*current != pending) return ErrUnfinishedWriter;

  const std::string ack = writerACK(BaseName(path), pending);
  std::size_t done = 0;
  while (done < ack.size()) {
    // Writing starts at byte 91, past the header and nonce that the acknowledgement covers; after
    // a short write of 20 bytes it goes on at 111.
    ssize_t n = ::pwrite(file.get(), ack.data() + done, ack.size() - done,
                         static_cast<off_t>(kWriterMarkerFixedSize + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("write " + path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return base::SystemError("fsync " + path, errno);
  return {};
}

base::Error Gate::finishWriter(writerReceipt& receipt) const {
  const std::string dir = writers_directory();
  if (DirName(receipt.path) != dir) return ErrUnfinishedWriter;
  const std::string name = BaseName(receipt.path);
  // An unacknowledged marker stays, with its hyphens, for inspection.
  if (base::Error err = receipt.acknowledge()) {
    return base::Wrapf(err, "writer completion {}: {}", name);
  }
  if (base::Error err = advanceObservationEpoch()) {
    return base::Wrapf(err, "writer completed; invalidation pending {}: {}", name);
  }

  struct stat open_st {};
  struct stat path_st {};
  base::Error open_err;
  base::Error path_err;
  if (::fstat(receipt.file.get(), &open_st) != 0) {
    open_err = base::SystemError("stat " + receipt.path, errno);
  }
  if (::lstat(receipt.path.c_str(), &path_st) != 0) {
    path_err = base::SystemError("lstat " + receipt.path, errno);
  }
  // The path may by now name another file; unlink works by name, so device and inode must match
  // the open marker first.
  if (open_err || path_err || open_st.st_dev != path_st.st_dev ||
      open_st.st_ino != path_st.st_ino) {
    return base::Error::Join({ErrUnfinishedWriter, open_err, path_err});
  }
  if (base::Error err = receipt.file.close()) return err;
  if (::unlink(receipt.path.c_str()) != 0) {
    return base::SystemError("remove " + receipt.path, errno);
  }
  // A crash before this sync could bring the removed marker back.
  return durable::SyncDirectory(dir);
}

}  // namespace torvex::storagewatch
