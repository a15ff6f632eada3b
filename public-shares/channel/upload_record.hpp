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

// "upload channel record is invalid"
extern const base::Error ErrUploadRecordInvalid;

// A stored record's text, decoded leniently (unknown members ignored): it
// must carry the schema and a channel id, else ErrUploadRecordInvalid.
base::Result<UploadRecord> parseUploadRecord(std::string_view text);

// The bounded read of one record file (a regular private file, not a link):
// ErrNotFound for a missing file, other read errors unchanged, then
// parseUploadRecord.
base::Result<UploadRecord> loadUploadPath(const std::string& path);

}  // namespace torvex::publicshares::channel
