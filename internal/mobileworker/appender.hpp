// The upload side of the mobile program: what an upload needs to reach a
// repository, and how an earlier attempt of the same request is settled
// before a new one starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/mobileworker/interfaces.hpp"
#include "internal/mobileworker/ledger.hpp"
#include "internal/mobileworker/svn_appender.hpp"
#include "internal/mobileworker/svn_reader.hpp"
#include "internal/mobileworker/temp_paths.hpp"
#include "pkg/mobile/v1/payloads.hpp"
#include "pkg/mobile/v1/results.hpp"

namespace torvex::mobileworker {

// "request_id reused with a different intent"
extern const base::Error errIntentMismatch;

struct Appender {
  std::shared_ptr<const mobileworker::Authority> Authority;
  std::shared_ptr<const AppendReader> Reader;
  std::shared_ptr<const mobileworker::Committer> Committer;
  mobileworker::Ledger Ledger;
  std::string SpoolDir;  // upload spool files; empty: TMPDIR
  // Stores a settled record; empty: Ledger.Put. Tests make it fail.
  std::function<base::Error(Record&)> StoreSettled;

  // One file below "mobile-uploads" as one revision, bound to its request
  // id: a repeat is answered from the ledger without reading `in`, which
  // holds exactly the file's bytes.
  [[nodiscard]] base::Result<mobile::v1::UploadObjectResult> Upload(
      const base::Context& ctx, std::string_view client_id, std::string_view request_id,
      const base::ByteSource& in, const mobile::v1::UploadObjectPayload& payload) const;

  // A tree pack (a ZIP archive) unpacked below "mobile-uploads" as one
  // revision holding the files that are new or changed.
  [[nodiscard]] base::Result<mobile::v1::UploadTreeResult> UploadTree(
      const base::Context& ctx, std::string_view client_id, std::string_view request_id,
      const base::ByteSource& in, const mobile::v1::UploadTreePayload& payload) const;

  // The stored record of `request_id` after recovery, or none. `intent`
  // must describe the same upload: client, repository, path and digest,
  // and operation, size and file count when the stored record has an
  // operation. Called with the request's lock held.
  [[nodiscard]] base::Result<std::optional<Record>> prior(const base::Context& ctx,
                                                          std::string_view client_id,
                                                          std::string_view request_id,
                                                          const std::string& repo_path,
                                                          const Record& intent) const;

  // The operator's settlement of `request_id`: the whole log decides
  // whether its commit landed; with `allow_retry` a commit that is nowhere
  // becomes a fenced REJECTED, else the record stays undecided
  // (errOperationUncertain). Every change is written to an audit file in
  // the ledger first. The record as planned.
  [[nodiscard]] base::Result<Record> Reconcile(const base::Context& ctx,
                                               std::string_view request_id, bool allow_retry,
                                               std::string_view reason) const;

  // Settles a record whose commit may or may not have happened by looking
  // for its request id in the log after `before_revision`; the record is
  // updated in place and stored. errOperationUncertain when the log cannot
  // tell.
  [[nodiscard]] base::Error recover(const base::Context& ctx, const std::string& repo_path,
                                    Record& record) const;

 private:
  // An upload's request taken: its lock held for as long as the returned
  // context lives (every Subversion child inherits it), and the earlier
  // record of the request after settling.
  struct Admitted {
    base::Context ctx;
    std::optional<Record> earlier;
  };
  [[nodiscard]] base::Result<Admitted> admit(const base::Context& ctx, std::string_view client_id,
                                             std::string_view request_id,
                                             const std::string& repo_path,
                                             const Record& intent) const;
  [[nodiscard]] std::string spoolDir() const;
};

// One settlement decision, as its audit file
// <ledger>/recovery-<request_id>-<random>.json keeps it.
struct RecoveryAudit {
  base::Time Time;
  std::int64_t UID = 0;  // the effective user id
  std::string Reason;
  Record Before;
  Record Planned;

  static auto json_members() {
    using base::json::Member;
    using A = RecoveryAudit;
    return std::tuple{Member("Time", &A::Time), Member("UID", &A::UID),
                      Member("Reason", &A::Reason), Member("Before", &A::Before),
                      Member("Planned", &A::Planned)};
  }
};

// "payload sha256 mismatch", "payload size mismatch"
extern const base::Error errPayloadDigest;
extern const base::Error errPayloadSize;

// Largest declared file of an object upload.
inline constexpr std::int64_t kMaxUploadBytes = 2147483648;

// The parent path, trimmed of "/", is "mobile-uploads" or below it, and
// already clean.
bool underMobileUploads(std::string_view parent_path);

// An upload's bytes on disk: a private file in the spool directory that is
// removed when this is destroyed.
struct Spooled {
  TempFile file;
  std::string sha256;  // lower-case hex
  std::int64_t bytes = 0;
};

// Copies at most `limit` bytes of `in` (one more fails with
// errUploadLimit) into a new spool file, hashing them; flushed to disk.
base::Result<Spooled> spool(const std::string& dir, const base::ByteSource& in,
                            std::int64_t limit);

struct Collision {
  std::string outcome;  // NAME_TAKEN_SAME or NAME_TAKEN_DIFF
  std::string existing_sha256;
  bool taken = false;
};

// Whether `target` is taken at `rev`, and by the same bytes as `digest`.
base::Result<Collision> collision(const base::Context& ctx, const AppendReader& reader,
                                  const std::string& repo_dir, const std::string& target,
                                  std::int64_t rev, std::string_view digest);

}  // namespace torvex::mobileworker
