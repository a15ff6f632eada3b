/*
 * Carries repository creation and deletion through crashes by keeping one JSON record per
 * operation under Root, so that a repeated call resumes at the recorded stage. A creation moves
 * from allocated through fsfs_created to published, or through rollback_pending to rolled_back
 * when publishing fails; a deletion moves from allocated through blocked and withdrawn to deleted.
 * Effects does the outside work. A crash can fall between an effect and the save that records it,
 * so effects may be repeated with the same ids. The entry points serialise on mu_, and private
 * helpers expect it to be held.
 */
#include "pkg/repoworker/durable_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "internal/durable/replace.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/repositoryurl/prefix.hpp"
#include "public-shares/channel/trash_ids.hpp"
#include "pkg/repoworker/server_effects.hpp"

namespace torvex::repoworker {

namespace {

// These strings are stored in the records, so changing one would strand records already on disk: a
// stage that is not recognised is refused. "allocated" starts both creations and deletions; the
// others belong to one kind each.
constexpr std::string_view kAllocated = "allocated";
constexpr std::string_view kFSFSCreated = "fsfs_created";
constexpr std::string_view kPublished = "published";
constexpr std::string_view kRollbackPending = "rollback_pending";
constexpr std::string_view kRolledBack = "rolled_back";
constexpr std::string_view kPrunePending = "prune_pending";
constexpr std::string_view kBlocked = "blocked";
constexpr std::string_view kWithdrawn = "withdrawn";
constexpr std::string_view kDeleted = "deleted";

base::Error incomplete() { return base::Error::New("repository backend is incomplete"); }

// Returns an empty error for a valid id, so !parseID(x) reads as "x is valid" in the name checks
// below.
base::Error parseID(const std::string& id) {
  base::Result<base::Uuid> parsed = base::ParseUuidIdentifier(id);
  return parsed ? base::Error{} : parsed.error();
}

// The whole record file; a missing one wraps ErrNotExist.
base::Result<std::string> readRecord(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  return base::ReadAll(fd->get(), std::numeric_limits<std::size_t>::max());
}

// Serialises a record as indented JSON with a final newline, then decodes the text and compares it
// with the input. A field lost or changed on the way is thus caught before the text replaces a
// good record on disk.
template <class Record>
base::Result<std::string> encodeRecord(const Record& record,
                                       base::Error (*decode)(std::string_view, Record&)) {
  base::Result<std::string> text = base::json::EncodeIndented(record);
  if (!text) return text;
  text->push_back('\n');
  // What is written must read back as the same record.
  Record check;
  if (base::Error err = decode(*text, check)) return base::Fail(err);
  if (!(check == record)) {
    return base::Fail(base::Error::New("repository backend record does not read back"));
  }
  return text;
}

// Saves a record in three steps: encode and verify, replace the file, then sync the directory. A
// failed encoding leaves the old record untouched. Callers go on to the next outside effect only
// after success, so the stage on disk does not fall behind by more than one effect.
template <class Record>
base::Error writeRecord(const std::string& root, const std::string& path, const Record& record,
                        const std::string& prefix,
                        base::Error (*decode)(std::string_view, Record&)) {
  base::Result<std::string> text = encodeRecord(record, decode);
  if (!text) return text.error();
  durable::ReplaceOptions options;
  options.temp_prefix = prefix;
  options.mode = 0600;
  options.parent_mode = std::nullopt;
  // Turned off because the sync of root, which directly holds path, follows below.
  options.sync_directory = false;
  if (base::Error err = durable::ReplaceFile(path, *text, options)) return err;
  return durable::SyncDirectory(root);
}

// Makes only the last component, so the parent must already exist. A path that is already there is
// accepted as it stands, with its present mode.
base::Error ensureRoot(const std::string& root) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::SystemError("mkdir " + root, errno);
  }
  return {};
}

// Accepts "<id>.json" where the id parses; the 5 is the length of ".json". Other names in the
// directory are passed over without an error.
bool isCreationRecordName(const base::DirEntry& entry) {
  const std::string& n = entry.name;
  if (entry.is_dir || n.starts_with("delete-") || !n.ends_with(".json")) return false;
  return !parseID(n.substr(0, n.size() - 5));
}

