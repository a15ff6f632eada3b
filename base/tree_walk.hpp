// Walking a directory tree through open descriptors.
//
// Root walks trees that other accounts write. Every entry is looked at
// relative to its open parent without following it; a visitor that means
// to change an entry opens it (O_PATH|O_NOFOLLOW) and changes the file
// through that descriptor after judging the descriptor's own fstat, so what
// it changes is what it judged, even when the name is swapped meanwhile.
// Directories are entered by handle (openat(O_NOFOLLOW|O_DIRECTORY)) and
// must still be the file the walk looked at.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::base {

// An entry opened by TreeEntry::open: its descriptor and that
// descriptor's fstat.
struct OpenedEntry {
  Fd fd;
  struct stat st {};
};

struct TreeEntry {
  const std::string& path;  // the root's path joined with the names below it
  const struct stat& st;    // as the walk found it (fstatat, not following)
  int parent_fd = -1;       // the open directory holding it; -1 for the root
  std::string_view name;    // its name there; empty for the root
  int root_fd = -1;         // the root's handle, for the root itself

  // The entry itself, without following it (O_PATH|O_NOFOLLOW; the root's
  // handle duplicated for the root). Errors: "lstat <path>: ...".
  [[nodiscard]] Result<OpenedEntry> open() const;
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
