// torvex-install's command line: its forms and flags, the choice of the
// action, the release key of the build and the wiring of the Runner.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/serverinstall/config/config.hpp"
#include "internal/serverinstall/updater/records.hpp"

namespace torvex::serverinstall::installcmd {

struct actionFlags {
  bool check = false;
  bool dryRun = false;
  bool apply = false;
  bool adopt = false;
  bool rollback = false;
  std::string revertTo;
  bool purge = false;
  bool wipeState = false;
  bool yes = false;
  std::vector<std::string> args;
};

struct SelectedAction {
  // "check", "dry-run", "apply", "adopt", "rollback" or "purge".
  std::string action;
  std::string release;
  updater::PurgeOptions purge;
};

base::Result<SelectedAction> selectAction(const config::Config& cfg, const actionFlags& flags);

// The key in canonical signify form, or none: an injected text that is not
// base64, a placeholder ("xxxx" or "PLACEHOLDER") or not a signify key.
std::optional<std::string> releasePubkey(std::string_view injected_b64, std::string_view embedded);

void runCheckConfig(const config::Config& cfg, bool key_present, std::ostream& out);

// The program: exit 0, 1 (one line "torvex-install: <error>" on `err`) or 2
// (usage).
struct Invocation {
  std::vector<std::string> args;  // after the program name
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  std::string_view injected_key_b64;
  std::string_view embedded_key;
};
int RunInstall(const Invocation& inv);

}  // namespace torvex::serverinstall::installcmd
