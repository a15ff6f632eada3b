/*
 * Turns a torvex-admin command line into a call of one command handler. RunAdmin settles version
 * and -config, then runAdminRoute looks up the command by its first two words and lets the
 * command's gate decide whether the handler runs directly or under the capacity writer's
 * admission. An admitted command enters runAdminRoute a second time with admitted set. The
 * remaining functions are shared by the handlers for flags, usage texts, results and exit
 * statuses.
 */
#include "internal/servertool/admin.hpp"

#include <sstream>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "base/uuid.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/servertool/mail.hpp"
#include "internal/servertool/rotate.hpp"
#include "internal/svnrotate/config.hpp"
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

int fixedUsage(std::ostream& err, std::string_view text) {
  err << text;
  err.flush();
  return base::kExitUsage;
}

// The operator reads the admission's failure after the result: it says
// whether the command had done its work.
constexpr bool kTellCompletion = true;

int routeCheckFailed(std::ostream& err, std::string_view label, std::string_view message) {
  err << label << ": " << message << "\n";
  err.flush();
  return base::kExitUsage;
}

// The value checks the route applies before admission: 0 or 64.
int checkAdminFlagValues(std::string_view command, adminFlagValues& values,
                         const base::FlagSet& flags, std::ostream& err) {
  // Zero is accepted; only a negative duration is refused.
  if (command == "repo prune") {
    if (*values.duration["older-than"] < base::Duration::zero()) {
      return routeCheckFailed(err, "torvex-admin repo prune", "--older-than must not be negative");
    }
    return 0;
  }
  if (command == "repo rotate") {
    constexpr std::string_view kLabel = "torvex-admin repo rotate";
    // The trimmed copy serves this check alone. A blank id gets the full usage text, while a
    // malformed one gets a message naming the flag.
    const std::string repo(base::TrimSpace(*values.text["repo-id"]));
    if (repo.empty()) return adminUsage(err, flags, findAdminCommand(command)->synopsis);
    if (!base::ParseUuid(repo)) return routeCheckFailed(err, kLabel, "--repo-id must be a UUID");
    base::Result<std::int64_t> size = svnrotate::ParseSize(*values.text["size"]);
    if (!size) {
      talk::WriteDiagnostic(err, kLabel, size.error());
      return base::kExitUsage;
    }
    const std::int64_t age_days = *values.number["age-days"];
    if (age_days <= 0) return routeCheckFailed(err, kLabel, "--age-days must be positive");
    // Beyond this the age in nanoseconds overflows.
    if (age_days > kMaxRotateAgeDays) {
      return routeCheckFailed(err, kLabel,
                              "--age-days must be at most " + std::to_string(kMaxRotateAgeDays));
    }
    return 0;
  }
  // Commands without value checks of their own pass once their flags have parsed.
  return 0;
}

// The route's own flag checks of a command admitted after them: 0 when the
// command may go on, else the usage status.
int checkRouteFlags(const adminCommand& command, std::vector<std::string> args, std::ostream& err) {
  // Values parsed here are thrown away. The handler receives the raw arguments and has to parse
  // them again.
  base::FlagSet flags{std::string(command.name)};
  prepareAdminFlags(flags, err);
  if (command.name == "ticket create") {
    return parseTicketCreateArgs(args, err) ? 0 : base::kExitUsage;
  }
  adminFlagValues values = defineAdminFlags(flags, command.name);
  // A parse error counts as true, and so does an argument left over after the flags, since these
  // commands take none.
  const bool bad = flags.parse(args) || !flags.args().empty();
  if (command.name == "erasure complete") {
    // An operation id that is absent or empty gets the same fixed usage text as a parse error.
    if (bad || values.text["operation-id"]->empty()) return fixedUsage(err, kErasureCompleteUsage);
    return 0;
  }
  if (bad) return adminUsage(err, flags, command.synopsis);
  return checkAdminFlagValues(command.name, values, flags, err);
}

// Passing true for admitted is what ends the recursion: with false, the route would come back here
// and ask for admission again.
int admitAndRun(std::string_view config_path, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err) {
  return runConfiguredCapacityWriter(
      config_path, err, [&] { return runAdminRoute(config_path, args, out, err, true); },
      kTellCompletion);
}

}  // namespace

