// The swap journal: the complete description of one generation swap,
// published in the archive directory before the first rename, and the
// generation metadata it carries.
//
// A swapping operation builds its new generation in a work directory of the
// archive directory, publishes the journal (prepareSwap), and from then on
// only finish changes the hot repository, the staged generation and the
// work directory; finish can run again from any point after a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::svnrotate {

inline constexpr const char* kSwapSchema = "torvex.svn-swap/v1";
inline constexpr std::size_t kMaxJournalBytes = 65536;
inline constexpr const char* kRotateWorkPrefix = ".rotate-work-";
inline constexpr const char* kLoadWorkPrefix = ".load-work-";
inline constexpr const char* kStagedName = "new.svn";
inline constexpr const char* kFrozenName = "FROZEN";

extern const base::Error ErrJournalFile;          // "invalid swap journal file"
extern const base::Error ErrJournalTrailing;      // "trailing swap journal data"
extern const base::Error ErrJournalIdentity;      // "invalid swap journal identity"
extern const base::Error ErrJournalNoManifest;    // "swap journal lacks manifest"
extern const base::Error ErrJournalArtifactName;  // "invalid swap artifact name"
extern const base::Error ErrJournalArtifactHash;  // "invalid swap artifact hash"

// The description of one swap; also written beside the archived generation.
struct Meta {
  std::string Tag;
  std::string RotatedAt;  // UTC, RFC 3339, whole seconds
  std::string OldUUID;
  std::string NewUUID;
  std::int64_t OldHead = 0;
  std::string Reason;
  std::string ArchiveDir;  // the archived generation's path
  std::string DumpRange;   // "r<low>:r<high>" when a bounded dump was written

  friend bool operator==(const Meta&, const Meta&) = default;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("tag", &Meta::Tag),
                      Member("rotated_at", &Meta::RotatedAt),
                      Member("old_uuid", &Meta::OldUUID),
                      Member("new_uuid", &Meta::NewUUID),
                      Member("old_head", &Meta::OldHead),
                      Member("reason", &Meta::Reason, kOmitEmpty),
                      Member("archive_repo", &Meta::ArchiveDir),
                      Member("dump_range", &Meta::DumpRange, kOmitEmpty)};
  }
};

// The journal record.
struct swapRecord {
  std::string Schema;
  std::string Repo;  // the hot repository, cleaned
  std::string Work;  // the work directory
  Meta meta;
  std::map<std::string, std::string> Artifacts;  // file name -> hex SHA-256

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &swapRecord::Schema), Member("repo", &swapRecord::Repo),
                      Member("work", &swapRecord::Work), Member("meta", &swapRecord::meta),
                      Member("artifacts", &swapRecord::Artifacts)};
  }

  // Whether this journal describes a swap of `repo` through `archive`.
  [[nodiscard]] base::Error validate(const std::string& repo, const std::string& archive) const;

  // Carries the swap to its end; every step already done is recognised and
  // skipped or repeated with identical bytes.
  base::Error finish(const std::string& archive) const;

  [[nodiscard]] std::string staged() const;
};

// <archive>/.swap-<sha256 of the cleaned repo path>.json
std::string swapPath(const std::string& repo, const std::string& archive);

// Describes the swap, checks it and publishes the journal (0600). Empty
// artefact names are skipped.
base::Result<swapRecord> prepareSwap(const std::string& repo, const std::string& archive,
                                     const std::string& work,
                                     const std::vector<std::string>& artifact_names,
                                     const Meta& meta);

// Reads a journal as its own reader trusts it: a regular file of at most
// 65,536 bytes holding one strict JSON value and white space.
base::Result<swapRecord> readSwapJournal(const std::string& path);

// The journal's bytes as readSwapJournal decodes them once the file passed:
// at most 65,536 bytes, one strict JSON value, then only white space.
base::Result<swapRecord> decodeSwapJournal(std::string_view text);

// The journal's compact encoding as published.
base::Result<std::string> encodeSwapJournal(const swapRecord& record);

// Observes a swap's progress after each durable step ("prepared",
// "archived", "installed", "artifacts", "metadata", "frozen", "cleaned").
// Process-wide; does nothing unless replaced.
extern std::function<void(std::string_view step)> swapCheckpoint;

// Calls swapCheckpoint when one is set.
void checkpoint(std::string_view step);

}  // namespace torvex::svnrotate
