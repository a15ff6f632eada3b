// What the capacity watch is told: the operator's capacity-alerts.json
// beside the server configuration, and the labelled paths that follow from
// the server configuration.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/storagewatch/measure.hpp"
#include "internal/storagewatch/policy.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kCapacityConfigSchema = "torvex.capacity-alerts/v1";
inline constexpr std::string_view kCapacityConfigFile = "capacity-alerts.json";
inline constexpr std::size_t kCapacityConfigReadLimit = 65537;  // 64 KiB + 1
inline constexpr std::size_t kMaxExtraCapacityPaths = 32;
inline constexpr std::size_t kMaxCapacityLabelBytes = 64;

struct capacityConfig {
  std::string schema;
  std::string realm_id;     // used exactly as written
  std::string admin_email;  // one bare mailbox
  std::string state_dir;    // absolute
  std::vector<storagewatch::Path> paths;
  storagewatch::Policy policy;

  static auto json_members() {
    using base::json::Member;
    using C = capacityConfig;
    return std::tuple{Member("schema", &C::schema),
                      Member("realm_id", &C::realm_id),
                      Member("admin_email", &C::admin_email),
                      Member("state_dir", &C::state_dir),
                      Member("paths", &C::paths),
                      Member("policy", &C::policy)};
  }
};

// Reads the settings at `path` under the rule of the server configuration
// beside it: a regular file, not a link, not writable by group or others,
// opened without blocking. A missing file gives the system's error, which
// still wraps base::ErrNotExist.
base::Result<capacityConfig> loadCapacityConfig(const std::string& path);

// The checks of loadCapacityConfig on the file's first 65,537 bytes.
base::Result<capacityConfig> decodeCapacityConfig(std::string_view bytes);

// The environment as a program sees it; "" for an unset variable.
using EnvLookup = std::function<std::string(const std::string& name)>;
std::string LookupEnv(const std::string& name);

// The fixed labelled paths of the server configuration, in their fixed
// order; "temporary" is $TMPDIR through `env`, else /tmp.
std::vector<storagewatch::Path> capacityPaths(const serverconfig::Config& config,
                                              const EnvLookup& env = LookupEnv);

}  // namespace torvex::servertool
