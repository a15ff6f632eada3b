// The demo marker beside a demo client's view: when its realm expires.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::clientview {

inline constexpr std::string_view kDemoSchema = "torvex.client-demo/v1";

// clients/<client_id>/demo.json
struct Demo {
  std::string schema;
  base::Time expires_at;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &Demo::schema), Member("expires_at", &Demo::expires_at)};
  }
  friend bool operator==(const Demo&, const Demo&) = default;
};

}  // namespace torvex::clientview
