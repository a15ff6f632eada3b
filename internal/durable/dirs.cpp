#include "internal/durable/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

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

  std::string::size_type end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    std::string::size_type slash = path.find_last_of('/', end);
    if (slash != std::string::npos && slash > 0) {
      std::string parent = path.substr(0, slash);
      if (base::Error perr = MkdirAll(parent, mode)) return perr;
    }
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int mkdir_errno = errno;
  // Someone else may have made it meanwhile.
  if (IsDirectory(path, &err)) return {};
  return base::SystemError("mkdir " + path, mkdir_errno);
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace torvex::durable
