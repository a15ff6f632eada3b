/*
 * Wraps the system calls used to look at directories, with failures returned as values. A missing
 * path is told apart from other errors, and a listing keeps the names it read before a failure.
 */
#include "internal/storagewatch/marker_directory.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvex::storagewatch {

base::Result<std::optional<struct stat>> lstatIfPresent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return base::Fail(base::SystemError("lstat " + path, errno));
}

bool privateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
}

Listing readEntryNames(int fd, std::size_t limit) {
  Listing out;
  // On success the stream owns `fd` and closedir releases it; on failure it is still open and must
  // be closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    out.read_error = base::SystemError("open directory", errno);
    ::close(fd);
    return out;
  }
  while (out.names.size() < limit) {
    // readdir returns null both at the end and on failure, and only an errno cleared beforehand
    // tells which.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) out.read_error = base::SystemError("read directory", errno);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    out.names.emplace_back(entry->d_name);
  }
  if (::closedir(dir) != 0) out.close_error = base::SystemError("close directory", errno);
  return out;
}

}  // namespace torvex::storagewatch
