// The declaration of an upload channel: invited recipients upload files into
// a repository of the owner realm (the upload repository), authorised by
// another repository that realm owns. Member order and omission rules are
// part of the format: the channel store compares the compact JSON text.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::publicshares::manifest {

extern const base::Error ErrSameRepo;      // "authority repository and upload repository must differ"
extern const base::Error ErrNoRecipients;  // "upload channel requires a non-empty recipient list"
extern const base::Error ErrKind;          // "upload channel kind must be shelf or slots"

// What happens when an upload meets an existing path: "new_revision",
// "rename" or "deny".
using CollisionPolicy = std::string;

// Exactly one of the three policies (case-sensitive; empty is not one).
[[nodiscard]] bool valid(const CollisionPolicy& policy);

// "shelf" for the empty kind, otherwise the kind unchanged.
[[nodiscard]] std::string NormalizeKind(std::string_view kind);

struct Upload {
  std::string InvitationMessage;
  std::string OwnerRealm;
  std::string AuthorityRepoID;
  std::string UploadRepoID;
  std::string Slug;
  std::string Kind;  // "shelf" or "slots"; empty means "shelf"
  std::vector<std::string> Recipients;
  bool RequireOTP = false;
  CollisionPolicy Collision;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using U = Upload;
    return std::tuple{Member("invitation_message", &U::InvitationMessage, kOmitEmpty),
                      Member("owner_realm", &U::OwnerRealm),
                      Member("authority_repo_id", &U::AuthorityRepoID),
                      Member("upload_repo_id", &U::UploadRepoID),
                      Member("slug", &U::Slug),
                      Member("kind", &U::Kind, kOmitEmpty),
                      Member("recipients", &U::Recipients),
                      Member("require_otp", &U::RequireOTP, kOmitEmpty),
                      Member("collision_policy", &U::Collision)};
  }
  friend bool operator==(const Upload&, const Upload&) = default;

  // The upload rules in order; the first failure.
  [[nodiscard]] base::Error Validate() const;
};

}  // namespace torvex::publicshares::manifest
