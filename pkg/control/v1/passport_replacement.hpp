// Preparing the replacement of an edit passport (renewal or migration).
#pragma once

#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::control::v1 {

// The two modes a payload may name, compared byte for byte by Validate.
inline constexpr std::string_view kReplacementRenew = "renew";
inline constexpr std::string_view kReplacementMigrate = "migrate";
// The one state a valid result can have. Results of other ticket types use other words, such as
// "armed".
inline constexpr std::string_view kPreparationPrepared = "prepared";

// Payload of PREPARE_PASSPORT_REPLACEMENT.
struct PreparePassportReplacementPayload {
  // Must be a UUID; an empty one fails with length 0.
  std::string repo_id;
  // Canonical and relative to the repository: "docs/plan.odt" passes, while "/a" and "a\b" do not.
  std::string path;
  // Required. An empty id, a leading blank or a line feed makes it invalid.
  std::string observed_lock_id;
  std::string passport_id;   // the passport to replace
  std::string instance_uid;  // the client instance that asks
  std::string mode;          // "renew" or "migrate"

  // Returns the first failure, in the order ids, path, lock id, mode.
  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::Member;
    using P = PreparePassportReplacementPayload;
    // This is also the order of the encoded text. No member is marked to be left out, so empty
    // ones are written as "".
    return std::tuple{Member("repo_id", &P::repo_id),
                      Member("path", &P::path),
                      Member("observed_lock_id", &P::observed_lock_id),
                      Member("passport_id", &P::passport_id),
                      Member("instance_uid", &P::instance_uid),
                      Member("mode", &P::mode)};
  }
  friend bool operator==(const PreparePassportReplacementPayload&,
                         const PreparePassportReplacementPayload&) = default;
};

// Success payload of PREPARE_PASSPORT_REPLACEMENT.
struct PreparePassportReplacementResult {
  // The first three members have the names and rules they have in the payload. The passport, the
  // instance and the mode are not repeated.
  std::string repo_id;
  std::string path;
  std::string observed_lock_id;
  std::string state;  // "prepared"

  // Looks at this record alone and does not compare it with the payload it answers.
  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::Member;
    using R = PreparePassportReplacementResult;
    return std::tuple{Member("repo_id", &R::repo_id), Member("path", &R::path),
                      Member("observed_lock_id", &R::observed_lock_id), Member("state", &R::state)};
  }
  friend bool operator==(const PreparePassportReplacementResult&,
                         const PreparePassportReplacementResult&) = default;
};

}  // namespace torvex::control::v1