bool isDeletionRecordName(const base::DirEntry& entry) {
  const std::string& n = entry.name;
  if (entry.is_dir || !n.starts_with("delete-") || !n.ends_with(".json")) {
    return false;
  }
  // "delete-" takes 7 characters and ".json" 5, hence the 12. The two cannot overlap, so a name
  // that passed the checks has at least 12 characters and the subtraction cannot wrap.
  return !parseID(n.substr(7, n.size() - 12));
}

// The entries of the records directory; a missing directory holds none.
base::Result<std::vector<base::DirEntry>> listRecords(const std::string& root) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(root);
  if (!entries && entries.error().is(base::ErrNotExist)) return std::vector<base::DirEntry>{};
  return entries;
}

// Cuts the id out of a name that passed one of the checks above; prefix is 0 for creations and 7
// for deletions. A deletion name of 48 characters gives 48 - 7 - 5 = 36 characters of id.
std::string recordID(const std::string& file_name, std::size_t prefix) {
  return file_name.substr(prefix, file_name.size() - prefix - 5);
}

// Visits the creation records under `root` in file-name order whose
// operation id matches their name; an unreadable or undecodable record
// stops the visit with its error, as does an error of `visit`.
base::Error forEachCreationRecord(
    const std::string& root,
    const std::function<base::Error(const std::string& path, CreationRecord& record)>& visit) {
  base::Result<std::vector<base::DirEntry>> entries = listRecords(root);
  if (!entries) return entries.error();
  // The listing is complete before the first visit, so visit may remove the file it is given, as
  // rollbackCreate does.
  for (const base::DirEntry& entry : *entries) {
    if (!isCreationRecordName(entry)) continue;
    const std::string path = root + "/" + entry.name;
    base::Result<std::string> text = readRecord(path);
    if (!text) return text.error();
    CreationRecord record;
    if (base::Error err = DecodeCreationRecord(*text, record)) return err;
    // A record naming another operation is skipped here, while ReapUncommittedDeletes treats the
    // same mismatch in a deletion record as an error.
    if (record.operation_id != recordID(entry.name, 0)) continue;
    if (base::Error err = visit(path, record)) return err;
  }
  return {};
}

}  // namespace

// These names are the on-disk format. purpose is left out when empty, so a record without the key
// and one with an empty purpose mean the same. The return type is deduced, so this definition has
// to come before the functions below that encode or decode the record.
auto CreationRecord::json_members() {
  using base::json::kOmitEmpty;
  using base::json::Member;
  return std::tuple{Member("operation_id", &CreationRecord::operation_id),
                    Member("realm_id", &CreationRecord::realm_id),
                    Member("name", &CreationRecord::name),
                    Member("repo_id", &CreationRecord::repo_id),
                    Member("url", &CreationRecord::url),
                    Member("stage", &CreationRecord::stage),
                    Member("purpose", &CreationRecord::purpose, kOmitEmpty)};
}

// retain_until stays empty, and so absent from the file, until the deletion reaches its last
// stage.
auto DeletionRecord::json_members() {
  using base::json::kOmitEmpty;
  using base::json::Member;
  return std::tuple{Member("operation_id", &DeletionRecord::operation_id),
                    Member("realm_id", &DeletionRecord::realm_id),
                    Member("repo_id", &DeletionRecord::repo_id),
                    Member("stage", &DeletionRecord::stage),
                    Member("retain_until", &DeletionRecord::retain_until, kOmitEmpty)};
}

// Only parses: stages, ids and the match with the file name are left to the callers, which check
// the fields they rely on.
base::Error DecodeCreationRecord(std::string_view text, CreationRecord& out) {
  return base::json::Decode(text, out, base::json::Mode::kLenient);
}

base::Error DecodeDeletionRecord(std::string_view text, DeletionRecord& out) {
  return base::json::Decode(text, out, base::json::Mode::kLenient);
}

// Gives the same text that save writes, including the read-back check and the final newline.
base::Result<std::string> EncodeCreationRecord(const CreationRecord& record) {
  return encodeRecord(record, &DecodeCreationRecord);
}

base::Result<std::string> EncodeDeletionRecord(const DeletionRecord& record) {
  return encodeRecord(record, &DecodeDeletionRecord);
}

