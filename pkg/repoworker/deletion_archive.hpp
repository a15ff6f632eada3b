// Deletion archives: the dump a deleted repository leaves behind, proved to
// load and verify before the tree goes, with its digest and retention in a
// metadata record beside it; reaped once expired, promoted to a recovery
// window when a realm is removed, and looked up digest-checked for recovery.
//
// An archive is addressed by (repository id, operation id):
// <root>/<repo_id>-<operation_id>.svndump and .json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/realm_removal_service.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kDeletedRepositorySchema = "torvex.deleted-repository/v1";

// <repo_id>-<operation_id>.json
struct DeletionArchiveMeta {
  std::string schema;
  std::string operation_id;
  std::string repo_id;
  std::string dump_file;
  std::string sha256;
  base::Time created_at;
  std::optional<base::Time> recovery_download_until;
  base::Time delete_after;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using M = DeletionArchiveMeta;
    return std::tuple{Member("schema", &M::schema),
                      Member("operation_id", &M::operation_id),
                      Member("repo_id", &M::repo_id),
                      Member("dump_file", &M::dump_file),
                      Member("sha256", &M::sha256),
                      Member("created_at", &M::created_at),
                      Member("recovery_download_until", &M::recovery_download_until, kOmitEmpty),
                      Member("delete_after", &M::delete_after)};
  }
  friend bool operator==(const DeletionArchiveMeta&, const DeletionArchiveMeta&) = default;
};

// Decodes a metadata record as it is stored (unknown members ignored).
base::Error decodeDeletionArchiveMeta(std::string_view text, DeletionArchiveMeta& out);

// The record's own rules, in order; the first failing one is returned.
base::Error validateDeletionArchiveMeta(const DeletionArchiveMeta& meta);

// The latest instant a record holds: 9999-12-31T23:59:59.999999999Z.
base::Time latestRecordTime();
// `start` plus `days` whole days; span and sum saturate at the latest
// instant a record holds, so a huge retention never wraps into the past.
base::Time addRetentionDays(base::Time start, std::int64_t days);
// `t` plus `d`, saturating likewise.
base::Time addSaturating(base::Time t, base::Duration d);

// Removes a repository directory and flushes its parent; a missing one is
// done, a file or link in its place is refused.
base::Error removeRepositoryTree(const std::string& path);

// The lower-case hexadecimal SHA-256 of a file, stopped when `ctx` ends.
base::Result<std::string> fileDigestContext(const base::Context& ctx, const std::string& path);

// The valid, digest-checked archive at these paths, or nullopt when its
// metadata does not exist.
base::Result<std::optional<DeletionArchiveMeta>> loadDeletionArchiveContext(
    const base::Context& ctx, const std::string& meta_path, const std::string& dump_path,
    const std::string& repo_id, const std::string& operation_id);
base::Result<std::optional<DeletionArchiveMeta>> loadDeletionArchive(
    const std::string& meta_path, const std::string& dump_path, const std::string& repo_id,
    const std::string& operation_id);

// Removes every archive whose delete_after is not after `now`; the count
// removed so far comes with any error.
std::pair<int, base::Error> ReapDeletionArchives(const std::string& archive_root, base::Time now);

// Turns the end of retention into the end of a download window kept for
// `grace` after it; the download-until time, or nullopt when there is no
// archive.
base::Result<std::optional<base::Time>> PromoteDeletionArchiveToRecovery(
    const std::string& archive_root, const std::string& repo_id, const std::string& operation_id,
    base::Duration grace);

// The archive as a recovery manifest lists it, with its download-until time.
base::Result<std::optional<DeletionArchive>> DeletionRecoveryArchive(
    const std::string& archive_root, const std::string& repo_id, const std::string& operation_id);

// The dump of the deletion archive that a manifest entry lists, open for
// reading once DeletionRecoveryArchive has checked its digest and the
// archive still agrees with `expected` in every member ("recovery archive
// no longer matches its manifest"); the opened file must be a regular file
// of the expected size ("recovery archive changed while opening"). The
// caller streams from this descriptor.
base::Result<base::Fd> OpenDeletionRecoveryArchive(const std::string& archive_root,
                                                   const std::string& operation_id,
                                                   const RecoveryArchive& expected);

// name-based UUID of "torvex-recovery:<repo_id>:<operation_id>".
std::string recoveryArchiveID(std::string_view repo_id, std::string_view operation_id);

}  // namespace torvex::repoworker
