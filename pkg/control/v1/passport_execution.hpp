// Arming, settling and expiring a passport-guarded lock acquisition.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::control::v1 {

// Payload of ARM_PASSPORT_ACQUISITION, SETTLE_PASSPORT_ACQUISITION and
// EXPIRE_PASSPORT_PATH.
struct PassportExecutionPayload {
  std::string repo_id;
  std::string path;
  std::string comment;  // the acquisition comment; empty for an expiry

  // `expiry`: the ticket is EXPIRE_PASSPORT_PATH, which selects no comment.
  [[nodiscard]] base::Error Validate(bool expiry) const;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = PassportExecutionPayload;
    return std::tuple{Member("repo_id", &P::repo_id), Member("path", &P::path),
                      Member("comment", &P::comment, kOmitEmpty)};
  }
  friend bool operator==(const PassportExecutionPayload&,
                         const PassportExecutionPayload&) = default;
};

// Success payload of the three.
struct PassportExecutionResult {
  std::string repo_id;
  std::string path;
  std::string comment;
  std::string state;  // "armed", "closed" or "checked", by ticket type

  [[nodiscard]] base::Error Validate(std::string_view type) const;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = PassportExecutionResult;
    return std::tuple{Member("repo_id", &R::repo_id), Member("path", &R::path),
                      Member("comment", &R::comment, kOmitEmpty), Member("state", &R::state)};
  }
  friend bool operator==(const PassportExecutionResult&, const PassportExecutionResult&) = default;
};

inline constexpr std::string_view kPassportArmed = "armed";
inline constexpr std::string_view kPassportClosed = "closed";
inline constexpr std::string_view kPassportChecked = "checked";

}  // namespace torvex::control::v1
