#include "internal/servertool/admin.hpp"

#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "pkg/onboarding/errors.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

constexpr std::string_view kProgramUsage =
    "usage: torvex-admin [-config path] ticket create|resend|revoke|list | share list|delete | "
    "operation inspect | client revoke|revoke-realm | repo "
    "transfer-owner|activate|check-state|lock-guards|prune|reap-passports|reap-lock-requests|rotate "
    "| erasure complete | demo reap | alert publish|capacity | mobile recover | version\n";
constexpr std::string_view kTicketCreateUsage =
    "usage: torvex-admin [-config path] ticket create <e-mail> [--ttl 24h] [--join-realm-alias "
    "<alias>]\n  the e-mail must come first, before any flags\n";
constexpr std::string_view kErasureCompleteUsage =
    "usage: torvex-admin [-config path] erasure complete --operation-id UUID "
    "[--partially-retained]\n";

// A command whose work this build does not do: one line and the status of
// an unavailable service.
int notAvailable(std::ostream& err, std::string_view command) {
  err << "torvex-admin " << command << ": not available in this build\n";
  err.flush();
  return base::kExitUnavailable;
}

int fixedUsage(std::ostream& err, std::string_view text) {
  err << text;
  err.flush();
  return base::kExitUsage;
}

// The route's own flag checks of a command admitted after them: 0 when the
// command may go on, else the usage status.
int checkRouteFlags(const adminCommand& command, std::vector<std::string> args, std::ostream& err) {
  base::FlagSet flags{std::string(command.name)};
  prepareAdminFlags(flags, err);
  defineAdminFlags(flags, command.name);
  if (command.name == "ticket create") {
    std::string positional;
    if (!args.empty() && (args.front().empty() || args.front().front() != '-')) {
      positional = args.front();
      args.erase(args.begin());
    }
    base::Error parsed = flags.parse(args);
    const bool by_flag = flags.is_set("email");
    if (parsed || !flags.args().empty() || (by_flag && !positional.empty()) ||
        (!by_flag && positional.empty())) {
      return fixedUsage(err, kTicketCreateUsage);
    }
    return 0;
  }
  if (flags.parse(args) || !flags.args().empty()) {
    if (command.name == "erasure complete") return fixedUsage(err, kErasureCompleteUsage);
    return adminUsage(err, flags, command.synopsis);
  }
  return 0;
}

int admitAndRun(std::string_view config_path, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err) {
  return runConfiguredCapacityWriter(config_path, err, [&] {
    return runAdminRoute(config_path, args, out, err, true);
  });
}

}  // namespace

void prepareAdminFlags(base::FlagSet& flags, std::ostream& err) {
  flags.set_output([&err](std::string_view text) { err << text; });
  flags.set_usage([] {});
}

int adminUsage(std::ostream& err, const base::FlagSet& flags, std::string_view synopsis) {
  err << "usage: torvex-admin [-config path] " << flags.name() << " " << synopsis << "\n"
      << flags.defaults();
  err.flush();
  return base::kExitUsage;
}

int adminError(std::ostream& err, const base::Error& error) {
  talk::WriteDiagnostic(err, "torvex-admin", error);
  if (error == onboarding::ErrNotFound || error == onboarding::ErrTicketExists) {
    return base::kExitDataErr;
  }
  return base::kExitSoftware;
}

int runAdminRoute(std::string_view config_path, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err, bool admitted) {
  const std::string name = args.size() >= 2 ? args[0] + " " + args[1] : std::string();
  const adminCommand* command = findAdminCommand(name);
  if (command == nullptr) {
    err << "torvex-admin: unsupported command\n";
    err.flush();
    return base::kExitUsage;
  }
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  switch (command->gate) {
    case adminGate::kNone:
    case adminGate::kByHandler:
      break;
    case adminGate::kAfterFlags:
      if (int status = checkRouteFlags(*command, rest, err)) return status;
      [[fallthrough]];
    case adminGate::kBeforeChecks:
      if (command->handler != nullptr && !admitted) return admitAndRun(config_path, args, out, err);
      break;
  }
  if (command->handler == nullptr) return notAvailable(err, command->name);
  return command->handler(config_path, rest, out, err);
}

int RunAdmin(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (!arguments.empty() &&
      (arguments[0] == "version" || arguments[0] == "--version" || arguments[0] == "-version")) {
    return notAvailable(err, "version");
  }
  std::vector<std::string> args = arguments;
  std::string config_path(serverconfig::kDefaultPath);
  if (args.size() >= 2 && args[0] == "-config") {
    config_path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!base::IsAbsolute(config_path)) {
    err << "torvex-admin: -config path must be absolute\n";
    err.flush();
    return base::kExitUsage;
  }
  if (args.size() < 2) return fixedUsage(err, kProgramUsage);
  return runAdminRoute(config_path, args, out, err, false);
}

}  // namespace torvex::servertool
