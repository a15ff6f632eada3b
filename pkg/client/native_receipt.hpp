// The native helper's receipts: one JSON object on its standard output with
// "schema" "torvex.native-svn/v1" and "ok", and the members each verb
// answers with ("features", "entries", "bytes").
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::client {

inline constexpr std::string_view kNativeReceiptSchema = "torvex.native-svn/v1";
// 2^53 - 1: the largest count a JSON number holds exactly everywhere.
inline constexpr std::int64_t kMaxNativeCount = 9007199254740991;

struct nativeInfoEntry {
  std::string Path;
  std::string URL;
  std::string ReposRootURL;
  std::string ReposUUID;
  std::string Kind;
  std::int64_t Revision = 0;
  std::int64_t LastChangedRev = 0;

  static auto json_members() {
    using base::json::Member;
    using E = nativeInfoEntry;
    return std::tuple{Member("path", &E::Path),
                      Member("url", &E::URL),
                      Member("repos_root_url", &E::ReposRootURL),
                      Member("repos_uuid", &E::ReposUUID),
                      Member("kind", &E::Kind),
                      Member("revision", &E::Revision),
                      Member("last_changed_rev", &E::LastChangedRev)};
  }
};

// A JSON number that is a whole count in 0..2^53-1; none for anything else
// (absent, null, fractional, negative, too large, not a number).
std::optional<std::int64_t> nativeRevisionValue(const base::json::Value* value);

// The helper's standard output as a successful receipt: decoded, the right
// schema and "ok" true. Not JSON: "native SVN "<verb>" returned invalid
// JSON: <reason>" and a line feed and the output; anything else is the
// failure mapping of the output.
base::Result<base::json::Value> decodeNativeReceipt(std::string_view verb, std::string_view stdout_text,
                                                    std::string_view stderr_text);

// The "features" of a --version receipt: "native SVN invalid capability
// receipt", "native SVN invalid capability name".
base::Result<std::set<std::string>> parseNativeFeatures(const base::json::Value& receipt);

// The one entry of an "info" receipt.
base::Result<nativeInfoEntry> parseNativeInfo(const base::json::Value& receipt);

// The "bytes" of a "cat" receipt.
base::Result<std::int64_t> parseNativeBytes(const base::json::Value& receipt);

}  // namespace torvex::client
