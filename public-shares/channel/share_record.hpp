// The share channel record, one file per channel at
// <public share state root>/channels/<channel_id>.json: the owner's
// declaration inside the server's envelope.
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
#include "public-shares/manifest/share.hpp"

namespace torvex::publicshares::channel {

inline constexpr std::string_view kShareRecordSchema = "torvex.public-share-channel/v1";
inline constexpr const char* kChannelsDir = "channels";

struct Record {
  std::string MailOperationID;  // in memory only: the operation of a re-send
  std::string Schema;
  std::string ChannelID;
  std::string OwnerRealm;
  std::string RepoID;
  std::string Alias;
  std::string Slug;
  std::string State;  // "active", "revoked" or "deleted"
  std::optional<manifest::Share> Manifest;
  std::vector<RecipientCredential> Recipients;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> RevokedAt;
  std::optional<base::Time> DeletedAt;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Record;
    return std::tuple{Member("schema", &R::Schema),
                      Member("channel_id", &R::ChannelID),
                      Member("owner_realm", &R::OwnerRealm),
                      Member("repo_id", &R::RepoID),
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
  friend bool operator==(const Record&, const Record&) = default;

  // "<alias>/<channel id> (<state>)", for diagnostics.
  [[nodiscard]] std::string String() const;
};

// The record check every read applies: envelope, address, lifecycle by
// state, and for live channels the declaration and the credentials.
base::Error validateRecord(const Record& record);

// The strict read of one record file: a regular private file, not a link,
// of at most 16 MiB (a record holds a whole declaration); unknown members
// refused everywhere, nothing but white space after the value, then the
// record check. ErrNotFound for a missing file; read errors unchanged;
// "stored public share channel is invalid" or "... has trailing data".
base::Result<Record> loadPath(const std::string& path);

// loadPath's decoding and check of a record's text.
base::Result<Record> parseRecord(std::string_view text);

}  // namespace torvex::publicshares::channel
