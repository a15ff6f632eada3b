// The client view: one client's projection of the service authority, read by
// the client over its service repository session and by the server as that
// client's session authority.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::clientview {

inline constexpr std::size_t kMaxServerDisplayNameChars = 80;
inline constexpr std::string_view kSchema = "torvex.client-view/v2";
// Bytes of a view file that are ever read.
inline constexpr std::size_t kMaxViewBytes = 1 << 20;

extern const base::Error ErrTrailingData;        // "client view contains trailing data"
extern const base::Error ErrIdentityChanged;     // "client view identity changed"
extern const base::Error ErrGenerationRollback;  // "client view generation rollback"
// "client view generation conflicts with cached content"
extern const base::Error ErrGenerationConflict;

// The server's name as shown to clients: non-empty, no white space at
// either end, valid UTF-8 of at most 80 code points, no control characters.
// The message names no field; callers put their own in front.
[[nodiscard]] base::Error ValidateServerDisplayName(std::string_view name);

struct Capabilities {
  bool can_create_repositories = false;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("can_create_repositories", &Capabilities::can_create_repositories)};
  }
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Repository {
  std::string repo_id;
  std::string display_name;
  std::string url;
  std::string access;  // "r" or "rw"
  std::string state;   // "initializing", "active", "disabled" or "revoked"
  std::string owner_realm_id;
  std::string attachment_policy;  // "optional" or "required"
  std::string metadata_digest;    // opaque here
  std::string editing_policy;     // "lock_required"
  std::string purpose;            // "upload_shelf" or "upload_trash"
  std::string parent_repo_id;     // upload shelves only

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("repo_id", &Repository::repo_id),
                      Member("display_name", &Repository::display_name),
                      Member("url", &Repository::url),
                      Member("access", &Repository::access),
                      Member("state", &Repository::state),
                      Member("owner_realm_id", &Repository::owner_realm_id, kOmitEmpty),
                      Member("attachment_policy", &Repository::attachment_policy, kOmitEmpty),
                      Member("metadata_digest", &Repository::metadata_digest, kOmitEmpty),
                      Member("editing_policy", &Repository::editing_policy, kOmitEmpty),
                      Member("purpose", &Repository::purpose, kOmitEmpty),
                      Member("parent_repo_id", &Repository::parent_repo_id, kOmitEmpty)};
  }
  friend bool operator==(const Repository&, const Repository&) = default;
};

struct LockReleaseRequest {
  std::string request_id;
  std::string repo_id;
  std::string path;
  std::string observed_lock_id;
  std::string role;  // "requester" or "holder"
  std::string counterparty_realm_alias;
  std::string state;  // "pending", "accepted", "dismissed", "expired", "stale", "lock_gone"
  base::Time created_at;
  base::Time updated_at;
  base::Time expires_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = LockReleaseRequest;
    return std::tuple{Member("request_id", &R::request_id),
                      Member("repo_id", &R::repo_id),
                      Member("path", &R::path),
                      Member("observed_lock_id", &R::observed_lock_id),
                      Member("role", &R::role),
                      Member("counterparty_realm_alias", &R::counterparty_realm_alias, kOmitEmpty),
                      Member("state", &R::state),
                      Member("created_at", &R::created_at),
                      Member("updated_at", &R::updated_at),
                      Member("expires_at", &R::expires_at)};
  }
  friend bool operator==(const LockReleaseRequest&, const LockReleaseRequest&) = default;
};

struct View {
  std::string schema;
  std::string server_display_name;
  std::string client_id;
  std::string realm_id;
  std::string realm_alias;
  std::int64_t generation = 0;
  base::Time generated_at;
  std::string minimum_client_version;  // opaque, carried through
  std::string client_role;             // "normal" or "ro"
  std::optional<Capabilities> capabilities;
  std::vector<Repository> repositories;
  std::vector<LockReleaseRequest> lock_release_requests;
  std::vector<base::json::Raw> active_operations;  // opaque, carried through

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("schema", &View::schema),
                      Member("server_display_name", &View::server_display_name),
                      Member("client_id", &View::client_id),
                      Member("realm_id", &View::realm_id),
                      Member("realm_alias", &View::realm_alias, kOmitEmpty),
                      Member("generation", &View::generation),
                      Member("generated_at", &View::generated_at),
                      Member("minimum_client_version", &View::minimum_client_version, kOmitEmpty),
                      Member("client_role", &View::client_role),
                      Member("capabilities", &View::capabilities, kOmitEmpty),
                      Member("repositories", &View::repositories),
                      Member("lock_release_requests", &View::lock_release_requests, kOmitEmpty),
                      Member("active_operations", &View::active_operations)};
  }
  friend bool operator==(const View&, const View&) = default;

  // The record's rules in order; the first one broken gives the message.
  [[nodiscard]] base::Error Validate() const;

  // A read-only client never creates repositories; otherwise the capability
  // decides, and a view without capabilities allows it.
  [[nodiscard]] bool CanCreateRepositories() const;
};

// Drops the lock release entries about repositories the view no longer
// lists; true when any went. Every writer that takes a repository out of a
// view calls it, as the view's rules refuse such entries.
bool DropUnlistedLockReleases(View& view);

// Strict decoding of the first kMaxViewBytes of `input` (the rest is never
// looked at): undeclared members refused, nothing but white space after the
// value, then Validate.
base::Result<View> Decode(std::string_view input);

// Reads and decodes the view at `path`. A failure to open the file is
// returned unchanged, so callers can tell a missing view (ErrNotExist).
base::Result<View> Load(const std::string& path);

// Writes `next` to `path` when the generation rule allows: the stored view's
// client and realm never change, its generation only grows, and an equal
// generation is accepted only for identical content (nothing is written).
// True when the file was replaced. A stored view that cannot be loaded is
// never replaced this way. The caller sets generation and generated_at.
base::Result<bool> StoreIfNewer(const std::string& path, const View& next);

}  // namespace torvex::clientview
