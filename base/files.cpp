/*
 * Wraps the POSIX calls for descriptors, files and directories so that a failure comes back as an
 * Error or a failed Result whose text names the step that failed. Fd carries ownership, and
 * FsyncDir, ReadRecordFile and ReadDir get theirs from OpenFile, so early returns release the
 * descriptor. ReadRecordFile depends on its order of calls: lstat, open, fstat, then the mode and
 * size checks, then ReadAll with a limit. The directory readers hand a descriptor to a DIR stream,
 * which from then on is the one to close it.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace torvex::base {

// ReadRecordFile wraps these under a text that names the path, so callers test with is() and do
// not compare messages.
const Error ErrRecordTooLarge = Error::New("record file too large");
const Error ErrRecordNotRegular = Error::New("record file is not a regular file");
const Error ErrRecordNotPrivate = Error::New("record file is accessible to group or others");

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep. The error of
  // closing the old descriptor is dropped here.
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { (void)close(); }

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Error Fd::close() {
  if (fd_ < 0) return {};
  // The field is cleared before the system call, so even after a failed close neither a second
  // close() nor the destructor can hit a number that has since been reused.
  int fd = release();
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return SystemError("close", errno);
  return {};
}

Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // Setting O_CLOEXEC in the open itself leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Fail(SystemError("open " + path, errno));
  }
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("pipe", errno));
  // pipe2 puts the read end first, which matches the member order of Pipe.
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      // write may take only part of the bytes. If it takes 4 of 10, the next pass sends the
      // remaining 6.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      // The timeout of -1 waits without limit. An interrupted poll just leads to another write,
      // which comes back here if the descriptor is still full.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return SystemError("poll", errno);
      continue;
    }
    return SystemError("write", errno);
  }
  return {};
}

Result<std::string> ReadAll(int fd, std::size_t max_bytes) {
  std::string out;
  // Reads land in a scratch chunk that is never zeroed and only what arrived
  // is appended: growing the string to the chunk size first would clear the
  // whole chunk before every read and leave the result that much too large.
  const std::size_t chunk = std::min<std::size_t>(64 * 1024, max_bytes);
  std::unique_ptr<char[]> buffer;
  // With a limit of 0 the loop is never entered: the result is empty and the descriptor is not
  // touched.
  while (out.size() < max_bytes) {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(chunk);
    // Never asks for more than the limit leaves, so later bytes stay unread for the next caller.
    // With a limit of 100000 the first read asks for 65536 bytes and, if that is filled, the
    // second for 34464.
    const std::size_t want = std::min(chunk, max_bytes - out.size());
    ssize_t n = ::read(fd, buffer.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(SystemError("poll", errno));
        continue;
      }
      return Fail(SystemError("read", errno));
    }
    // Zero can only mean end of file, because want is at least 1 inside the loop.
    if (n == 0) break;
    out.append(buffer.get(), static_cast<std::size_t>(n));
  }
  return out;
}

Error FsyncDir(const std::string& path) {
  // O_DIRECTORY makes the open fail when the path names something other than a directory.
  Result<Fd> dir = OpenFile(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  if (::fsync(dir->get()) != 0) return SystemError("fsync " + path, errno);
  return dir->close();
}

Result<std::string> ReadRecordFile(const std::string& path, std::size_t max_bytes,
                                   const RecordReadOptions& options) {
  struct stat before {};
  // lstat examines a symbolic link itself and not its target, so a link fails the regular-file
  // test below.
  if (::lstat(path.c_str(), &before) != 0) return Fail(SystemError("lstat " + path, errno));
  if (!S_ISREG(before.st_mode)) {
    return Fail(Error::Wrapping(ErrRecordNotRegular, path + ": not a regular file"));
  }
  // O_NONBLOCK: should a FIFO be swapped in after the lstat, the open must
  // not hang waiting for a writer; the identity check then refuses it.
  Result<Fd> file = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (!file) return Fail(file.error());
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0) return Fail(SystemError("fstat " + path, errno));
  // An inode number is unique only within its device, so both must match.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
      !S_ISREG(opened.st_mode)) {
    return Fail(Errorf("{}: changed while opening", path));
  }
  // The mode comes from the opened descriptor, so it belongs to the file that will be read. Mode
  // 0640 with nothing allowed leaves 040 and is refused; with 040 allowed it leaves 0 and passes.
  mode_t exposed = opened.st_mode & 077 & ~options.allowed_group_other_bits;
  if (exposed != 0) {
    return Fail(Error::Wrapping(ErrRecordNotPrivate,
                                fmt::format("{}: has mode {:#o}", path, opened.st_mode & 0777)));
  }
  auto too_large = [&] {
    return Fail(Error::Wrapping(ErrRecordTooLarge,
                                fmt::format("{}: is larger than {} bytes", path, max_bytes)));
  };
  if (opened.st_size < 0 || static_cast<std::uintmax_t>(opened.st_size) > max_bytes) {
    return too_large();
  }
  // One byte beyond the limit tells a file that grew since the fstat.
  std::size_t read_limit =
      max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  // read_limit stays at the maximum where adding one would wrap to 0 and read nothing.
  Result<std::string> bytes = ReadAll(file->get(), read_limit);
  if (!bytes) return Fail(bytes.error().wrap("read " + path));
  if (bytes->size() > max_bytes) return too_large();
  if (Error err = file->close(); !err.ok()) return Fail(err.wrap(path));
  return bytes;
}

Result<std::string> MakeTempDir(std::string_view prefix, std::string parent) {
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer ending in
  // NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(SystemError("mkdtemp " + pattern, errno));
  return std::string(buf.data());
}

Result<std::vector<std::string>> ListNames(int dir_fd, const std::string& label) {
  // closedir also closes the stream's descriptor, so the stream gets a duplicate and dir_fd stays
  // open. A duplicate shares its read position with the original, which is why the stream is
  // rewound before reading.
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(SystemError("open " + label, errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(dup);
    return Fail(SystemError("open " + label, e));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // therefore be 0 before each call.
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return Fail(SystemError("readdir " + label, e));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  Result<Fd> fd = OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  DIR* stream = ::fdopendir(fd->get());
  // On this return the Fd still owns the descriptor and closes it. Ownership is released only once
  // the stream exists, otherwise the descriptor would leak here or be closed twice later.
  if (stream == nullptr) return Fail(SystemError("open " + dir, errno));
  (void)fd->release();  // the stream owns it now
  std::vector<DirEntry> entries;
  Error err;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) err = SystemError("readdir " + dir, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report the type, so it is looked up relative to the open directory.
    // Links are not followed, so a link to a directory stays a non-directory; if the lookup fails,
    // the entry is still listed with is_dir false.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        is_dir = S_ISDIR(st.st_mode);
      }
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(stream);
  // A failure partway discards the entries gathered so far, so a caller never takes a partial
  // listing for a whole one.
  if (err) return Fail(err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace torvex::base
