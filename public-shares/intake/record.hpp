// The metadata record of one upload in the intake quarantine: meta.json,
// written by the link web program, read by the upload reaper.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::publicshares::intake {

inline constexpr std::string_view kRecordSchema = "torvex.upload-intake/v1";
// The quarantine's records (meta.json, RESERVED) are read only up to this
// size, by the reaper and the budget alike.
inline constexpr std::size_t kRecordLimit = 16384;

struct Record {
  std::string Schema;
  std::string UploadID;
  std::string ChannelID;
  std::string Alias;
  std::string Slug;
  std::string OriginalName;
  std::string RelativePath;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string TokenSHA256;
  base::Time ReceivedAt;
  std::string State;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Record;
    return std::tuple{Member("schema", &R::Schema),
                      Member("upload_id", &R::UploadID),
                      Member("channel_id", &R::ChannelID),
                      Member("alias", &R::Alias),
                      Member("slug", &R::Slug),
                      Member("original_name", &R::OriginalName),
                      Member("relative_path", &R::RelativePath, kOmitEmpty),
                      Member("size", &R::Size),
                      Member("sha256", &R::SHA256),
                      Member("token_sha256", &R::TokenSHA256),
                      Member("received_at", &R::ReceivedAt),
                      Member("state", &R::State)};
  }
  friend bool operator==(const Record&, const Record&) = default;
};

// meta.json's text decoded leniently (unknown members ignored).
[[nodiscard]] base::Result<Record> ParseRecord(std::string_view text);

}  // namespace torvex::publicshares::intake
