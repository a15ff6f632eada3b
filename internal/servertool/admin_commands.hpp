// The administration program's command table: every command with how it is
// admitted into the storage write gate, its access record, its flags and
// its usage synopsis, and its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/flags.hpp"
#include "internal/servertool/common.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// (configuration path, arguments after the command words, out, err) -> status.
using AdminHandlerFunction = int(std::string_view config_path, const std::vector<std::string>& args,
                                 std::ostream& out, std::ostream& err);

enum class adminGate {
  kNone,          // never gated, or drives the gate itself
  kAfterFlags,    // the route checks the flags, then admits
  kBeforeChecks,  // admitted first; the handler parses its arguments inside
  kByHandler,     // the handler checks its arguments and admits itself
};

struct adminCommand {
  std::string_view name;  // the two words joined by one blank
  adminGate gate;
  const toolAccess* access;   // nullptr: none, or its own profile
  std::string_view synopsis;  // the usage line's argument summary
  // A reference, so that no row of the table can lack its handler.
  AdminHandlerFunction& handler;
};

std::span<const adminCommand> adminCommands();
const adminCommand* findAdminCommand(std::string_view name);

// Where the parsed values of a command's flags are, by flag name.
struct adminFlagValues {
  std::map<std::string, std::string*, std::less<>> text;
  std::map<std::string, bool*, std::less<>> boolean;
  std::map<std::string, std::int64_t*, std::less<>> number;
  std::map<std::string, base::Duration*, std::less<>> duration;
};

// Defines the command's flags of the table on `flags`.
adminFlagValues defineAdminFlags(base::FlagSet& flags, std::string_view command);

// The handlers of the table.
AdminHandlerFunction runAdminTicketCreate;
AdminHandlerFunction runAdminTicketResend;
AdminHandlerFunction runAdminTicketRevoke;
AdminHandlerFunction runAdminTicketList;
AdminHandlerFunction runAdminOperationInspect;
AdminHandlerFunction runAdminClientRevoke;
AdminHandlerFunction runAdminClientRevokeRealm;
AdminHandlerFunction runAdminRepoTransferOwner;
AdminHandlerFunction runAdminRepoActivate;
AdminHandlerFunction runAdminRepoCheckState;
AdminHandlerFunction runAdminRepoPrune;
AdminHandlerFunction runAdminRepoRotate;
AdminHandlerFunction runAdminLockGuards;
AdminHandlerFunction runAdminReapLockRequests;
AdminHandlerFunction runAdminReapPassports;
AdminHandlerFunction runAdminErasureComplete;
AdminHandlerFunction runAdminDemoReap;
AdminHandlerFunction runShareList;
AdminHandlerFunction runShareDelete;
AdminHandlerFunction runAdminMobileRecover;

// The second phases of the two commands that admit themselves.
int runPreparedAdminLockGuards(std::string_view config_path, const std::string& repo_id,
                               const std::string& owner_realm_id, bool apply, std::ostream& out,
                               std::ostream& err);
int runPreparedAdminReapPassports(std::string_view config_path, const std::string& repo_id,
                                  const std::string& owner_realm_id, const std::string& path,
                                  std::ostream& out, std::ostream& err);

// The hooks of one repository as `repo lock-guards` reports them, installed
// first with `apply`.
base::Result<std::vector<repoworker::LockGuardStatus>> repositoryLockGuards(
    const std::string& repo_id, const std::string& owner_realm_id, bool apply,
    const std::string& worker_executable, const serverconfig::Config& config);

// The version report: arguments after the version word.
int runAdminVersion(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::string_view adminVersionString();

int runAdminAlertPublish(std::string_view config_path, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err);
int runAdminCapacity(std::string_view config_path, const std::vector<std::string>& args,
                     std::ostream& out, std::ostream& err);

}  // namespace torvex::servertool