// Root must be absolute so that records do not depend on the working directory. URLPrefix is not
// tested here; it is used when a new creation record is built, where a failure is returned before
// anything is saved.
bool DurableBackend::complete() const {
  return !Root.empty() && Root.front() == '/' && Effects != nullptr;
}

base::Error DurableBackend::save(const std::string& path, const CreationRecord& record) const {
  return writeRecord(Root, path, record, ".backend-", &DecodeCreationRecord);
}

// The temporary prefix does not begin with "delete-", so a leftover temporary file is not taken
// for a deletion record.
base::Error DurableBackend::saveDelete(const std::string& path,
                                       const DeletionRecord& record) const {
  return writeRecord(Root, path, record, ".backend-delete-", &DecodeDeletionRecord);
}

// An empty purpose makes no claim: an existing record is accepted whatever purpose it holds, and
// that purpose is kept.
base::Result<Repository> DurableBackend::Create(const base::Context& ctx,
                                                const std::string& operation_id,
                                                const std::string& realm_id,
                                                const std::string& name) {
  return CreateWithPurpose(ctx, operation_id, realm_id, name, "");
}

base::Result<Repository> DurableBackend::CreateWithPurpose(const base::Context& ctx,
                                                           const std::string& operation_id,
                                                           const std::string& realm_id,
                                                           const std::string& name,
                                                           const std::string& purpose) {
  // Held through the outside effects too, so operations on one backend object run one after
  // another. mu_ is not recursive; code that already holds it must call createLocked instead.
  std::lock_guard<std::mutex> lock(mu_);
  return createLocked(ctx, operation_id, realm_id, name, purpose);
}

