// The declaration of a public share: a read-only view of part of one
// repository, open or limited to invited recipients, optionally behind a
// shared password. The member order and the omission rules are part of the
// format: stored records and digests compare the compact JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::publicshares::manifest {

extern const base::Error ErrClosedPassword;   // "closed channel must not carry a shared password"
extern const base::Error ErrDuplicateObject;  // "duplicate public_id in object map"

// One published object.
struct Object {
  std::string PublicID;
  std::string RepoPath;
  std::string DisplayName;
  std::optional<std::int64_t> Size;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("public_id", &Object::PublicID),
                      Member("repo_path", &Object::RepoPath),
                      Member("display_name", &Object::DisplayName),
                      Member("size", &Object::Size, kOmitEmpty)};
  }
  friend bool operator==(const Object&, const Object&) = default;
};

struct Share {
  std::string InvitationMessage;
  std::string OwnerRealm;
  std::string RepoID;
  std::string SourceRoot;  // "." or a repository-relative path
  std::string Slug;
  std::vector<std::string> Recipients;  // non-empty: a closed share
  std::string Password;                 // Argon2id verifier
  std::optional<std::int64_t> DoNotFollow;
  std::vector<Object> Objects;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = Share;
    return std::tuple{Member("invitation_message", &S::InvitationMessage, kOmitEmpty),
                      Member("owner_realm", &S::OwnerRealm),
                      Member("repo_id", &S::RepoID),
                      Member("source_root", &S::SourceRoot),
                      Member("slug", &S::Slug),
                      Member("recipients", &S::Recipients, kOmitEmpty),
                      Member("password_hash", &S::Password, kOmitEmpty),
                      Member("do-not-follow", &S::DoNotFollow, kOmitEmpty),
                      Member("object_map", &S::Objects)};
  }
  friend bool operator==(const Share&, const Share&) = default;

  // The share rules in order; the first failure.
  [[nodiscard]] base::Error Validate() const;
};

}  // namespace torvex::publicshares::manifest
