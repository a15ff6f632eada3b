// The crash-safe creation and deletion of repositories: each operation
// advances through stages written to a small record before the next side
// effect starts, so a repeat of the same operation resumes where the last
// attempt stopped and the start-up passes finish or undo what a crash left.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/backend_effects.hpp"

namespace torvex::repoworker {

// <Root>/<operation_id>.json
struct CreationRecord {
  std::string operation_id;
  std::string realm_id;
  std::string name;
  std::string repo_id;
  std::string url;
  std::string stage;
  std::string purpose;
  static auto json_members();
  friend bool operator==(const CreationRecord&, const CreationRecord&) = default;
};

// <Root>/delete-<operation_id>.json
struct DeletionRecord {
  std::string operation_id;
  std::string realm_id;
  std::string repo_id;
  std::string stage;
  std::string retain_until;
  static auto json_members();
  friend bool operator==(const DeletionRecord&, const DeletionRecord&) = default;
};

// Reads a record file's bytes leniently: unknown members are ignored and
// absent ones stay empty.
base::Error DecodeCreationRecord(std::string_view text, CreationRecord& out);
base::Error DecodeDeletionRecord(std::string_view text, DeletionRecord& out);
// The stored form: indented, one final newline.
base::Result<std::string> EncodeCreationRecord(const CreationRecord& record);
base::Result<std::string> EncodeDeletionRecord(const DeletionRecord& record);

class DurableBackend : public Backend, public purposeCreator, public uploadProjectionRefresher {
 public:
  std::string Root;
  std::string URLPrefix;
  std::shared_ptr<const repoworker::Effects> Effects;

  base::Result<Repository> Create(const base::Context& ctx, const std::string& operation_id,
                                  const std::string& realm_id, const std::string& name) override;
  base::Result<Repository> CreateWithPurpose(const base::Context& ctx,
                                             const std::string& operation_id,
                                             const std::string& realm_id,
                                             const std::string& name,
                                             const std::string& purpose) override;
  base::Result<base::Time> Delete(const base::Context& ctx, const std::string& operation_id,
                                  const std::string& realm_id,
                                  const std::string& repo_id) override;

  // Start-up passes, run in this order before a ticket is read.
  base::Error ReapFailedCreates(const base::Context& ctx);
  base::Error RepairLegacyUploadTrashPurposes(const base::Context& ctx);
  base::Error ReapUncommittedDeletes(const base::Context& ctx);

  base::Result<DeletionReceipt> DeletedRepository(const std::string& operation_id,
                                                  const std::string& realm_id,
                                                  const std::string& repo_id);

  // Removes a published creation whose repository never took a commit:
  // the record moves to "prune_pending" first, so that a crash is resumed
  // by the next prune, then the effects clean up and the record goes.
  base::Error PruneAbandoned(const base::Context& ctx, const std::string& operation_id,
                             const std::string& realm_id, const std::string& repo_id);

  // Under the backend's lock: the effects' refresh ("upload projection
  // publisher unavailable" when they have none).
  base::Error RefreshUploadProjection(const base::Context& ctx) override;

  // The durable record writes; the administration program's cleanup uses
  // save for its own stage.
  base::Error save(const std::string& path, const CreationRecord& record) const;
  base::Error saveDelete(const std::string& path, const DeletionRecord& record) const;

 private:
  [[nodiscard]] bool complete() const;
  base::Error rollbackCreate(const base::Context& ctx, const std::string& path,
                             CreationRecord& record);
  base::Result<Repository> createLocked(const base::Context& ctx, const std::string& operation_id,
                                        const std::string& realm_id, const std::string& name,
                                        const std::string& purpose);

  std::mutex mu_;  // guards the backend's operations; not re-entrant
};

}  // namespace torvex::repoworker
