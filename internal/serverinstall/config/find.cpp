/*
 * Chooses the configuration path: a nonblank argument is taken unchecked and untrimmed, otherwise
 * the default places are probed in order.
 */
#include <sys/stat.h>

#include "base/strings.hpp"
#include "internal/serverinstall/config/config.hpp"

namespace torvex::serverinstall::config {

base::Result<std::string> Find(std::string_view given) {
  if (!base::IsBlank(given)) return std::string(given);
  for (std::string_view candidate : {kDefaultPath, kWorkingDirectoryPath}) {
    struct stat st {};
    const std::string path(candidate);
    // Only existence counts here; Load checks the file's type, owner and mode.
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return base::Fail(base::Errorf("config not found (tried {})", kDefaultPath));
}

}  // namespace torvex::serverinstall::config
