// Value rules shared by the ticket families (package-internal): identifiers,
// mailbox addresses, repository paths, lock ids, one-time codes, recovery
// keys, and the recovery manifest, share and upload channel declarations.
// Each rule returns its first failure; callers add their own prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::control::v1 {

inline constexpr std::string_view kRealmRecoveryManifestSchema =
    "torvex.realm-recovery-manifest/v1";

struct RealmRecoveryArchive {
  std::string archive_id;
  std::string repo_id;
  std::string sha256;
  std::int64_t size = 0;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("archive_id", &RealmRecoveryArchive::archive_id),
                      Member("repo_id", &RealmRecoveryArchive::repo_id),
                      Member("sha256", &RealmRecoveryArchive::sha256),
                      Member("size", &RealmRecoveryArchive::size)};
  }
  friend bool operator==(const RealmRecoveryArchive&, const RealmRecoveryArchive&) = default;
};

struct RealmRecoveryManifest {
  std::string schema;
  std::string operation_id;
  std::string realm_id;
  std::vector<RealmRecoveryArchive> archives;
  base::Time download_until;
  base::Time admin_grace_until;
  base::Time created_at;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &RealmRecoveryManifest::schema),
                      Member("operation_id", &RealmRecoveryManifest::operation_id),
                      Member("realm_id", &RealmRecoveryManifest::realm_id),
                      Member("archives", &RealmRecoveryManifest::archives),
                      Member("download_until", &RealmRecoveryManifest::download_until),
                      Member("admin_grace_until", &RealmRecoveryManifest::admin_grace_until),
                      Member("created_at", &RealmRecoveryManifest::created_at)};
  }
  friend bool operator==(const RealmRecoveryManifest&, const RealmRecoveryManifest&) = default;
};

struct PublicShareObject {
  std::string public_id;
  std::string repo_path;
  std::string display_name;
  std::optional<std::int64_t> size;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("public_id", &PublicShareObject::public_id),
                      Member("repo_path", &PublicShareObject::repo_path),
                      Member("display_name", &PublicShareObject::display_name),
                      Member("size", &PublicShareObject::size, kOmitEmpty)};
  }
  friend bool operator==(const PublicShareObject&, const PublicShareObject&) = default;
};

// The owner's declaration of a share. Payloads carry its members inline:
// derive from it and std::tuple_cat its json_members() with your own.
struct PublicShareDeclaration {
  bool include_state = false;
  bool manage_invitations = false;
  std::string invitation_message;
  bool resend_invitations = false;
  std::string repo_id;
  std::string source_root;
  std::string slug;
  std::vector<std::string> recipients;
  std::string password_hash;
  std::optional<std::int64_t> do_not_follow;
  std::vector<PublicShareObject> object_map;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using D = PublicShareDeclaration;
    return std::tuple{Member("include_state", &D::include_state, kOmitEmpty),
                      Member("manage_invitations", &D::manage_invitations, kOmitEmpty),
                      Member("invitation_message", &D::invitation_message, kOmitEmpty),
                      Member("resend_invitations", &D::resend_invitations, kOmitEmpty),
                      Member("repo_id", &D::repo_id),
                      Member("source_root", &D::source_root),
                      Member("slug", &D::slug),
                      Member("recipients", &D::recipients, kOmitEmpty),
                      Member("password_hash", &D::password_hash, kOmitEmpty),
                      Member("do-not-follow", &D::do_not_follow, kOmitEmpty),
                      Member("object_map", &D::object_map, base::json::kNullEmpty)};
  }
  friend bool operator==(const PublicShareDeclaration&, const PublicShareDeclaration&) = default;
};

// The owner's declaration of an upload channel; inline in payloads as above.
struct UploadChannelDeclaration {
  bool manage_invitations = false;
  std::string invitation_message;
  bool resend_invitations = false;
  std::string authority_repo_id;
  std::string slug;
  std::string kind;
  std::vector<std::string> recipients;
  bool require_otp = false;
  std::string collision_policy;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using D = UploadChannelDeclaration;
    return std::tuple{Member("manage_invitations", &D::manage_invitations, kOmitEmpty),
                      Member("invitation_message", &D::invitation_message, kOmitEmpty),
                      Member("resend_invitations", &D::resend_invitations, kOmitEmpty),
                      Member("authority_repo_id", &D::authority_repo_id),
                      Member("slug", &D::slug),
                      Member("kind", &D::kind, kOmitEmpty),
                      Member("recipients", &D::recipients),
                      Member("require_otp", &D::require_otp, kOmitEmpty),
                      Member("collision_policy", &D::collision_policy, kOmitEmpty)};
  }
  friend bool operator==(const UploadChannelDeclaration&,
                         const UploadChannelDeclaration&) = default;
};

// "<field> must be UUID: <reason>". Accepts the four UUID text forms; of the
// braced form's two framing characters, "/", "\" and bytes below 0x20 are
// refused ("invalid UUID format"), since ids end up in file names.
base::Error validateUUID(std::string_view field, std::string_view value);

// The address with surrounding white space removed, or
// "must be a plain mailbox address".
base::Result<std::string> validatePlainEmail(std::string_view value);

// A repository-relative path such as docs/report.pdf; failures name `field`.
base::Error validatePublicSharePath(std::string_view field, std::string_view value);

base::Error validateLockReleasePath(std::string_view value);
base::Error validateObservedLockID(std::string_view value);

// The form of a realm removal code (upper-case base32, 12 to 64 characters
// after trimming); the caller reports a refusal.
bool validRealmRemovalOTP(std::string_view value);

// One ssh-ed25519 authorized_keys entry without options or comment.
base::Error validateRecoveryPublicKey(std::string_view value);

base::Error validateRealmRecoveryManifest(const RealmRecoveryManifest& manifest);
base::Error validatePublicShareDeclaration(const PublicShareDeclaration& declaration);
base::Error validateUploadChannelDeclaration(const UploadChannelDeclaration& declaration);

}  // namespace torvex::control::v1
