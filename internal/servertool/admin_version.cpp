// version: the program's build version and what the installer's files say
// about the installed release. Reads only; every outcome after the flags
// is 0.
#include "base/flags.hpp"
#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "internal/serverinstall/config/config.hpp"
#include "internal/serverinstall/state/store.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"

#ifndef TORVEX_VERSION
#error "TORVEX_VERSION is set by the build"
#endif

namespace torvex::servertool {

namespace {

#if defined(__linux__)
// Chosen at compile time: the output names the platform the program was built for.
constexpr std::string_view kOperatingSystem = "linux";
#elif defined(__OpenBSD__)
constexpr std::string_view kOperatingSystem = "openbsd";
#else
constexpr std::string_view kOperatingSystem = "unknown";
#endif

#if defined(__x86_64__)
// The compiler's x86_64 and aarch64 are printed as amd64 and arm64, so a Linux build for the
// former shows "linux/amd64".
constexpr std::string_view kProcessor = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kProcessor = "arm64";
#else
constexpr std::string_view kProcessor = "unknown";
#endif

// A value of nothing but white space counts as missing: "  " gives "unknown", while " stable "
// gives "stable".
std::string orUnknown(std::string_view value) {
  std::string_view trimmed = base::TrimSpace(value);
  return trimmed.empty() ? std::string("unknown") : std::string(trimmed);
}

}  // namespace

std::string_view adminVersionString() { return TORVEX_VERSION; }

int runAdminVersion(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"version"};
  prepareAdminFlags(flags, err);
  adminFlagValues values = defineAdminFlags(flags, "version");
  // A parse error and leftover positional arguments end the same way, before anything is written
  // to the output.
  if (flags.parse(args) || !flags.args().empty()) {
    err.flush();
    return base::kExitUsage;
  }
  out << "torvex-admin " << adminVersionString() << "\n"
      << "platform: " << kOperatingSystem << "/" << kProcessor << "\n";

  // Both start as unknown and are replaced only by what could be read, so the two lines at the end
  // are printed in any case.
  std::string channel = "unknown";
  std::string release = "unknown";
  // The flag's value is read after the parse, so it is the given path or else the flag's default.
  base::Result<serverinstall::config::Config> config =
      serverinstall::config::Load(*values.text["install-config"]);
  if (!config) {
    err << "torvex-admin version: installer configuration unavailable; update channel and "
           "recorded release are unknown\n";
  } else {
    channel = orUnknown(config->Channel);
    // The state directory comes from the configuration. A missing configuration thus leaves both
    // values unknown, while a missing state costs only the release and keeps the channel.
    base::Result<serverinstall::state::State> state = serverinstall::state::Load(config->StateDir);
    if (!state) {
      err << "torvex-admin version: installer state unavailable; recorded release is unknown\n";
    } else {
      release = orUnknown(state->installed_release);
    }
  }
  err.flush();
  out << "update_channel: " << channel << "\n"
      << "recorded_release: " << release << "\n";
  out.flush();
  return base::kExitOK;
}

}  // namespace torvex::servertool