// Starts a creation or resumes a recorded one; the caller holds mu_. The stage blocks are
// consecutive ifs, not alternatives: each advances record.stage and falls into the next, so a new
// operation passes allocated, fsfs_created and published in one call, while a resumed one enters
// at its recorded stage.
base::Result<Repository> DurableBackend::createLocked(const base::Context& ctx,
                                                      const std::string& operation_id,
                                                      const std::string& realm_id,
                                                      const std::string& name,
                                                      const std::string& purpose) {
  if (!complete()) return base::Fail(incomplete());
  if (base::Error err = parseID(operation_id)) return base::Fail(err);
  if (base::Error err = parseID(realm_id)) return base::Fail(err);
  if (base::Error err = ensureRoot(Root)) return base::Fail(err);

  const std::string path = Root + "/" + operation_id + ".json";
  CreationRecord record;
  bool repair_purpose = false;
  base::Result<std::string> text = readRecord(path);
  if (!text) {
    // Only a missing record means a new operation. Other read errors stop here, so a record that
    // cannot be read is not overwritten with a fresh one.
    if (!text.error().is(base::ErrNotExist)) return base::Fail(text.error());
    record.operation_id = operation_id;
    record.realm_id = realm_id;
    record.name = name;
    // A name-based UUID: the same operation id gives the same repository id on each attempt, even
    // if no record was saved the first time.
    record.repo_id = base::NewSha1Uuid(base::kNamespaceOid, operation_id).to_string();
    base::Result<std::string> url = repositoryurl::Build(URLPrefix, record.repo_id);
    if (!url) return base::Fail(url.error());
    record.url = *url;
    record.stage = kAllocated;
    record.purpose = purpose;
    // Saved before the first effect, so a crash during CreateFSFS still leaves a record that leads
    // back to the repository id.
    if (base::Error err = save(path, record)) return base::Fail(err);
  } else {
    if (base::Error err = DecodeCreationRecord(*text, record)) return base::Fail(err);
    // Reusing an operation id with another realm or name is refused instead of returning a
    // repository the caller did not ask for.
    if (record.realm_id != realm_id || record.name != name) {
      return base::Fail(base::Error::New("operation parameters conflict"));
    }
    // A purpose can be added to a record that has none, but not changed. With "" recorded and
    // "upload_trash" requested the record takes the new value; with a different purpose recorded
    // the call fails.
    if (!purpose.empty()) {
      if (!record.purpose.empty() && record.purpose != purpose) {
        return base::Fail(base::Error::New("operation purpose conflicts"));
      }
      if (record.purpose.empty()) {
        record.purpose = purpose;
        // Only a published repository needs a separate repair. At earlier stages the normal
        // publication below carries the new purpose, and the next save stores it.
        repair_purpose = record.stage == kPublished;
      }
    }
  }

  // A creation that began to roll back is not revived. The rollback is finished first, and even
  // then the call returns an error, because no repository exists for this request.
  if (record.stage == kRollbackPending || record.stage == kRolledBack) {
    if (base::Error err = rollbackCreate(ctx, path, record)) {
      return base::Fail(base::Error::Wrapping(err, "resume failed repository rollback: " + err.text()));
    }
    return base::Fail(base::Error::New(
        "previous repository creation was rolled back; submit a new create request"));
  }
  // Publishes before saving. If publishing fails, the record on disk still has an empty purpose,
  // so a repeated call tries the repair again.
  if (repair_purpose) {
    if (base::Error err = Effects->PublishAuthority(ctx, record.repo_id, record.realm_id,
                                                    record.name, record.url, record.purpose)) {
      return base::Fail(base::Error::Wrapping(err, "repair repository purpose: " + err.text()));
    }
    if (base::Error err = save(path, record)) return base::Fail(err);
  }
  if (record.stage == kAllocated) {
    // If the process stops after this effect but before the save, the next call repeats it with
    // the same repository and operation ids.
    if (base::Error err = Effects->CreateFSFS(ctx, record.repo_id, operation_id)) {
      return base::Fail(err);
    }
    record.stage = kFSFSCreated;
    if (base::Error err = save(path, record)) return base::Fail(err);
  }
  if (record.stage == kFSFSCreated) {
    // The quota step is optional: the cast gives null when Effects does not implement it. It comes
    // before publication, so a repository is not published without its mark. A failure here leaves
    // the stage at fsfs_created for a retry and starts no rollback.
    if (const auto* quota = dynamic_cast<const RealmQuotaEffects*>(Effects.get())) {
      if (base::Error err = quota->MarkRealmQuota(ctx, record.repo_id, record.realm_id)) {
        return base::Fail(base::Error::Wrapping(err, "realm quota: " + err.text()));
      }
    }
    base::Error published = Effects->PublishAuthority(ctx, record.repo_id, record.realm_id,
                                                      record.name, record.url, record.purpose);
    if (published) {
      // The intent is saved before anything is undone, so a crash during the rollback is picked up
      // by a repeated create or by ReapFailedCreates.
      record.stage = kRollbackPending;
      if (base::Error err = save(path, record)) {
        return base::Fail(base::Error::Wrapping(err, "record failed repository rollback: " + err.text()));
      }
      if (base::Error err = rollbackCreate(ctx, path, record)) {
        // The publication error stays the wrapped cause in both outcomes; the text tells whether
        // the rollback is still pending or done.
        return base::Fail(base::Error::Wrapping(
            published, "publish authority: " + published.text() + "; rollback pending: " + err.text()));
      }
      return base::Fail(base::Error::Wrapping(
          published, "publish authority: " + published.text() + "; repository was rolled back"));
    }
    record.stage = kPublished;
    if (base::Error err = save(path, record)) return base::Fail(err);
  }
  // Repeating a finished creation lands here directly and returns the recorded id and URL without
  // running an effect, unless a purpose was repaired.
  if (record.stage == kPublished) return Repository{record.repo_id, record.url};
  // Reached by a record at prune_pending as well as by an unknown stage: once pruning has begun,
  // the creation cannot be resumed.
  return base::Fail(base::Error::New("invalid repository backend stage"));
}

// Undoes a creation and drops its record; the caller holds mu_. It enters at rollback_pending or
// rolled_back, and other stages are refused before the file is touched.
base::Error DurableBackend::rollbackCreate(const base::Context& ctx, const std::string& path,
                                           CreationRecord& record) {
  if (record.stage == kRollbackPending) {
    if (base::Error err = Effects->RollbackCreate(ctx, record.repo_id, record.realm_id)) return err;
    // Saved before the unlink, so after a crash in between only the removal of the record is
    // repeated, not the rollback effect.
    record.stage = kRolledBack;
    if (base::Error err = save(path, record)) return err;
  }
  if (record.stage != kRolledBack) return base::Error::New("invalid repository rollback stage");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + path, errno);
  }
  // Makes the removal durable; without it the record could reappear after a power loss.
  return durable::SyncDirectory(Root);
}

