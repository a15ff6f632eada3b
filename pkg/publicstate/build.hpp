// The public links state answer: the version of every link of the realm
// and the links the client does not hold at that version.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "pkg/control/v1/public_shares.hpp"
#include "pkg/publicstate/request.hpp"

namespace torvex::publicstate {

inline constexpr std::size_t kMaxItems = 4096;

struct Binding {
  std::string server_id;
  std::string client_id;
  std::string realm_id;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("server_id", &Binding::server_id),
                      Member("client_id", &Binding::client_id),
                      Member("realm_id", &Binding::realm_id)};
  }
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Item {
  std::string repo_display_name;
  control::v1::PublicShareSummary share;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repo_display_name", &Item::repo_display_name),
                      Member("share", &Item::share)};
  }
  friend bool operator==(const Item&, const Item&) = default;
};

struct Response {
  std::string schema;
  Binding binding;
  std::string base;
  bool complete = false;
  std::map<std::string, std::string> versions;
  std::vector<Item> changes;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &Response::schema),
                      Member("binding", &Response::binding), Member("base", &Response::base),
                      Member("complete", &Response::complete),
                      Member("versions", &Response::versions),
                      Member("changes", &Response::changes)};
  }
  friend bool operator==(const Response&, const Response&) = default;
};

// Lower-case hexadecimal SHA-256 of the compact `known` object.
base::Result<std::string> knownBase(const std::map<std::string, std::string>& known);

// Lower-case hexadecimal SHA-256 of {"Binding":…,"Item":…}, the item
// without its invitation message.
base::Result<std::string> itemVersion(const Binding& binding, Item item);

base::Result<Response> Build(const Binding& binding, const Request& request,
                             const std::vector<Item>& items);

}  // namespace torvex::publicstate
