// The public links state request: the link versions a client holds.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::publicstate {

inline constexpr std::string_view kSchema = "torvex.public-links-state/v1";
inline constexpr std::size_t kMaxRequestBytes = 1048576;
inline constexpr std::size_t kMaxKnown = 4096;

extern const base::Error ErrSizeLimit;       // "public link state size limit"
extern const base::Error ErrTrailingData;    // "trailing public link state data"
extern const base::Error ErrInvalidRequest;  // "invalid public link state request"

struct Request {
  std::string schema;
  std::map<std::string, std::string> known;  // channel id -> version

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("schema", &Request::schema),
                      Member("known", &Request::known, kOmitEmpty)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// The canonical spelling of a channel or repository id.
bool validID(std::string_view text);
// Every name a canonical id, every version 64 hexadecimal digits of
// either case.
bool validVersions(const std::map<std::string, std::string>& known);

// The schema, the number of known versions and their form.
[[nodiscard]] base::Error validateRequest(const Request& request);

// Size limit, then exactly one strict JSON value.
[[nodiscard]] base::Error decode(std::string_view bytes, std::size_t limit, Request& target);

base::Result<Request> ParseRequest(std::string_view bytes);

}  // namespace torvex::publicstate
