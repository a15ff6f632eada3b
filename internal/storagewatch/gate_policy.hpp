// The gate's phase record, capacity-write-policy.json in the gate root.
#pragma once

#include <string>
#include <tuple>

#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::storagewatch {

struct gatePolicy {
  std::string schema;
  std::string phase;
  base::Time changed_at;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &gatePolicy::schema), Member("phase", &gatePolicy::phase),
                      Member("changed_at", &gatePolicy::changed_at)};
  }
};

}  // namespace torvex::storagewatch
