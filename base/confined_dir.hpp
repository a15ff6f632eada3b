// A directory handle whose operations cannot leave it.
//
// Every path is resolved by the kernel below the handle (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): no absolute paths, no ".." above
// the root, no symbolic link anywhere on the way, also not as the last
// component of `open` and `stat`. `mkdir`, `unlink` and `rename` resolve the
// parent directory that way and then act on the last name, which they never
// follow. Renames or links swapped in by others while a path is resolved
// cannot redirect it outside.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::base {

// A path that would leave the root: "<op> <path>: path escapes from parent".
extern const Error ErrPathEscapes;  // "path escapes from parent"

class ConfinedDir {
 public:
  // Opens `root` itself by its ordinary path.
  static Result<ConfinedDir> Open(const std::string& root);

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] int fd() const { return dir_.get(); }

  // open(2) flags (O_CLOEXEC is always added); `mode` applies with O_CREAT.
  Result<Fd> open(std::string_view path, int flags, mode_t mode = 0) const;
  Result<struct stat> stat(std::string_view path) const;
  Error mkdir(std::string_view path, mode_t mode) const;
  // Removes a file or a symbolic link (not what it points to).
  Error unlink(std::string_view path) const;
  Error rename(std::string_view from, std::string_view to) const;

 private:
  ConfinedDir(std::string root, Fd dir) : root_(std::move(root)), dir_(std::move(dir)) {}

  std::string root_;
  Fd dir_;
};

}  // namespace torvex::base
