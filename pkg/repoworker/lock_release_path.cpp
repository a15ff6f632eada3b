#include "pkg/repoworker/lock_release_path.hpp"

#include "base/path.hpp"
#include "base/strings.hpp"

namespace torvex::repoworker {
namespace {

const base::Error ErrLockReleasePath =
    base::Error::New("lock release path must be canonical and repository-relative");

}  // namespace

base::Error validateLockReleasePath(std::string_view path) {
  if (path.empty() || path.size() > 4096 || base::TrimSpace(path) != path ||
      path.front() == '/' ||
      path.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos ||
      base::CleanPath(path) != path || path == "." || path == ".." || path.starts_with("../")) {
    return ErrLockReleasePath;
  }
  return {};
}

}  // namespace torvex::repoworker
