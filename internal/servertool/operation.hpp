// torvex-operation: the operator's maintenance program. "recover" repairs
// the stores after crashes and expiries inside the storage write gate;
// "inspect" prints one onboarding operation.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// torvex.operation-result/v1; the members after the first two counters
// that need the results root are absent without one.
struct operationResult {
  std::int64_t expired_activations = 0;
  std::int64_t orphaned_session_leases_removed = 0;
  std::optional<std::int64_t> purged_mobile_pairings{};
  std::optional<std::vector<std::string>> purged_recovery_capabilities{};
  std::optional<std::int64_t> purged_repository_deletion_archives{};
  std::optional<std::int64_t> resumed_realm_removals{};
  std::string schema = "torvex.operation-result/v1";
  std::int64_t server_display_names_updated = 0;
  std::string status = "ok";

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = operationResult;
    return std::tuple{
        Member("expired_activations", &R::expired_activations),
        Member("orphaned_session_leases_removed", &R::orphaned_session_leases_removed),
        Member("purged_mobile_pairings", &R::purged_mobile_pairings, kOmitEmpty),
        Member("purged_recovery_capabilities", &R::purged_recovery_capabilities, kOmitEmpty),
        Member("purged_repository_deletion_archives", &R::purged_repository_deletion_archives,
               kOmitEmpty),
        Member("resumed_realm_removals", &R::resumed_realm_removals, kOmitEmpty),
        Member("schema", &R::schema),
        Member("server_display_names_updated", &R::server_display_names_updated),
        Member("status", &R::status)};
  }
};

// The entry of the program: `args` without the program name.
int RunOperation(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The same arguments parsed again, for the run inside the gate.
int runAdmittedOperation(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err);

// Drives every confirmed, unfinished realm removal to its end; the number
// of removals, every failure joined. The caller holds the worker lock.
base::Result<std::int64_t> recoverPendingRealmRemovals(const base::Context& ctx,
                                                       const serverconfig::Config& config);

}  // namespace torvex::servertool
