// demo reap: expired demo realms removed for good by policy removals, their
// public share channels deleted, and old demo onboarding records pruned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "internal/servertool/realm_removal_runtime.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

struct demoReapResult {
  std::string schema = "torvex.demo-reap-result/v1";
  std::string status = "ok";
  std::vector<std::string> expired_realms{};
  std::vector<std::string> removed_realms{};
  std::int64_t pruned_records = 0;

  static auto json_members() {
    using base::json::Member;
    using R = demoReapResult;
    return std::tuple{Member("schema", &R::schema), Member("status", &R::status),
                      Member("expired_realms", &R::expired_realms),
                      Member("removed_realms", &R::removed_realms),
                      Member("pruned_records", &R::pruned_records)};
  }
};

// "this server has no demo section"
extern const base::Error ErrNoDemoSection;

// The removal operation of a realm's expiry: one realm, one record, so that
// every pass finds the removal an earlier one began.
std::string demoRealmOperationID(std::string_view realm_id);

// Every expired realm is attempted, each failure ("demo realm <id>: ...")
// joined into the error; the working copy is reconciled after a failed
// realm before the next one starts.
base::Result<demoReapResult> reapExpiredDemoRealms(const base::Context& ctx,
                                                   const serverconfig::DemoPolicy& policy,
                                                   base::Time now,
                                                   const realmRemovalRuntime& runtime,
                                                   const activation::Config& activation);

// True when the realm's removal was carried out in this call.
base::Result<bool> reapDemoRealm(const base::Context& ctx, const std::string& realm_id,
                                 const realmRemovalRuntime& runtime);

}  // namespace torvex::servertool
