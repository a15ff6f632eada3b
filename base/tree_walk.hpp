// Walking a directory tree through open descriptors.
//
// Root walks trees that other accounts write. Every entry is opened once
// without following it (O_PATH|O_NOFOLLOW), looked at through that
// descriptor and handed to the visitor with it, so whatever the visitor
// changes through the descriptor is the file it inspected, even when the
// name is swapped meanwhile. Directories are entered by handle
// (openat(O_NOFOLLOW|O_DIRECTORY)) and must still be the inspected one.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::base {

struct TreeEntry {
  const std::string& path;  // the root's path joined with the names below it
  int fd;                   // the entry itself: O_PATH, or the root's own handle
  const struct stat& st;    // fstat of fd
};

struct TreeWalkOptions {
  // Test seam: called with a directory's path after it was visited and
  // before it is entered.
  std::function<void(const std::string& path)> before_descend;
};

// Opens a directory for a walk: no symbolic link anywhere in `path`
// (openat2 with RESOLVE_NO_SYMLINKS), read-only, close-on-exec. Errors:
// "open <path>: <reason>".
Result<Fd> OpenDirNoSymlinks(const std::string& path);

// Visits the directory `root_fd` (at `root_path`) itself, then every entry
// below it, depth first, each directory's entries in byte order of their
// names, never following a symbolic link. The first error of the visitor or
// of the walk ("open <path>: ...", "readdir <path>: ...") ends the walk and
// is returned.
Error WalkTree(int root_fd, const std::string& root_path,
               const std::function<Error(const TreeEntry&)>& visit,
               const TreeWalkOptions& options = {});

}  // namespace torvex::base
