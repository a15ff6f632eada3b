// Lock release requests and their decisions; the family's table also holds
// the five edit passport types (passport_*.hpp).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"
#include "pkg/control/v1/rules.hpp"

namespace torvex::control::v1 {

// Payload of REQUEST_LOCK_RELEASE.
struct RequestLockReleasePayload {
  std::string repo_id;
  std::string path;              // the locked item, repository-relative
  std::string observed_lock_id;  // the lock token as the client saw it

  static auto json_members() {
    using base::json::Member;
    using P = RequestLockReleasePayload;
    return std::tuple{Member("repo_id", &P::repo_id), Member("path", &P::path),
                      Member("observed_lock_id", &P::observed_lock_id)};
  }
  friend bool operator==(const RequestLockReleasePayload&,
                         const RequestLockReleasePayload&) = default;
};

// Payload of ACCEPT_LOCK_RELEASE and DISMISS_LOCK_RELEASE.
struct DecideLockReleasePayload {
  std::string request_id;  // the lock release request, not the ticket's request_id

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("request_id", &DecideLockReleasePayload::request_id)};
  }
  friend bool operator==(const DecideLockReleasePayload&,
                         const DecideLockReleasePayload&) = default;
};

// Success payload of the three lock release types.
struct LockReleaseResult {
  std::string request_id;
  std::string repo_id;
  std::string path;
  std::string observed_lock_id;
  std::string state;       // see validLockReleaseState
  std::string expires_at;  // RFC 3339

  static auto json_members() {
    using base::json::Member;
    using R = LockReleaseResult;
    return std::tuple{Member("request_id", &R::request_id),
                      Member("repo_id", &R::repo_id),
                      Member("path", &R::path),
                      Member("observed_lock_id", &R::observed_lock_id),
                      Member("state", &R::state),
                      Member("expires_at", &R::expires_at)};
  }
  friend bool operator==(const LockReleaseResult&, const LockReleaseResult&) = default;
};

// "pending", "accepted", "dismissed", "expired", "stale" or "lock_gone".
bool validLockReleaseState(std::string_view state);

}  // namespace torvex::control::v1