// Starts or resumes a deletion and returns the time until which the archive is retained. As in
// createLocked, the stage blocks fall through, so one call can carry a new deletion to the end and
// a repeated one continues where the last stopped.
base::Result<base::Time> DurableBackend::Delete(const base::Context& ctx,
                                                const std::string& operation_id,
                                                const std::string& realm_id,
                                                const std::string& repo_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!complete()) return base::Fail(incomplete());
  for (const std::string* id : {&operation_id, &realm_id, &repo_id}) {
    if (base::Error err = parseID(*id)) return base::Fail(err);
  }
  // Runs on each call, before any record is read, so resuming or repeating a finished deletion
  // needs authorisation as well.
  if (base::Error err = Effects->AuthorizeDelete(ctx, repo_id, realm_id)) return base::Fail(err);
  if (base::Error err = ensureRoot(Root)) return base::Fail(err);

  // The prefix keeps this record apart from a creation record with the same operation id.
  const std::string path = Root + "/delete-" + operation_id + ".json";
  DeletionRecord record;
  base::Result<std::string> text = readRecord(path);
  if (!text) {
    if (!text.error().is(base::ErrNotExist)) return base::Fail(text.error());
    record = DeletionRecord{operation_id, realm_id, repo_id, std::string(kAllocated), ""};
    if (base::Error err = saveDelete(path, record)) return base::Fail(err);
  } else {
    if (base::Error err = DecodeDeletionRecord(*text, record)) return base::Fail(err);
    if (record.realm_id != realm_id || record.repo_id != repo_id) {
      return base::Fail(base::Error::New("repository deletion parameters conflict"));
    }
  }

  if (record.stage == kAllocated) {
    // Another optional ability of Effects. It is asked only at this stage; once the deletion is
    // recorded as blocked, a retry does not repeat the check.
    if (const auto* owner = dynamic_cast<const DeleteOwnershipChecker*>(Effects.get())) {
      if (base::Error err = owner->CheckDeleteOwnership(repo_id, operation_id)) {
        return base::Fail(err);
      }
    }
    // A failed preparation may have taken partial effect, so it is undone at once. The record
    // stays at allocated, which lets a repeated call start the preparation afresh.
    if (base::Error prepared = Effects->PrepareDelete(ctx, repo_id, operation_id)) {
      if (base::Error restored = Effects->RestoreDelete(ctx, repo_id, operation_id)) {
        return base::Fail(base::Error::Wrapping(
            prepared, "prepare repository deletion: " + prepared.text() +
                          "; restore uncommitted preparation: " + restored.text()));
      }
      return base::Fail(prepared);
    }
    // This save is the commit point. Before it ReapUncommittedDeletes restores the repository;
    // after it the deletion can only move forward.
    record.stage = kBlocked;
    if (base::Error err = saveDelete(path, record)) return base::Fail(err);
  }
  if (record.stage == kBlocked) {
    if (base::Error err = Effects->WithdrawAuthority(ctx, repo_id, realm_id)) {
      return base::Fail(err);
    }
    // Authority is withdrawn and that fact saved before the repository files are archived and
    // deleted, so the destructive step does not run while the authority is still published.
    record.stage = kWithdrawn;
    if (base::Error err = saveDelete(path, record)) return base::Fail(err);
  }
  if (record.stage == kWithdrawn) {
    base::Result<base::Time> retain = Effects->ArchiveAndDeleteFSFS(ctx, repo_id, operation_id);
    if (!retain) return base::Fail(retain.error());
    record.stage = kDeleted;
    // Stored with the final stage in one save, so a record at deleted also holds the retention
    // time.
    record.retain_until = base::FormatRFC3339(*retain);
    if (base::Error err = saveDelete(path, record)) return base::Fail(err);
  }
  // Even the first call reads the time back from the stored text, so a repeated call returns the
  // same value with the same precision.
  if (record.stage == kDeleted) return base::ParseRFC3339(record.retain_until);
  return base::Fail(base::Error::New("invalid repository deletion stage"));
}

