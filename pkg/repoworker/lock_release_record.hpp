// Lock release requests: one client's request that another client release
// its Subversion lock, as the request store keeps it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kLockReleaseSchema = "torvex.lock-release-request/v1";

// The six states; every one but "pending" is terminal.
inline constexpr std::string_view kLockReleasePending = "pending";
inline constexpr std::string_view kLockReleaseAccepted = "accepted";
inline constexpr std::string_view kLockReleaseDismissed = "dismissed";
inline constexpr std::string_view kLockReleaseExpired = "expired";
inline constexpr std::string_view kLockReleaseStale = "stale";
inline constexpr std::string_view kLockReleaseLockGone = "lock_gone";

extern const base::Error ErrLockReleaseNotFound;      // "lock release request not found"
extern const base::Error ErrLockReleaseForbidden;     // "lock release request actor is not the holder"
extern const base::Error ErrLockReleaseTerminal;      // "lock release request is terminal"
extern const base::Error ErrLockReleaseInvalidState;  // "invalid lock release request transition"

// What a requester asks about.
struct LockReleaseRequest {
  std::string RepoID;
  std::string Path;
  std::string ObservedLockID;
  std::string RequesterClientID;
  std::string RequesterRealmID;
  std::string HolderClientID;
  std::string HolderRealmID;  // may be empty
};

// The ids, the path rule and the token rule of a new request.
base::Error validateLockReleaseRequest(const LockReleaseRequest& in);

struct LockReleaseRecord {
  std::string schema;
  std::string request_id;
  std::string repo_id;
  std::string path;
  std::string observed_lock_id;
  std::string requester_client_id;
  std::string requester_realm_id;
  std::string holder_client_id;
  std::string holder_realm_id;
  std::string state;
  base::Time created_at;
  base::Time updated_at;
  base::Time expires_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = LockReleaseRecord;
    return std::tuple{Member("schema", &R::schema),
                      Member("request_id", &R::request_id),
                      Member("repo_id", &R::repo_id),
                      Member("path", &R::path),
                      Member("observed_lock_id", &R::observed_lock_id),
                      Member("requester_client_id", &R::requester_client_id),
                      Member("requester_realm_id", &R::requester_realm_id),
                      Member("holder_client_id", &R::holder_client_id),
                      Member("holder_realm_id", &R::holder_realm_id, kOmitEmpty),
                      Member("state", &R::state),
                      Member("created_at", &R::created_at),
                      Member("updated_at", &R::updated_at),
                      Member("expires_at", &R::expires_at)};
  }
  friend bool operator==(const LockReleaseRecord&, const LockReleaseRecord&) = default;

  // The record's rules in order; the first one broken gives the message.
  [[nodiscard]] base::Error Validate() const;
};

// The file name stem of a request: the lower-case hex SHA-256 of repo_id,
// NUL, observed_lock_id, NUL, requester_client_id.
std::string lockReleaseKey(std::string_view repo_id, std::string_view observed_lock_id,
                           std::string_view requester_client_id);

}  // namespace torvex::repoworker
