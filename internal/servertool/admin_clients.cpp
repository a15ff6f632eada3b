// client revoke and client revoke-realm: taking client installations off
// the server through the activation manager.
#include <chrono>

#include "base/sysexits.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

// Both results carry this one schema name, so a reader tells them apart by their members:
// client_id with service_revision, or client_ids with realm_id.
constexpr std::string_view kClientResultSchema = "torvex.admin-client-result/v1";
constexpr std::string_view kRevoked = "revoked";

// Members in name order, as the result prints them.
struct clientRevokeResult {
  std::string client_id{};
  std::string schema{};
  std::int64_t service_revision = 0;
  std::string status{};

  static auto json_members() {
    using base::json::Member;
    using R = clientRevokeResult;
    return std::tuple{Member("client_id", &R::client_id), Member("schema", &R::schema),
                      Member("service_revision", &R::service_revision),
                      Member("status", &R::status)};
  }
};

// There is no service revision here because RevokeRealm hands back only the list of client ids. As
// above, the members stand in name order, and the result below is filled by position.
struct realmRevokeResult {
  std::vector<std::string> client_ids{};
  std::string realm_id{};
  std::string schema{};
  std::string status{};

  static auto json_members() {
    using base::json::kNullEmpty;
    using base::json::Member;
    using R = realmRevokeResult;
    return std::tuple{Member("client_ids", &R::client_ids, kNullEmpty),
                      Member("realm_id", &R::realm_id), Member("schema", &R::schema),
                      Member("status", &R::status)};
  }
};

// The command's two flags after admission; nullopt after printing usage.
std::optional<std::pair<std::string, std::string>> idAndReason(std::string_view command,
                                                               std::string_view id_flag,
                                                               const std::vector<std::string>& args,
                                                               std::ostream& err) {
  // The command name selects the rows of the flag table, so id_flag and "reason" must both be text
  // flags listed there under that same command.
  base::FlagSet flags{std::string(command)};
  std::optional<adminFlagValues> values = parseAdminFlags(command, flags, args, err);
  if (!values) return std::nullopt;
  // The strings are copied into the pair because the values belong to the local flag set, which is
  // gone once this function returns.
  return std::pair{*values->text[std::string(id_flag)], *values->text["reason"]};
}

// The opened state's activation manager; 0 or the failure's status.
int openManager(std::string_view config_path, const toolAccess& access, std::ostream& err,
                std::optional<activation::Manager>& manager) {
  // The access set comes from the caller, so each command opens the state with its own rights. A
  // failure here or in building the manager gives the configuration status.
  base::Result<OpenedFiles> opened = openFiles(config_path, access);
  if (!opened) return adminFail(err, "torvex-admin config", opened.error(), base::kExitConfig);
  base::Result<activation::Manager> built = activation::New(nullptr, opened->Config.Activation);
  if (!built) return adminFail(err, "torvex-admin activation", built.error(), base::kExitConfig);
  // The manager is set only on the way to returning 0. On any other status it stays empty, so
  // callers must return before using it.
  manager.emplace(std::move(*built));
  return 0;
}

// This covers the call that revokes and not the opening of files before it, which runs without
// this limit.
constexpr auto kRevokeBudget = std::chrono::seconds(30);

}  // namespace

// The id and the reason go to the manager as parsed, with no check of their own here. A refused or
// timed-out revocation ends with the temporary-failure status, which differs from the usage and
// configuration ones.
int runAdminClientRevoke(std::string_view config_path, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err) {
  auto flags = idAndReason("client revoke", "client-id", args, err);
  if (!flags) return base::kExitUsage;
  std::optional<activation::Manager> manager{};
  if (int status = openManager(config_path, kAdminClientRevokeAccess, err, manager)) return status;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRevokeBudget);
  base::Result<std::int64_t> revision = manager->Revoke(ctx, flags->first, flags->second);
  cancel();
  if (!revision) {
    return adminFail(err, "torvex-admin client revoke", revision.error(), base::kExitTempFail);
  }
  // The values are matched to members by position, and client_id and schema are both strings, so
  // swapping them would compile and print wrong output. A failed write returns 70 although the
  // client is already revoked.
  return writeAdminResult(out, clientRevokeResult{flags->first, std::string(kClientResultSchema),
                                                  *revision, std::string(kRevoked)});
}

// Follows the same steps as the single revocation, but with the realm flag and its own access set,
// and one call covers the whole realm under the same 30 seconds.
int runAdminClientRevokeRealm(std::string_view config_path, const std::vector<std::string>& args,
                              std::ostream& out, std::ostream& err) {
  auto flags = idAndReason("client revoke-realm", "realm-id", args, err);
  if (!flags) return base::kExitUsage;
  std::optional<activation::Manager> manager{};
  if (int status = openManager(config_path, kAdminClientRevokeRealmAccess, err, manager)) {
    return status;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRevokeBudget);
  base::Result<std::vector<std::string>> revoked =
      manager->RevokeRealm(ctx, flags->first, flags->second);
  cancel();
  if (!revoked) {
    return adminFail(err, "torvex-admin client revoke-realm", revoked.error(), base::kExitTempFail);
  }
  // The client ids are those the manager returned, while the realm id is repeated from the flag so
  // that the result can be read without the command line.
  return writeAdminResult(
      out, realmRevokeResult{*revoked, flags->first, std::string(kClientResultSchema),
                             std::string(kRevoked)});
}

}  // namespace torvex::servertool
