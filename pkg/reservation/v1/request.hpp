// The single reservation request and its acceptance rules.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::reservation::v1 {

inline constexpr std::string_view kSchemaV1 = "torvex.reservation/v1";
inline constexpr std::string_view kSchemaV2 = "torvex.reservation/v2";
inline constexpr std::string_view kSchemaV3 = "torvex.reservation/v3";

// One of the three single-request (and result) schemas.
bool isSingleSchema(std::string_view schema);

struct Request {
  bool include_storage_capacity = false;
  bool include_storage_write = false;
  std::string schema;
  std::string repo_id;  // empty only as the v2 server selector

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{
        Member("include_storage_capacity", &Request::include_storage_capacity, kOmitEmpty),
        Member("include_storage_write", &Request::include_storage_write, kOmitEmpty),
        Member("schema", &Request::schema), Member("repo_id", &Request::repo_id)};
  }

  [[nodiscard]] base::Error Validate() const;
  friend bool operator==(const Request&, const Request&) = default;
};

// One strict JSON value, then Validate.
base::Result<Request> ParseRequest(std::string_view bytes);

}  // namespace torvex::reservation::v1
