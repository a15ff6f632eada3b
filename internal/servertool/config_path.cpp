/*
 * Splits an optional leading path flag off a mode's arguments and prints labelled errors; what
 * follows the flag goes back to the caller unchecked.
 */
#include "internal/servertool/config_path.hpp"

#include "base/path.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

base::Result<std::pair<std::string, std::vector<std::string>>> configPath(
    const std::vector<std::string>& args) {
  std::string path(kServerConfigPath);
  std::vector<std::string> rest = args;
  // A lone "-config", or one in a later position, is not consumed: it stays in the rest and the
  // default path applies.
  if (rest.size() >= 2 && rest[0] == "-config") {
    path = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (!base::IsAbsolute(path)) return base::Fail(base::Error::New("-config path must be absolute"));
  return std::pair{std::move(path), std::move(rest)};
}

void report(std::ostream& err, std::string_view label, const base::Error& error) {
  talk::WriteDiagnostic(err, label, error);
}

}  // namespace torvex::servertool