base::Error DurableBackend::ReapFailedCreates(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!complete()) return incomplete();
  return forEachCreationRecord(Root, [&](const std::string& path, CreationRecord& record) {
    // Creations at allocated or fsfs_created are left alone, because repeating the create call can
    // still complete them.
    if (record.stage != kRollbackPending && record.stage != kRolledBack) return base::Error{};
    // The first rollback that fails ends the pass; records after it in file-name order wait for
    // the next one.
    if (base::Error err = rollbackCreate(ctx, path, record)) {
      return base::Error::Wrapping(
          err, "rollback failed create " + record.operation_id + ": " + err.text());
    }
    return base::Error{};
  });
}

// Gives the purpose "upload_trash" to published repositories that lack one and are identified as a
// realm's trash by their ids. It works in two phases, collecting under the lock and then repairing
// through the ordinary create path.
base::Error DurableBackend::RepairLegacyUploadTrashPurposes(const base::Context& ctx) {
  std::vector<CreationRecord> due;
  {
    // Released at the end of this block, because CreateWithPurpose takes the same mutex and would
    // deadlock otherwise. A record that changes in between does no harm to the repair, since
    // createLocked reads it again.
    std::lock_guard<std::mutex> lock(mu_);
    if (!complete()) return incomplete();
    base::Error listed =
        forEachCreationRecord(Root, [&](const std::string&, CreationRecord& record) {
          // Both ids must equal the ones derived from the record's own realm, so a user's
          // repository is not relabelled because of its name.
          if (record.stage == kPublished && record.purpose.empty() &&
              record.operation_id == publicshares::channel::TrashOperationID(record.realm_id) &&
              record.repo_id == publicshares::channel::TrashRepositoryID(record.realm_id)) {
            due.push_back(record);
          }
          return base::Error{};
        });
    if (listed) return listed;
  }
  for (const CreationRecord& record : due) {
    // The record is published and has no purpose, so this call takes the repair branch: it
    // publishes again with the purpose and saves it. Records repaired before a later failure are
    // not selected again.
    base::Result<Repository> repaired =
        CreateWithPurpose(ctx, record.operation_id, record.realm_id, record.name, "upload_trash");
    if (!repaired) {
      return base::Error::Wrapping(repaired.error(), "repair legacy upload-trash repository " +
                                                         record.repo_id + ": " +
                                                         repaired.error().text());
    }
  }
  return {};
}

// Undoes deletions that stopped before their commit point. Unlike the creation pass, it checks ids
// and stage strictly and ends at the first bad record, so a damaged file is reported rather than
// skipped.
base::Error DurableBackend::ReapUncommittedDeletes(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!complete()) return incomplete();
  base::Result<std::vector<base::DirEntry>> entries = listRecords(Root);
  if (!entries) return entries.error();
  for (const base::DirEntry& entry : *entries) {
    if (!isDeletionRecordName(entry)) continue;
    const std::string& file = entry.name;
    base::Result<std::string> text = readRecord(Root + "/" + file);
    if (!text) return text.error();
    DeletionRecord record;
    if (base::Error err = DecodeDeletionRecord(*text, record)) {
      return base::Error::Wrapping(err,
                                   "invalid repository deletion record " + file + ": " + err.text());
    }
    // The file name is what Delete looks records up by, so a differing id inside would restore on
    // behalf of another operation.
    if (record.operation_id != recordID(file, 7)) {
      return base::Error::New("repository deletion record " + file + " conflicts with its filename");
    }
    if (parseID(record.realm_id)) {
      return base::Error::New("repository deletion record " + file + " has invalid realm ID");
    }
    if (parseID(record.repo_id)) {
      return base::Error::New("repository deletion record " + file + " has invalid repository ID");
    }
    if (record.stage == kAllocated) {
      // At allocated the preparation may have run in part or in full without being recorded. The
      // record is kept as it is, so a later pass restores again and a repeated Delete can still
      // proceed.
      if (base::Error err = Effects->RestoreDelete(ctx, record.repo_id, record.operation_id)) {
        return base::Error::Wrapping(err, "restore uncommitted repository deletion " +
                                              record.operation_id + ": " + err.text());
      }
      continue;
    }
    // These deletions are past the commit point and are not undone; blocked and withdrawn ones
    // wait for Delete to be called again.
    if (record.stage == kBlocked || record.stage == kWithdrawn || record.stage == kDeleted) {
      continue;
    }
    return base::Error::New("repository deletion record " + file + " has invalid stage");
  }
  return {};
}

