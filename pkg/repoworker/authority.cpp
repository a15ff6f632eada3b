/*
 * Stores record bytes through the durable replace helper, with fixed temporary names and modes,
 * and removes record files.
 */
#include "pkg/repoworker/authority.hpp"

#include <unistd.h>

#include <cerrno>

#include "internal/durable/replace.hpp"

namespace torvex::repoworker {

base::Error removeIfPresent(const std::string& path) {
  // ENOENT counts as success, so a removal can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SystemError("remove " + path, errno);
  return {};
}

base::Error atomicBytes(const std::string& path, std::string_view bytes) {
  durable::ReplaceOptions options;
  options.temp_prefix = ".publish-";
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  options.parent_mode = 0700;
  return durable::ReplaceFile(path, bytes, options);
}

}  // namespace torvex::repoworker
