// The invitation ticket and onboarding operation commands of torvex-admin.
#include "base/sysexits.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "pkg/repoworker/realm_alias.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

// Printed for any argument after the command name, since the list takes none.
constexpr std::string_view kTicketListUsage = "usage: torvex-admin [-config path] ticket list\n";

// Copies the server's id, address and known host from the opened configuration; the other
// invitation fields keep their defaults. Create and resend both build it anew, so a resend passes
// the store the values configured now, not those of the day the ticket was created.
onboarding::Invitation invitationProfile(const serverconfig::Config& config) {
  onboarding::Invitation profile;
  profile.ServerID = config.Invitation.ServerID;
  profile.ServerAddress = config.Invitation.ServerAddress;
  profile.KnownHost = config.Invitation.KnownHost;
  return profile;
}

// The invitation text carries the token, the delivery address the mailbox:
// neither leaves the store in a printed ticket.
onboarding::Ticket printable(onboarding::Ticket ticket) {
  // The ticket came in by value, so clearing these fields changes this copy and leaves the
  // caller's own ticket as it was.
  ticket.InvitationOutbox.Invitation.clear();
  ticket.InvitationOutbox.DeliveryAddress.clear();
  return ticket;
}

// The status is already OK here, so callers build the response after their store call has
// succeeded; failures leave through adminError or adminFail instead. Commands with nothing to show
// use writeAdminEmpty.
onboarding::AdminResponse response() {
  onboarding::AdminResponse r;
  r.Schema = std::string(onboarding::kAdminResponseSchema);
  r.RequestID = adminRequestID();
  r.Status = std::string(onboarding::kAdminStatusOK);
  return r;
}

// Prints the failure itself under the config label, so a caller that gets no files just returns
// kExitConfig and adds no second message.
base::Result<OpenedFiles> open(std::string_view config_path, const toolAccess& access,
                               std::ostream& err) {
  base::Result<OpenedFiles> opened = openFiles(config_path, access);
  if (!opened) talk::WriteDiagnostic(err, "torvex-admin config", opened.error());
  return opened;
}

// The single text flag of a command.
std::optional<std::string> oneTextFlag(std::string_view command, std::string_view flag,
                                       const std::vector<std::string>& args, std::ostream& err) {
  // Returns nothing when parsing fails, which callers turn into kExitUsage. The entry for the flag
  // is dereferenced without a check, so the name must be one that parseAdminFlags defines for this
  // command: "ticket-id" for "ticket resend", for example.
  base::FlagSet flags{std::string(command)};
  std::optional<adminFlagValues> values = parseAdminFlags(command, flags, args, err);
  if (!values) return std::nullopt;
  return *values->text[std::string(flag)];
}

}  // namespace

// The steps go from cheap to lasting: arguments, files, realm alias, then the ticket. A failure
// before CreateInvitationTicket therefore leaves no ticket behind.
int runAdminTicketCreate(std::string_view config_path, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err) {
  std::optional<ticketCreateArgs> parsed = parseTicketCreateArgs(args, err);
  if (!parsed) return base::kExitUsage;
  // A copy of the command's fixed access, widened when an alias was given. It has to be complete
  // before the open call, which hands it to openFiles; without an alias the command does not ask
  // for that extra access.
  toolAccess access = kAdminTicketCreateAccess;
  access.needRealmAlias = !parsed->join_realm_alias.empty();
  base::Result<OpenedFiles> opened = open(config_path, access, err);
  if (!opened) return base::kExitConfig;
  const serverconfig::Config& config = opened->Config;
  std::string realm_id;
  if (!parsed->join_realm_alias.empty()) {
    // This check has to wait for the opened configuration, which holds the demo setting. It still
    // ends with the usage code, because the argument is what gets refused, and it comes before the
    // alias is looked up.
    if (config.Demo.Enabled) {
      return adminFail(err, "torvex-admin ticket create",
                       base::Error::New("a demo server allows one activation per realm; "
                                        "--join-realm-alias is refused"),
                       base::kExitUsage);
    }
    base::Result<std::string> realm =
        repoworker::ResolveAlias(config.Activation.ServiceWorkingCopy, parsed->join_realm_alias);
    if (!realm) {
      return adminFail(err, "torvex-admin ticket create: resolve --join-realm-alias", realm.error(),
                       base::kExitConfig);
    }
    // Without --join-realm-alias this stays an empty string and is passed to the store like that.
    realm_id = *realm;
  }
  base::Result<onboarding::Ticket> ticket = opened->Store->CreateInvitationTicket(
      parsed->email, parsed->ttl, realm_id, invitationProfile(config));
  if (!ticket) return adminError(err, ticket.error());
  // The ticket is stored by now, so the mail step does not decide the exit status, and the
  // response is printed whatever became of the mail.
  runAdminMailStep(*opened->Store, config, err, "torvex-admin ticket create");
  onboarding::AdminResponse r = response();
  // This is the ticket as CreateInvitationTicket returned it. It is not read again after the mail
  // step, so a change made there does not show in the output.
  r.Ticket = printable(*ticket);
  return writeAdminResult(out, r);
}

