// What became of each upload through an upload channel:
//
//   upload-accepted/<channel_id>/<upload_id>.json          Accepted
//   upload-accepted/<channel_id>/<upload_id>.outcome.json  uploadOutcome
//
// Both are read leniently; outcomes older than 7 days are purged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::publicshares::channel {

inline constexpr std::string_view kAcceptedSchema = "torvex.upload-accepted/v1";
inline constexpr std::string_view kUploadOutcomeSchema = "torvex.upload-outcome/v1";
inline constexpr const char* kUploadAcceptedDir = "upload-accepted";
// How long an outcome is kept and reported.
inline constexpr base::Duration kOutcomeRetention = std::chrono::hours(7 * 24);

// The receipt of a file committed into the channel's upload repository.
struct Accepted {
  std::string Schema;
  std::string ChannelID;
  std::string UploadID;
  std::string RepoPath;
  std::string OriginalName;
  std::string TokenSHA256;
  std::int64_t Size = 0;
  std::string SHA256;
  std::int64_t Revision = 0;
  base::Time AcceptedAt;
  std::string Event;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using A = Accepted;
    return std::tuple{Member("schema", &A::Schema),
                      Member("channel_id", &A::ChannelID),
                      Member("upload_id", &A::UploadID),
                      Member("repo_path", &A::RepoPath),
                      Member("original_name", &A::OriginalName),
                      Member("token_sha256", &A::TokenSHA256, kOmitEmpty),
                      Member("size", &A::Size, kOmitEmpty),
                      Member("sha256", &A::SHA256, kOmitEmpty),
                      Member("revision", &A::Revision, kOmitEmpty),
                      Member("accepted_at", &A::AcceptedAt),
                      Member("event", &A::Event, kOmitEmpty)};
  }
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

// The verdict on one upload.
struct UploadStatus {
  std::string UploadID;
  std::string State;  // "pending", "accepted", "rejected" or "attention"
  std::string Reason;
  std::string RepoPath;
  std::int64_t Size = 0;
  std::string SHA256;
  std::int64_t Revision = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = UploadStatus;
    return std::tuple{Member("upload_id", &S::UploadID),
                      Member("state", &S::State),
                      Member("reason", &S::Reason, kOmitEmpty),
                      Member("repo_path", &S::RepoPath, kOmitEmpty),
                      Member("size", &S::Size, kOmitEmpty),
                      Member("sha256", &S::SHA256, kOmitEmpty),
                      Member("revision", &S::Revision, kOmitEmpty)};
  }
  friend bool operator==(const UploadStatus&, const UploadStatus&) = default;

  // A canonical upload id and one of the four verdict forms exactly.
  [[nodiscard]] bool Valid() const;
};

// The outcome record: its envelope, then the status members inline.
struct uploadOutcome {
  std::string Schema;
  std::string ChannelID;
  std::string TokenSHA256;
  base::Time UpdatedAt;
  std::string UploadID;
  std::string State;
  std::string Reason;
  std::string RepoPath;
  std::int64_t Size = 0;
  std::string SHA256;
  std::int64_t Revision = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using O = uploadOutcome;
    return std::tuple{Member("schema", &O::Schema),
                      Member("channel_id", &O::ChannelID),
                      Member("token_sha256", &O::TokenSHA256),
                      Member("updated_at", &O::UpdatedAt),
                      Member("upload_id", &O::UploadID),
                      Member("state", &O::State),
                      Member("reason", &O::Reason, kOmitEmpty),
                      Member("repo_path", &O::RepoPath, kOmitEmpty),
                      Member("size", &O::Size, kOmitEmpty),
                      Member("sha256", &O::SHA256, kOmitEmpty),
                      Member("revision", &O::Revision, kOmitEmpty)};
  }
  friend bool operator==(const uploadOutcome&, const uploadOutcome&) = default;

  [[nodiscard]] UploadStatus status() const {
    return {UploadID, State, Reason, RepoPath, Size, SHA256, Revision};
  }
  void setStatus(const UploadStatus& s) {
    UploadID = s.UploadID;
    State = s.State;
    Reason = s.Reason;
    RepoPath = s.RepoPath;
    Size = s.Size;
    SHA256 = s.SHA256;
    Revision = s.Revision;
  }
};

// The canonical upload id: a UUID in its 36-character lower-case form.
bool validUploadID(std::string_view id);

// 64 hexadecimal digits of either case.
bool validTokenSHA256(std::string_view digest);

// A stored receipt's text, decoded leniently: its schema and a non-empty
// upload id, else an error.
base::Result<Accepted> parseAccepted(std::string_view text);

// A stored outcome's text, decoded leniently; the checks are the purge's.
base::Result<uploadOutcome> parseUploadOutcome(std::string_view text);

}  // namespace torvex::publicshares::channel