// Reads the receipt of a finished deletion without changing anything, so it needs only an absolute
// Root and works with no Effects set.
base::Result<DeletionReceipt> DurableBackend::DeletedRepository(const std::string& operation_id,
                                                                const std::string& realm_id,
                                                                const std::string& repo_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Root.empty() || Root.front() != '/') return base::Fail(incomplete());
  for (const std::string* id : {&operation_id, &realm_id, &repo_id}) {
    if (base::Error err = parseID(*id)) return base::Fail(err);
  }
  base::Result<std::string> text = readRecord(Root + "/delete-" + operation_id + ".json");
  // A missing record is returned as the read error itself, so a caller can tell it from a record
  // that exists but does not qualify.
  if (!text) return base::Fail(text.error());
  DeletionRecord record;
  // Undecodable, mismatched and unfinished records share one error, which does not tell the caller
  // which part differed.
  if (DecodeDeletionRecord(*text, record) || record.operation_id != operation_id ||
      record.realm_id != realm_id || record.repo_id != repo_id || record.stage != kDeleted) {
    return base::Fail(base::Error::New("repository deletion receipt is unavailable"));
  }
  base::Result<base::Time> retain = base::ParseRFC3339(record.retain_until);
  if (!retain) return base::Fail(base::Error::New("repository deletion receipt is invalid"));
  return DeletionReceipt{operation_id, realm_id, repo_id, *retain};
}

base::Error DurableBackend::RefreshUploadProjection(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Casting a null Effects also gives null, so an unset backend and one without this ability end
  // in the same error, with no call to complete().
  const auto* refresher = dynamic_cast<const UploadProjectionRefresher*>(Effects.get());
  if (!refresher) return base::Error::New("upload projection publisher unavailable");
  return refresher->RefreshUploadProjection(ctx);
}

// Removes a published repository whose creation was abandoned, together with its record. The three
// ids must match the record, so the caller cannot prune by operation id alone.
base::Error DurableBackend::PruneAbandoned(const base::Context& ctx,
                                           const std::string& operation_id,
                                           const std::string& realm_id,
                                           const std::string& repo_id) {
  std::lock_guard lock(mu_);
  if (!complete()) return incomplete();
  for (const std::string* id : {&operation_id, &realm_id, &repo_id}) {
    if (base::Error err = parseID(*id)) return err;
  }
  const auto* effects = dynamic_cast<const AbandonedCreateEffects*>(Effects.get());
  if (effects == nullptr) {
    return base::Error::New("repository backend cannot prune abandoned creations");
  }
  const std::string path = Root + "/" + operation_id + ".json";
  base::Result<std::string> text = readRecord(path);
  // A missing record is an error here, so a repeat after a completed prune does not report
  // success.
  if (!text) return text.error();
  CreationRecord record;
  if (base::Error err = DecodeCreationRecord(*text, record)) return err;
  if (record.operation_id != operation_id || record.realm_id != realm_id ||
      record.repo_id != repo_id) {
    return base::Error::New("abandoned repository cleanup parameters conflict");
  }
  if (record.stage == kPublished) {
    // Saved before the effect. From then on a repeated create is refused, while a repeated prune
    // passes the check below and continues.
    record.stage = std::string(kPrunePending);
    if (base::Error err = save(path, record)) return err;
  } else if (record.stage != kPrunePending) {
    return base::Error::New("repository creation is not eligible for abandoned cleanup");
  }
  // A failure keeps the record at prune_pending, and the next call runs this effect again with the
  // same ids.
  if (base::Error err = effects->PruneAbandonedCreate(ctx, repo_id, realm_id, operation_id)) {
    return err;
  }
  // The record goes last, because it is what lets an interrupted prune be resumed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + path, errno);
  }
  return durable::SyncDirectory(Root);
}

}  // namespace torvex::repoworker