int runAdminTicketResend(std::string_view config_path, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err) {
  std::optional<std::string> ticket_id = oneTextFlag("ticket resend", "ticket-id", args, err);
  if (!ticket_id) return base::kExitUsage;
  base::Result<OpenedFiles> opened = open(config_path, kAdminTicketResendAccess, err);
  if (!opened) return base::kExitConfig;
  // The store returns an error that tests true on failure. The mail step below is reached only
  // after a successful resend, so a refused ticket id starts no mail pass.
  if (base::Error e =
          opened->Store->ResendInvitation(*ticket_id, invitationProfile(opened->Config))) {
    return adminError(err, e);
  }
  runAdminMailStep(*opened->Store, opened->Config, err, "torvex-admin ticket resend");
  return writeAdminEmpty(out, adminRequestID());
}

int runAdminTicketRevoke(std::string_view config_path, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err) {
  std::optional<std::string> ticket_id = oneTextFlag("ticket revoke", "ticket-id", args, err);
  if (!ticket_id) return base::kExitUsage;
  base::Result<OpenedFiles> opened = open(config_path, kAdminTicketRevokeAccess, err);
  if (!opened) return base::kExitConfig;
  // Revoking needs neither the invitation profile nor a mail step; the store call is the whole
  // change.
  if (base::Error e = opened->Store->RevokeTicket(*ticket_id)) return adminError(err, e);
  return writeAdminEmpty(out, adminRequestID());
}

int runAdminTicketList(std::string_view config_path, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err) {
  // Checked before the configuration is opened, so a mistyped command gets its usage line even
  // where the configuration cannot be read.
  if (!args.empty()) {
    err << kTicketListUsage;
    err.flush();
    return base::kExitUsage;
  }
  base::Result<OpenedFiles> opened = open(config_path, kAdminTicketListAccess, err);
  if (!opened) return base::kExitConfig;
  base::Result<std::vector<onboarding::Ticket>> tickets = opened->Store->ListTickets();
  if (!tickets) return adminError(err, tickets.error());
  onboarding::AdminResponse r = response();
  // Tickets are moved out of the result, which is not used again, and pass through printable one
  // by one. An empty store gives an OK response with no tickets, not an error.
  for (onboarding::Ticket& ticket : *tickets) r.Tickets.push_back(printable(std::move(ticket)));
  return writeAdminResult(out, r);
}

int runAdminOperationInspect(std::string_view config_path, const std::vector<std::string>& args,
                             std::ostream& out, std::ostream& err) {
  std::optional<std::string> operation_id =
      oneTextFlag("operation inspect", "operation-id", args, err);
  if (!operation_id) return base::kExitUsage;
  base::Result<OpenedFiles> opened = open(config_path, kAdminOperationInspectAccess, err);
  if (!opened) return base::kExitConfig;
  base::Result<onboarding::Operation> operation = opened->Store->GetOperation(*operation_id);
  if (!operation) return adminError(err, operation.error());
  onboarding::AdminResponse r = response();
  // Moved, as the result is not read again after this.
  r.Operation = std::move(*operation);
  return writeAdminResult(out, r);
}

}  // namespace torvex::servertool