// The e-mail comes either as the first argument or through --email, never both. An address
// followed by "--ttl 24h" parses; with the address last it is left over after the flags and ends
// in the usage text. On nullopt the message has already been written, so callers only return the
// usage status.
std::optional<ticketCreateArgs> parseTicketCreateArgs(std::vector<std::string> args,
                                                      std::ostream& err) {
  base::FlagSet flags{"ticket create"};
  prepareAdminFlags(flags, err);
  adminFlagValues values = defineAdminFlags(flags, "ticket create");
  std::string positional;
  // The emptiness test must come first, as front() on an empty string is undefined. An empty first
  // argument is taken as the positional and then refused below unless --email is given, in which
  // case it is ignored.
  if (!args.empty() && (args.front().empty() || args.front().front() != '-')) {
    positional = args.front();
    args.erase(args.begin());
  }
  base::Error parsed = flags.parse(args);
  const bool by_flag = flags.is_set("email");
  if (parsed || !flags.args().empty() || (by_flag && !positional.empty()) ||
      (!by_flag && positional.empty())) {
    fixedUsage(err, kTicketCreateUsage);
    return std::nullopt;
  }
  return ticketCreateArgs{by_flag ? *values.text["email"] : positional, *values.duration["ttl"],
                          *values.text["join-realm-alias"]};
}

// The command must be a name findAdminCommand knows, because its result is used without a null
// check when usage is printed. A nullopt result means the usage text is already out.
std::optional<adminFlagValues> parseAdminFlags(std::string_view command, base::FlagSet& flags,
                                               const std::vector<std::string>& args,
                                               std::ostream& err) {
  prepareAdminFlags(flags, err);
  adminFlagValues values = defineAdminFlags(flags, command);
  if (flags.parse(args) || !flags.args().empty()) {
    adminUsage(err, flags, findAdminCommand(command)->synopsis);
    return std::nullopt;
  }
  return values;
}

// The output callback holds a reference to err, so the stream must outlive the flag set. The empty
// usage callback keeps the set from printing a usage of its own beside the one callers write.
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

int adminFail(std::ostream& err, std::string_view label, const base::Error& error, int status) {
  talk::WriteDiagnostic(err, label, error);
  return status;
}

// Returns an empty string when no random UUID could be made, so a failure here does not stop the
// command.
std::string adminRequestID() {
  base::Result<base::Uuid> id = base::NewRandomUuid();
  return id ? id->to_string() : std::string();
}

int writeAdminEmpty(std::ostream& out, std::string_view request_id) {
  onboarding::AdminResponse response;
  response.Schema = std::string(onboarding::kAdminResponseSchema);
  response.RequestID = std::string(request_id);
  response.Status = std::string(onboarding::kAdminStatusOK);
  return writeAdminResult(out, response);
}

// Returns nothing on purpose of status: the command's work is stored by now, so a failed mail step
// is reported on err without changing the exit code.
void runAdminMailStep(const onboarding::Files& files, const serverconfig::Config& config,
                      std::ostream& err, std::string_view label) {
  // The mail step's normal output is dropped so that it cannot mix with the command's own result.
  std::ostringstream discarded;
  if (deliverPendingMail(files, discarded, err, config) != 0) {
    err << label << ": stored; the mail step failed (see above)\n";
    err.flush();
  }
}

int adminError(std::ostream& err, const base::Error& error) {
  talk::WriteDiagnostic(err, "torvex-admin", error);
  // These two errors depend on what the operator asked for and give the data error status; all
  // others count as internal failures.
  if (error == onboarding::ErrNotFound || error == onboarding::ErrTicketExists) {
    return base::kExitDataErr;
  }
  return base::kExitSoftware;
}

int runAdminRoute(std::string_view config_path, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err, bool admitted) {
  // {"ticket", "create", "x"} gives the name "ticket create" and leaves {"x"} for the handler.
  const std::string name = args.size() >= 2 ? args[0] + " " + args[1] : std::string();
  const adminCommand* command = findAdminCommand(name);
  if (command == nullptr) {
    err << "torvex-admin: unsupported command\n";
    err.flush();
    return base::kExitUsage;
  }
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  // kAfterFlags refuses bad flags before admission is sought, and checks them again on the
  // admitted pass. kBeforeChecks seeks admission at once, so its flag errors come from the handler
  // inside it. For kNone and kByHandler the route does not seek admission.
  switch (command->gate) {
    case adminGate::kNone:
    case adminGate::kByHandler:
      break;
    case adminGate::kAfterFlags:
      if (int status = checkRouteFlags(*command, rest, err)) return status;
      [[fallthrough]];
    case adminGate::kBeforeChecks:
      if (!admitted) return admitAndRun(config_path, args, out, err);
      break;
  }
  return command->handler(config_path, rest, out, err);
}

int RunAdmin(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  // Comes before -config is read, so version answers whatever the configuration path is.
  if (!arguments.empty() &&
      (arguments[0] == "version" || arguments[0] == "--version" || arguments[0] == "-version")) {
    return runAdminVersion(std::vector<std::string>(arguments.begin() + 1, arguments.end()), out,
                           err);
  }
  std::vector<std::string> args = arguments;
  std::string config_path(serverconfig::kDefaultPath);
  // Recognised only as the first argument and with a value after it. A lone "-config" stays in
  // args and ends as a usage error.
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
