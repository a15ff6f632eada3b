// The public views of share and upload channels: what leaves the authority
// for a visitor's page. They never carry an address, a repository path, a
// repository id, the owner realm or the source root. The link web service
// runs both checks again on what it receives, so they depend on nothing but
// the records' own rules.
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
#include "pkg/realmbranding/branding.hpp"

namespace torvex::publicshares::channel {

inline constexpr std::string_view kProjectionSchema = "torvex.public-share-projection/v2";
inline constexpr std::string_view kUploadProjectionSchema = "torvex.upload-channel-projection/v1";

struct PublicRecipient {
  std::string InvitationHash;

  static auto json_members() {
    return std::tuple{base::json::Member("invitation_sha256", &PublicRecipient::InvitationHash)};
  }
  friend bool operator==(const PublicRecipient&, const PublicRecipient&) = default;
};

struct PublicObject {
  std::string PublicID;
  std::string DisplayName;
  std::optional<std::int64_t> Size;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using O = PublicObject;
    return std::tuple{Member("public_id", &O::PublicID), Member("display_name", &O::DisplayName),
                      Member("size", &O::Size, kOmitEmpty)};
  }
  friend bool operator==(const PublicObject&, const PublicObject&) = default;
};

struct Projection {
  std::string Schema;
  std::string ChannelID;
  std::string Alias;
  std::string Slug;
  std::string State;
  std::string PasswordHash;
  std::vector<PublicRecipient> Recipients;
  std::optional<std::int64_t> DoNotFollow;
  std::vector<PublicObject> Objects;
  realmbranding::Branding Branding;
  base::Time UpdatedAt;
  base::Time RevisionAt;  // zero until the resolver knows the revision's date

  static auto json_members() {
    using base::json::kNullEmpty;
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = Projection;
    return std::tuple{Member("schema", &P::Schema),
                      Member("channel_id", &P::ChannelID),
                      Member("alias", &P::Alias),
                      Member("slug", &P::Slug),
                      Member("state", &P::State),
                      Member("password_hash", &P::PasswordHash, kOmitEmpty),
                      Member("recipients", &P::Recipients, kOmitEmpty),
                      Member("do-not-follow", &P::DoNotFollow, kOmitEmpty),
                      Member("objects", &P::Objects, kNullEmpty),
                      Member("branding", &P::Branding),
                      Member("updated_at", &P::UpdatedAt),
                      Member("revision_at", &P::RevisionAt)};
  }
  friend bool operator==(const Projection&, const Projection&) = default;

  // The first rule the projection breaks, in the order visitors' pages rely on.
  [[nodiscard]] base::Error Validate() const;
};

struct UploadProjection {
  bool WriteBlocked = false;  // set by the resolver while server writes are held
  std::string Schema;
  std::string ChannelID;
  std::string Alias;
  std::string Slug;
  std::string State;
  bool RequireOTP = false;
  std::vector<PublicRecipient> Recipients;
  realmbranding::Branding Branding;
  base::Time UpdatedAt;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = UploadProjection;
    return std::tuple{Member("write_blocked", &P::WriteBlocked, kOmitEmpty),
                      Member("schema", &P::Schema),
                      Member("channel_id", &P::ChannelID),
                      Member("alias", &P::Alias),
                      Member("slug", &P::Slug),
                      Member("state", &P::State),
                      Member("require_otp", &P::RequireOTP, kOmitEmpty),
                      Member("recipients", &P::Recipients),
                      Member("branding", &P::Branding),
                      Member("updated_at", &P::UpdatedAt)};
  }
  friend bool operator==(const UploadProjection&, const UploadProjection&) = default;

  [[nodiscard]] base::Error Validate() const;
};

struct Record;
struct UploadRecord;

// The projection of an active record with a declaration, with its check's
// error; ErrNotFound for any other record.
base::Result<Projection> project(const Record& record, const realmbranding::Branding& branding);
base::Result<UploadProjection> projectUpload(const realmbranding::Branding& branding,
                                             const UploadRecord& record);

}  // namespace torvex::publicshares::channel
