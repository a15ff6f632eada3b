// Owned descriptors, close-on-exec opening, whole reads and writes, and the
// strict read of a small record file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex::base {

// An owned file descriptor; closed when destroyed (errors then go unseen:
// call close() where they matter).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  [[nodiscard]] int release();
  // Closes now; closing an empty Fd succeeds.
  Error close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added; EINTR is retried.
// Errors: "open <path>: <reason>".
Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Both ends close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> MakePipe();

// Writes every byte, retrying short writes and EINTR, and waiting on a
// non-blocking descriptor until it takes more.
Error WriteAll(int fd, std::string_view bytes);

// Reads until end of file or until `max_bytes` have been read, whichever
// comes first. Pass one more than a limit to learn whether it was exceeded.
Result<std::string> ReadAll(int fd, std::size_t max_bytes);

// fsync of a directory, so that entries created or renamed in it are durable.
Error FsyncDir(const std::string& path);

extern const Error ErrRecordTooLarge;    // "record file too large"
extern const Error ErrRecordNotRegular;  // "record file is not a regular file"
extern const Error ErrRecordNotPrivate;  // "record file is accessible to group or others"

struct RecordReadOptions {
  // Group and other permission bits (of 077) the file may have; any other
  // bit of 077 is refused. 0 accepts only private files.
  mode_t allowed_group_other_bits = 0;
};

// The strict read of a record file: a regular file (never a symbolic link),
// the very file that was examined (device and inode compared after opening),
// no group or other permission bits beyond those allowed, and at most
// `max_bytes` long, checked before reading and again while reading. Errors
// name the path: "<path>: not a regular file" (ErrRecordNotRegular),
// "<path>: is larger than <n> bytes" (ErrRecordTooLarge), "<path>: has mode
// 0640" (ErrRecordNotPrivate), "<path>: changed while opening", or a failed
// system call ("lstat <path>: No such file or directory", wrapping
// ErrNotExist).
Result<std::string> ReadRecordFile(const std::string& path, std::size_t max_bytes,
                                   const RecordReadOptions& options = {});

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;  // a directory itself, not a link to one
};

// The entry names of an open directory, sorted, without "." and "..";
// `dir_fd` stays the caller's and is read from its start. Errors name
// `label`.
Result<std::vector<std::string>> ListNames(int dir_fd, const std::string& label);

// The entries of `dir` but "." and "..", sorted by name in byte order. The
// directory itself is opened without following a final symbolic link.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// A new private directory `<parent>/<prefix>XXXXXX`; `parent` empty means
// $TMPDIR, or /tmp when that is unset.
Result<std::string> MakeTempDir(std::string_view prefix, std::string parent = "");

}  // namespace torvex::base
