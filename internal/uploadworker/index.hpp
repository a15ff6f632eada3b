// The records of the rejection storage: an entry's index.json, the lines
// of purged.jsonl, and the 48-hour time rules they follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/confined_dir.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::uploadworker {

// How long a rejected upload waits, counted from its receipt, and how long
// a purged one is still shown.
inline constexpr base::Duration WaitingRoomTTL = std::chrono::hours(48);
inline constexpr std::size_t kIndexLimit = 1u << 20;
inline constexpr std::size_t kPurgedLineLimit = 1u << 20;
inline constexpr char kIndexFile[] = "index.json";
inline constexpr char kEntryPayload[] = "payload";
inline constexpr char kEntryPayloadTemp[] = ".payload.tmp";
inline constexpr char kPurgedLog[] = "purged.jsonl";

struct Index {
  std::string UploadID;
  std::string OwnerRealm;
  std::string OriginalName;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string AVVerdict;
  std::string RecipientToken;
  base::Time ReceivedAt;
  bool Hidden = false;
  std::optional<base::Time> PurgedAt;
  std::string RelPath;  // the entry directory below the trash root; never stored

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using I = Index;
    return std::tuple{Member("upload_id", &I::UploadID),
                      Member("owner_realm", &I::OwnerRealm, kOmitEmpty),
                      Member("original_name", &I::OriginalName),
                      Member("size", &I::Size),
                      Member("sha256", &I::SHA256, kOmitEmpty),
                      Member("av_verdict", &I::AVVerdict, kOmitEmpty),
                      Member("recipient_token", &I::RecipientToken, kOmitEmpty),
                      Member("received_at", &I::ReceivedAt),
                      Member("hidden", &I::Hidden, kOmitEmpty),
                      Member("purged_at", &I::PurgedAt, kOmitEmpty)};
  }

  // What is left of the 48 hours at `now`; 0 without a receipt time.
  [[nodiscard]] base::Duration Remaining(base::Time now) const;
  // Not hidden, not purged, and time left.
  [[nodiscard]] bool Visible(base::Time now) const;
  // Whether `realm` may see the entry: its own realm's, and those without
  // an owner only for the operator's empty realm, which sees every entry.
  [[nodiscard]] bool OwnedBy(std::string_view realm) const;
};

struct WaitingEntry {
  Index Entry;
  std::int64_t RemainingHours = 0;
};

struct PurgedItem {
  std::string UploadID;
  std::string OriginalName;
  base::Time PurgedAt;
  std::string OwnerRealm;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = PurgedItem;
    return std::tuple{Member("upload_id", &P::UploadID),
                      Member("original_name", &P::OriginalName),
                      Member("purged_at", &P::PurgedAt),
                      Member("owner_realm", &P::OwnerRealm, kOmitEmpty)};
  }
  [[nodiscard]] bool OwnedBy(std::string_view realm) const;
};

struct WaitingList {
  std::vector<WaitingEntry> Entries;
  std::vector<PurgedItem> Purged;
};

// Whole hours, a started hour counting as one; 0 for a duration that is not
// positive.
[[nodiscard]] std::int64_t remainingHours(base::Duration d);

// index.json's text decoded leniently and checked as loadIndex does.
[[nodiscard]] base::Result<Index> parseIndex(std::string_view text);
// The index at `rel` (a path below the trash root): a regular file of at
// most 1 MiB, reached without a link; RelPath is its directory.
[[nodiscard]] base::Result<Index> loadIndex(const base::ConfinedDir& root, const std::string& rel);
// Replaces <rel_dir>/index.json atomically (mode 0600, directory synced);
// a record its reader would refuse is not written.
[[nodiscard]] base::Error writeIndex(const base::ConfinedDir& root, const std::string& rel_dir,
                                     const Index& index);
// A temporary name that writeIndex leaves behind when it is interrupted.
[[nodiscard]] bool indexTempName(std::string_view name);
// Non-empty, no "..", not absolute.
[[nodiscard]] bool sanitizeRel(std::string_view rel);

// The purged log. A line is decoded leniently; one that does not decode is
// kept by the compaction and never shown.
[[nodiscard]] base::Result<PurgedItem> parsePurgedLine(std::string_view line);
// Appends the item as one line and syncs it, before the entry's files go.
[[nodiscard]] base::Error appendPurgedLog(const base::ConfinedDir& root, const PurgedItem& item);
// Items purged less than 48 hours before `now`, in file order.
[[nodiscard]] base::Result<std::vector<PurgedItem>> readPurgedLog(const base::ConfinedDir& root,
                                                                  base::Time now);
// Drops the lines of items purged more than 48 hours before `now`.
[[nodiscard]] base::Error compactPurgedLog(const base::ConfinedDir& root, base::Time now);

}  // namespace torvex::uploadworker
