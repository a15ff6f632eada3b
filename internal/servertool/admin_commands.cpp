/*
 * Holds two constant tables, one of commands and one of flags, and the functions that read them.
 * The tables are joined by the command's full two-word name: findAdminCommand picks the entry with
 * its gate, access set, synopsis and handler, and defineAdminFlags turns the flag rows of the same
 * name into flags on a caller's flag set. The caller must define the flags before parsing and keep
 * the flag set alive while it reads the values, because the returned maps hold pointers to them.
 * Nothing here changes at run time.
 */
#include "internal/servertool/admin_commands.hpp"

#include <chrono>

#include "internal/servertool/access.hpp"

namespace torvex::servertool {

namespace {

using G = adminGate;

// Each name must be spelled exactly as in the flag rows and in the handler's own call that defines
// its flags, or the flags will not be found. An empty synopsis does not mean a command without
// flags: "ticket create" has an empty one and three flag rows. "mobile recover" is the one entry
// with a null access set, so code that reads the access pointer has to allow for null.
constexpr adminCommand kCommands[] = {
    {"ticket create", G::kAfterFlags, &kAdminTicketCreateAccess, "", runAdminTicketCreate},
    {"ticket resend", G::kAfterFlags, &kAdminTicketResendAccess, "--ticket-id UUID",
     runAdminTicketResend},
    {"ticket revoke", G::kAfterFlags, &kAdminTicketRevokeAccess, "--ticket-id UUID",
     runAdminTicketRevoke},
    {"ticket list", G::kNone, &kAdminTicketListAccess, "", runAdminTicketList},
    {"operation inspect", G::kNone, &kAdminOperationInspectAccess, "--operation-id UUID",
     runAdminOperationInspect},
    {"client revoke", G::kAfterFlags, &kAdminClientRevokeAccess, "--client-id UUID [--reason text]",
     runAdminClientRevoke},
    {"client revoke-realm", G::kAfterFlags, &kAdminClientRevokeRealmAccess,
     "--realm-id UUID [--reason text]", runAdminClientRevokeRealm},
    {"repo transfer-owner", G::kAfterFlags, &kAdminRepoTransferOwnerAccess,
     "--repo-id UUID --realm-id UUID", runAdminRepoTransferOwner},
    {"repo activate", G::kAfterFlags, &kAdminRepoActivateAccess, "--repo-id UUID --realm-id UUID",
     runAdminRepoActivate},
    {"repo check-state", G::kNone, &kAdminRepoCheckStateAccess, "[--realm-id UUID]",
     runAdminRepoCheckState},
    {"repo prune", G::kAfterFlags, &kAdminRepoPruneAccess,
     "[--realm-id UUID] [--older-than 1h] [--apply]", runAdminRepoPrune},
    {"repo rotate", G::kAfterFlags, &kAdminRepoRotateAccess,
     "--repo-id UUID [--size 25GiB] [--age-days 365] [--force] [--dry-run] [--break-locks] "
     "[--dump-depth N]",
     runAdminRepoRotate},
    {"repo lock-guards", G::kByHandler, &kAdminRepoLockGuardsAccess,
     "--repo-id UUID --owner-realm-id UUID [--apply]", runAdminLockGuards},
    {"repo reap-lock-requests", G::kBeforeChecks, &kAdminReapLockRequestsAccess, "",
     runAdminReapLockRequests},
    {"repo reap-passports", G::kByHandler, &kAdminReapPassportsAccess,
     "--repo-id UUID --owner-realm-id UUID [--path relative-path]", runAdminReapPassports},
    {"erasure complete", G::kAfterFlags, &kAdminErasureCompleteAccess, "", runAdminErasureComplete},
    {"demo reap", G::kBeforeChecks, &kAdminDemoReapAccess, "", runAdminDemoReap},
    {"share list", G::kNone, &kAdminShareListAccess, "", runShareList},
    {"share delete", G::kBeforeChecks, &kAdminShareDeleteAccess, "--channel-id UUID",
     runShareDelete},
    {"alert publish", G::kBeforeChecks, &kAdminAlertAccess,
     "--realm UUID --key KEY --text MESSAGE [--severity warning] [--resolve]",
     runAdminAlertPublish},
    {"alert capacity", G::kNone, &kAdminCapacityAccess, "[--settings path] [--dry-run]",
     runAdminCapacity},
    {"mobile recover", G::kBeforeChecks, nullptr,
     "--request-id UUID [--allow-retry --confirm-workers-stopped --reason TEXT]",
     runAdminMobileRecover},
};

// The type decides which default column of a row is read and which map of adminFlagValues receives
// the flag, so a handler must look in the map that matches.
enum class flagType { kText, kDuration, kBool, kInt };

// One row is one flag of one command, and a flag shared by two commands, such as "repo-id", is
// repeated for each. Only one default column counts per row: "25GiB" for the size of "repo rotate"
// is text, while its age-days uses the number 365.
struct flagSpec {
  std::string_view command;
  std::string_view name;
  flagType type;
  std::string_view text_default;  // kText
  std::int64_t number_default;    // kInt, kBool (0 or 1), kDuration (seconds)
  std::string_view help;
};

using T = flagType;

// The flags of every command but "alert capacity", whose settings default
// follows the configuration path; its handler defines them.
const flagSpec kFlags[] = {
    {"ticket create", "email", T::kText, "", 0,
     "delivery e-mail (legacy spelling; prefer positional argument)"},
    {"ticket create", "ttl", T::kDuration, "", 24 * 3600, "ticket lifetime"},
    {"ticket create", "join-realm-alias", T::kText, "", 0,
     "bind this invitation to an existing realm by its alias, instead of creating a new realm"},
    {"ticket resend", "ticket-id", T::kText, "", 0, "ticket UUID"},
    {"ticket revoke", "ticket-id", T::kText, "", 0, "ticket UUID"},
    {"operation inspect", "operation-id", T::kText, "", 0, "operation UUID"},
    {"client revoke", "client-id", T::kText, "", 0, "client UUID"},
    {"client revoke", "reason", T::kText, "", 0, "one-line revoke reason"},
    {"client revoke-realm", "realm-id", T::kText, "", 0, "realm UUID"},
    {"client revoke-realm", "reason", T::kText, "", 0, "one-line revoke reason"},
    {"repo transfer-owner", "repo-id", T::kText, "", 0, "repository UUID"},
    {"repo transfer-owner", "realm-id", T::kText, "", 0, "new owner realm UUID"},
    {"repo activate", "repo-id", T::kText, "", 0, "repository UUID"},
    {"repo activate", "realm-id", T::kText, "", 0, "owner realm UUID"},
    {"repo check-state", "realm-id", T::kText, "", 0, "limit to one realm UUID (optional)"},
    {"repo prune", "realm-id", T::kText, "", 0, "limit to one realm UUID (optional)"},
    {"repo prune", "older-than", T::kDuration, "", 3600,
     "only prune records at least this old, to never race a live in-progress attempt"},
    {"repo prune", "apply", T::kBool, "", 0,
     "actually delete; without this flag, lists what would be pruned and changes nothing"},
    {"repo rotate", "repo-id", T::kText, "", 0, "repository UUID to rotate"},
    {"repo rotate", "size", T::kText, "25GiB", 0, "rotate when the packed repository reaches this size"},
    {"repo rotate", "age-days", T::kInt, "", 365,
     "rotate when the oldest revision is older than this many days"},
    {"repo rotate", "force", T::kBool, "", 0, "rotate regardless of the size and age triggers"},
    {"repo rotate", "dry-run", T::kBool, "", 0,
     "evaluate the triggers and print the decision without rotating"},
    {"repo rotate", "break-locks", T::kBool, "", 0,
     "proceed despite active locks; this destroys live edit passports"},
    {"repo rotate", "dump-depth", T::kInt, "", 0,
     "additionally archive a gzip dump of the last N revisions before HEAD (0 = none)"},
    {"repo lock-guards", "repo-id", T::kText, "", 0, "canonical repository UUID"},
    {"repo lock-guards", "owner-realm-id", T::kText, "", 0, "expected canonical owner realm UUID"},
    {"repo lock-guards", "apply", T::kBool, "", 0, "install missing guards; never overwrite existing hooks"},
    {"repo reap-passports", "repo-id", T::kText, "", 0, "canonical repository UUID"},
    {"repo reap-passports", "owner-realm-id", T::kText, "", 0, "expected canonical owner UUID"},
    {"repo reap-passports", "path", T::kText, "", 0,
     "optional relative path for a legacy expired passport"},
    {"erasure complete", "operation-id", T::kText, "", 0, "realm-removal operation UUID"},
    {"erasure complete", "partially-retained", T::kBool, "", 0,
     "retention prevents complete deletion"},
    {"share list", "json", T::kBool, "", 0, "emit the listing as JSON instead of a table"},
    {"share delete", "channel-id", T::kText, "", 0, "channel UUID, as printed by share list"},
    {"alert publish", "realm", T::kText, "", 0, "recipient realm UUID (active desktops only)"},
    {"alert publish", "key", T::kText, "", 0, "stable problem key"},
    {"alert publish", "text", T::kText, "", 0, "safe single-line message, no diagnostics or secrets"},
    {"alert publish", "severity", T::kText, "warning", 0, "info, warning or error"},
    {"alert publish", "resolve", T::kBool, "", 0, "silently resolve an existing incident"},
    {"mobile recover", "request-id", T::kText, "", 0, "operation UUID"},
    {"mobile recover", "ledger", T::kText, "/var/torvex-mobile/ledger", 0, "mobile ledger directory"},
    {"mobile recover", "allow-retry", T::kBool, "", 0,
     "permit retry only after confirming maintenance quiescence"},
    {"mobile recover", "confirm-workers-stopped", T::kBool, "", 0,
     "operator confirms mobile sessions disabled and all prior worker/SVN children stopped"},
    {"mobile recover", "reason", T::kText, "", 0, "operator reason for the audited decision"},
    {"version", "install-config", T::kText, "/etc/torvex/install.conf", 0,
     "installer configuration (read-only channel and release metadata)"},
};

}  // namespace

// The span points into the static table, so it stays valid for the life of the process and keeps
// the table's order.
std::span<const adminCommand> adminCommands() { return kCommands; }

// The whole name must be equal, with one space between the words, so "client revoke" never picks
// "client revoke-realm". An unknown name gives a null pointer, and a found entry belongs to the
// static table and must not be freed.
const adminCommand* findAdminCommand(std::string_view name) {
  for (const adminCommand& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Defines the flags and collects where their values will be stored, but parses nothing. Until the
// caller parses, each pointer yields the default from the table. A command without rows gives
// empty maps and leaves the flag set as it was.
adminFlagValues defineAdminFlags(base::FlagSet& flags, std::string_view command) {
  adminFlagValues values;
  // The scan runs through the whole table, so the rows of a command need not stand together. It
  // does not consult the command table either: "version" has a flag row but no command entry and
  // still gets its flag.
  for (const flagSpec& f : kFlags) {
    if (f.command != command) continue;
    std::string name(f.name);
    std::string help(f.help);
    // There is no default branch, so a new flagType needs its own case here. Without one, its rows
    // would define no flag and leave no entry for the handler to look up.
    switch (f.type) {
      case T::kText:
        // The view is copied into a string to give the flag its default. For "alert publish" the
        // severity is "warning" unless the operator sets it, while most ids start empty and so
        // show that they were not given.
        values.text[name] = flags.string_flag(name, std::string(f.text_default), help);
        break;
      case T::kDuration:
        // The table counts in seconds: 24 * 3600 gives a ticket 86400 seconds, one day, and 3600
        // gives "repo prune" the one hour its synopsis shows.
        values.duration[name] = flags.duration_flag(name, std::chrono::seconds(f.number_default), help);
        break;
      case T::kBool:
        // Any number but zero would mean true. Each boolean row has 0, so switches such as --apply
        // and --force stay off until they are given.
        values.boolean[name] = flags.bool_flag(name, f.number_default != 0, help);
        break;
      case T::kInt:
        // The number is passed on without a range check, so limits on values such as dump-depth
        // are left to the handler.
        values.number[name] = flags.int64_flag(name, f.number_default, help);
        break;
    }
  }
  // The maps are returned by value, but their pointers still lead into the flag set, so the result
  // must not be used after that set is destroyed.
  return values;
}

}  // namespace torvex::servertool
