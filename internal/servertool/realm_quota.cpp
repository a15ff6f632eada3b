// The pre-commit hook role of a quota-marked repository, and the refusal of
// revision property changes.
#include <string>
#include <string_view>
#include <vector>

#include "base/sysexits.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "pkg/repoworker/realm_quota.hpp"

namespace torvex::servertool {

// The role is picked from the part of argv[0] after the last slash, so "hooks/pre-revprop-change"
// and "pre-revprop-change" take the same branch. Any other name, or an empty argv, goes to the
// quota guard.
int RunRealmQuotaMode(const std::vector<std::string>& argv, std::istream&, std::ostream&,
                      std::ostream& err) {
  std::string_view name = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  // Narrowing comes before either role runs; if it fails, the run ends here instead of going on
  // unconfined.
  if (base::Error sandbox_err = obsandbox::Narrow("stdio rpath")) {
    err << "realm quota sandbox: " << sandbox_err.text() << '\n';
    return base::kExitSoftware;
  }
  if (name == "pre-revprop-change") {
    err << "Torvex: revision property changes require a separate administrative procedure.\n";
    return 1;
  }
  // An empty argv has no program name to skip, so begin() + 1 would be out of range.
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  return repoworker::RunRealmQuotaGuard(args, err);
}

}  // namespace torvex::servertool
