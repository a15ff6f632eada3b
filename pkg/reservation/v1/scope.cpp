/*
 * Hashes a server id together with a client view, so that the digest changes with either.
 * ScopeListsOf examines the view's raw text for a distinction that the decoded view loses, and its
 * answer goes to ScopeDigest along with the view decoded from that same text.
 */
#include "pkg/reservation/v1/scope.hpp"

#include <optional>
#include <tuple>
#include <vector>

#include "base/hash.hpp"
#include "base/json.hpp"

namespace torvex::reservation::v1 {
namespace {

struct listsOnly {
  std::optional<std::vector<base::json::Raw>> repositories;
  std::optional<std::vector<base::json::Raw>> active_operations;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repositories", &listsOnly::repositories),
                      Member("active_operations", &listsOnly::active_operations)};
  }
};

}  // namespace

ScopeLists ScopeListsOf(std::string_view view_text) {
  listsOnly lists;
  // Text that cannot be decoded counts as holding neither list; no error reaches the caller.
  if (base::json::Decode(view_text, lists, base::json::Mode::kLenient)) return {};
  return ScopeLists{lists.repositories.has_value(), lists.active_operations.has_value()};
}

base::Result<std::string> ScopeDigest(std::string_view server_id, const clientview::View& view,
                                      ScopeLists lists) {
  clientview::View zeroed = view;
  zeroed.generated_at = base::Time();
  base::Result<std::string> text = base::json::EncodeCompact(zeroed);
  if (!text) return base::Fail(text.error());
  // The encoded view is read back as a generic JSON value because the view record cannot express a
  // null list.
  base::json::Value written;
  if (base::Error err = base::json::Decode(*text, written)) return base::Fail(err);
  std::vector<base::json::Value::Entry> members;
  for (const base::json::Value::Entry& member : written.object()) {
    const bool absent = (member.name == "repositories" && !lists.repositories) ||
                        (member.name == "active_operations" && !lists.active_operations);
    // For example, "repositories":[] becomes "repositories":null when the file held no such list.
    members.push_back({member.name, absent ? base::json::Value() : member.value});
  }
  std::vector<base::json::Value::Entry> scope;
  scope.push_back({"Server", base::json::Value::String(std::string(server_id))});
  scope.push_back({"View", base::json::Value::Object(std::move(members))});
  base::Result<std::string> digest = base::json::EncodeCompact(base::json::Value::Object(std::move(scope)));
  if (!digest) return base::Fail(digest.error());
  return base::Sha256Hex(*digest);
}

}  // namespace torvex::reservation::v1
