/*
 * Builds a directory chain from the top down by recursion, calling mkdir only for levels where
 * stat reported ENOENT.
 */
#include "internal/durable/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace torvex::durable {

namespace {

bool IsDirectory(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  *err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return *err == 0;
}

}  // namespace

base::Error MkdirAll(const std::string& path, mode_t mode) {
  int err = 0;
  if (IsDirectory(path, &err)) return {};
  if (err != ENOENT) return base::SystemError("mkdir " + path, err);

  // Trailing slashes are skipped before the parent is cut off: "/a/b/" gives end 3, slash 2 and
  // parent "/a", whose own slash at 0 stops the recursion.
  std::string::size_type end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    std::string::size_type slash = path.find_last_of('/', end);
    if (slash != std::string::npos && slash > 0) {
      std::string parent = path.substr(0, slash);
      if (base::Error perr = MkdirAll(parent, mode)) return perr;
    }
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  // Saved first, because the check below may overwrite errno.
  int mkdir_errno = errno;
  // Someone else may have made it meanwhile.
  if (IsDirectory(path, &err)) return {};
  return base::SystemError("mkdir " + path, mkdir_errno);
}

}  // namespace torvex::durable
