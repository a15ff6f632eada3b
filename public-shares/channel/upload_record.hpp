// The upload channel record, one file per channel at
// <public share state root>/upload-channels/<channel_id>.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "public-shares/channel/recipient_credential.hpp"
#include "public-shares/manifest/upload.hpp"

namespace torvex::publicshares::channel {

inline constexpr std::string_view kUploadRecordSchema = "torvex.upload-channel/v1";
inline constexpr const char* kUploadChannelsDir = "upload-channels";

struct UploadRecord {
  std::string MailOperationID;  // transient, never stored
  std::string Schema;
  std::string ChannelID;
  std::string OwnerRealm;
  std::string Alias;
  std::string Slug;
  std::string State;  // "active", "revoked" or "deleted"
  std::optional<manifest::Upload> Manifest;
  std::vector<RecipientCredential> Recipients;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> RevokedAt;
  std::optional<base::Time> DeletedAt;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = UploadRecord;
    return std::tuple{Member("schema", &R::Schema),
                      Member("channel_id", &R::ChannelID),
                      Member("owner_realm", &R::OwnerRealm),
                      Member("alias", &R::Alias),
                      Member("slug", &R::Slug),
                      Member("state", &R::State),
                      Member("manifest", &R::Manifest, kOmitEmpty),
                      Member("recipient_credentials", &R::Recipients, kOmitEmpty),
                      Member("created_at", &R::CreatedAt),
                      Member("updated_at", &R::UpdatedAt),
                      Member("revoked_at", &R::RevokedAt, kOmitEmpty),
                      Member("deleted_at", &R::DeletedAt, kOmitEmpty)};
  }
  friend bool operator==(const UploadRecord&, const UploadRecord&) = default;
};

// The lenient read of a stored record (undeclared members ignored, no size
// limit) that also requires the record's schema; the decoder's error, or
// "upload channel schema mismatch".
base::Result<UploadRecord> DecodeUploadRecord(std::string_view text);

}  // namespace torvex::publicshares::channel
