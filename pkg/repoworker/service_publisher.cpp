/*
 * Carries out repository creation, activation, deletion, owner transfer and grant withdrawal by
 * rewriting JSON records, grants and client views below ServiceWC. A changing operation runs its
 * checks first, writes the repository record or the grants, then edits the views, and collects the
 * path of what it rewrote in `targets`. Most of them then call rebuildGrantAuthority, which has to
 * come after those writes because it recomputes from the records on disk. The collected paths go
 * to Runner->Publish in one call at the end. An error after the first write returns at once and
 * leaves the earlier writes in place.
 */
#include "pkg/repoworker/service_publisher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/uuid.hpp"
#include "pkg/repositoryurl/prefix.hpp"
#include "pkg/repoworker/archive_release_audit.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "pkg/repoworker/upload_channels.hpp"

namespace torvex::repoworker {
namespace {

base::Error Incomplete() { return base::Error::New("authority publisher is incomplete"); }

// Paths below ServiceWC are built by plain concatenation, so a relative root would resolve against
// the process's current directory. The other function members are not tested here.
bool Complete(const ServicePublisher& p) {
  return base::IsAbsolute(p.ServiceWC) && base::IsAbsolute(p.DataAuthzFile) && p.Runner;
}

// Read-only for everybody: upload shelves and archives that are not
// "freezing" or "released".
bool ReadOnly(const repositoryRecord& r) {
  return r.purpose == kPurposeUploadShelf || r.archiveReadOnly();
}

// The most an owner realm's client may hold. Publish lowers it further to "r" for a client whose
// role is "ro".
std::string OwnerAccess(const repositoryRecord& r) { return ReadOnly(r) ? "r" : "rw"; }

// Every client view of the working copy that loads, in name order, with its
// path; a view that does not load is passed over. `fn` returns whether it
// changed the view, which is then stored with the next generation.
base::Result<std::vector<std::string>> EditViews(
    const std::string& wc, base::Time at,
    const std::function<base::Result<bool>(clientview::View&)>& fn) {
  // Holds only the paths of views that were stored, so callers can append it to their commit
  // targets as it is.
  std::vector<std::string> changed;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(wc + "/clients");
  if (!entries) {
    // No clients directory means no client has a view yet, which is an empty success. Any other
    // listing failure is an error.
    if (entries.error().is(base::ErrNotExist)) return changed;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    if (!e.is_dir) continue;
    const std::string path = wc + "/clients/" + e.name + "/view.json";
    base::Result<clientview::View> view = clientview::Load(path);
    if (!view) continue;
    base::Result<bool> edited = fn(*view);
    // An error from `fn` ends the whole pass, and views stored earlier in the loop stay stored.
    if (!edited) return base::Fail(edited.error());
    if (!*edited) continue;
    // The generation rises by one only for a view that `fn` changed, for example from 7 to 8. An
    // untouched view keeps its number, its time and its file.
    view->generation += 1;
    view->generated_at = at;
    base::Result<bool> stored = clientview::StoreIfNewer(path, *view);
    if (!stored) return base::Fail(stored.error());
    changed.push_back(path);
  }
  return changed;
}

// The path and the record of the repository, which must carry its schema
// and id: "canonical repository record is invalid".
base::Result<std::pair<std::string, repositoryRecord>> readCanonicalRepository(
    const std::string& wc, const std::string& repo_id) {
  base::Result<std::string> path = repositoryRecordPath(wc, repo_id);
  if (!path) return base::Fail(path.error());
  const base::Error invalid = base::Error::New("canonical repository record is invalid");
  base::Result<repositoryRecord> read = readRepositoryRecord(*path, invalid);
  if (!read) return base::Fail(read.error());
  // The path was derived from `repo_id`, so the comparison refuses a record file that sits under
  // another repository's name.
  if (read->schema != kRepositoryRecordSchema || read->repo_id != repo_id) {
    return base::Fail(invalid);
  }
  return std::pair{std::move(*path), std::move(*read)};
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The entries of `ids` that are not unique UUIDs give the scope's errors.
base::Error ValidateScopeList(const std::vector<std::string>& ids) {
  // An empty list passes, since the set starts empty and nothing is inserted.
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (!base::ParseUuid(id)) return base::Error::New("realm removal scope ID must be UUID");
    // insert() reports false in `second` when the ID is already in the set, which makes the check
    // and the bookkeeping one step.
    if (!seen.insert(id).second) {
      return base::Error::New("realm removal scope contains duplicate ID");
    }
  }
  return {};
}

}  // namespace

const base::Error ErrSpecialPurposeDeletion =
    base::Error::New("special-purpose repository requires its own deletion operation");
const base::Error ErrRepositoryHasUploadChannels = base::Error::New(
    "repository has upload channels; delete their policies before deleting the repository");

base::Error validateScope(const RealmRemovalScope& scope) {
  // The lists are visited through pointers to avoid copying them. ValidateScopeList starts a fresh
  // set for each, so an ID may stand in both OwnedRepoIDs and ForeignGrantRepoIDs but not twice in
  // one of them.
  for (const auto* list : {&scope.ClientIDs, &scope.OwnedRepoIDs, &scope.ForeignGrantRepoIDs}) {
    if (base::Error err = ValidateScopeList(*list)) return err;
  }
  return {};
}

// The operations read this once and reuse the value, so the grants and views changed by one
// operation carry the same time.
base::Time ServicePublisher::now() const { return Now ? Now() : base::Clock::SystemNow(); }

// Delete and TransferOwner call this after writing the repository record and pass on the returned
// paths for the commit.
base::Result<std::vector<std::string>> ServicePublisher::revokeRepositoryGrants(
    std::string_view repo_id, base::Time now) const {
  // Every grant names its repository by a UUID, so another id has no grants;
  // refusing it here also keeps the id from steering the listing elsewhere.
  if (!base::ParseUuid(repo_id)) return std::vector<std::string>{};
  base::Result<std::vector<std::string>> paths =
      listRecordFiles(ServiceWC + "/admin/grants/" + std::string(repo_id), true);
  if (!paths) return base::Fail(paths.error());

  std::vector<std::string> changed;
  for (const std::string& path : *paths) {
    base::Result<std::string> text = readWholeFile(path);
    if (!text) return base::Fail(text.error());
    RealmGrantRecord record;
    // Decode yields an error that tests true on failure, so the grant rules are checked only on a
    // record that decoded. The last comparison refuses a grant filed under a different
    // repository's directory.
    if (base::json::Decode(*text, record, base::json::Mode::kLenient) ||
        validateRealmGrantRecord(record) || record.repo_id != repo_id) {
      return base::Fail(ErrCanonicalRealmGrantInvalid);
    }
    // A revoked grant is neither rewritten nor reported, so its stored time stays and a second
    // pass returns an empty list.
    if (record.state == kRealmGrantStateRevoked) continue;
    if (base::Error err = atomicJSON(path, revokedRealmGrant(std::move(record), now))) {
      return base::Fail(err);
    }
    changed.push_back(path);
  }
  return changed;
}

// May be repeated with the same arguments: a stored record that agrees is kept and the views are
// brought in line with it. The record path is among the targets in every case, so a repeat still
// reaches the runner.
base::Error ServicePublisher::Publish(const base::Context& ctx, const std::string& repo_id,
                                      const std::string& realm_id,
                                      const std::string& display_name, const std::string& url,
                                      const std::string& purpose) const {
  if (!Complete(*this)) return Incomplete();
  const base::Time at = now();
  base::Result<std::string> record_path = repositoryRecordPath(ServiceWC, repo_id);
  if (!record_path) return record_path.error();
  // An empty purpose means an ordinary repository. The check stands before the first write, so an
  // unknown purpose leaves the working copy untouched.
  if (!purpose.empty() && purpose != kPurposeUploadShelf && purpose != kPurposeUploadTrash) {
    return base::Error::New("canonical repository purpose is invalid");
  }

  // This is the record of a first creation. When one is already stored, the merge below replaces
  // this draft with the stored one.
  repositoryRecord record;
  record.schema = std::string(kRepositoryRecordSchema);
  record.repo_id = repo_id;
  record.owner_realm_id = realm_id;
  record.display_name = display_name;
  record.url = url;
  record.state = std::string(kRepositoryStateInitializing);
  record.created_at = at;
  record.purpose = purpose;

  const base::Error conflicts = base::Error::New("canonical repository record conflicts");
  base::Result<repositoryRecord> read = readRepositoryRecord(*record_path, conflicts);
  // Only a record that does not exist counts as a new repository. Treating another read failure
  // the same way would overwrite a damaged record with the fresh draft.
  if (!read && !read.error().is(base::ErrNotExist)) return read.error();
  bool write = !read;
  if (read) {
    repositoryRecord& stored = *read;
    // ID, owner, name and URL must all match exactly, otherwise a second creation could take over
    // a repository that already belongs to someone.
    if (stored.repo_id != repo_id || stored.owner_realm_id != realm_id ||
        stored.display_name != display_name || stored.url != url) {
      return conflicts;
    }
    if (base::Error err = validateRepositoryArchive(ServiceWC, stored)) return err;
    // Purposes conflict only when both are set and differ. A stored shelf with an empty request
    // keeps its purpose, and a stored empty purpose takes the requested one.
    if (!stored.purpose.empty() && !purpose.empty() && stored.purpose != purpose) {
      return base::Error::New("canonical repository purpose conflicts");
    }
    // Deletion is final: the merge keeps the stored state, so going on would list a deleted
    // repository in the owner's views again.
    if (stored.state == kRepositoryStateDeleted) {
      return base::Error::New("deleted repository cannot be republished");
    }
    // The one case in which an existing record is rewritten is when it had no purpose and the
    // request names one.
    write = stored.purpose.empty() && !purpose.empty();
    if (write) stored.purpose = purpose;
    // Carries the stored state, creation time, archive policy, editing policy and parent into the
    // steps below, so the views show what is on disk and not the draft.
    record = std::move(stored);
  }
  if (write) {
    if (base::Error err = atomicJSON(*record_path, record)) return err;
  }

  // Computed after the merge, because a purpose adopted from the request can turn "rw" into "r".
  const std::string owner_access = OwnerAccess(record);
  base::Result<std::vector<std::string>> views =
      EditViews(ServiceWC, at, [&](clientview::View& view) -> base::Result<bool> {
        // Only the owner realm's clients are handled here; views of other realms pass through
        // unchanged.
        if (view.realm_id != record.owner_realm_id) return false;
        // A read-only client's view holds nothing above "r".
        const std::string access = view.client_role == "ro" ? "r" : owner_access;
        auto entry = std::find_if(view.repositories.begin(), view.repositories.end(),
                                  [&](const clientview::Repository& e) {
                                    return e.repo_id == repo_id;
                                  });
        if (entry == view.repositories.end()) {
          clientview::Repository e;
          e.repo_id = record.repo_id;
          e.display_name = record.display_name;
          e.url = record.url;
          e.access = access;
          // A new entry starts as initializing and is switched by Activate together with the
          // record.
          e.state = std::string(kRepositoryStateInitializing);
          e.owner_realm_id = record.owner_realm_id;
          e.attachment_policy = "optional";
          e.editing_policy = record.editing_policy;
          e.purpose = record.purpose;
          e.parent_repo_id = record.parent_repo_id;
          view.repositories.push_back(std::move(e));
          // Keeps the entries in repo_id order whatever the order of creation. The push and the
          // sort invalidate `entry`, so the branch returns right after them.
          std::sort(view.repositories.begin(), view.repositories.end(),
                    [](const clientview::Repository& a, const clientview::Repository& b) {
                      return a.repo_id < b.repo_id;
                    });
          return true;
        }
        // Access in an existing entry may only go down. An entry with "rw" in the view of an "ro"
        // client meets the computed "r", passes this test and is lowered below; an entry with "r"
        // where "rw" is computed is a conflict.
        if (entry->url != record.url || entry->owner_realm_id != record.owner_realm_id ||
            (entry->access != access && !(entry->access == "rw" && access == "r"))) {
          return base::Fail(base::Error::New("repository projection conflicts"));
        }
        bool changed = false;
        if (entry->parent_repo_id != record.parent_repo_id) {
          entry->parent_repo_id = record.parent_repo_id;
          changed = true;
        }
        if (entry->access != access) {
          entry->access = access;
          changed = true;
        }
        // The purpose of an entry is filled in once and not replaced: an empty one takes the
        // record's, a different one is an error. A record without purpose leaves the entry alone.
        if (!record.purpose.empty()) {
          if (!entry->purpose.empty() && entry->purpose != record.purpose) {
            return base::Fail(base::Error::New("repository projection purpose conflicts"));
          }
          if (entry->purpose.empty()) {
            entry->purpose = record.purpose;
            changed = true;
          }
        }
        return changed;
      });
  if (!views) return views.error();

  // The data authz file in its full form, grants included: an owner-only
  // file would shut every grantee out until the next rebuild.
  base::Result<std::vector<std::string>> rebuilt = rebuildGrantAuthority();
  if (!rebuilt) return rebuilt.error();

  std::vector<std::string> targets{*record_path};
  Append(targets, *views);
  Append(targets, *rebuilt);
  return Runner->Publish(ctx, targets, "torvex: create repository " + repo_id);
}

base::Error ServicePublisher::Activate(const base::Context& ctx, const std::string& repo_id,
                                       const std::string& realm_id) const {
  // DataAuthzFile is not required, because activation neither rebuilds grants nor writes the authz
  // file.
  if (!base::IsAbsolute(ServiceWC) || !Runner) return Incomplete();
  base::Result<std::pair<std::string, repositoryRecord>> read =
      readCanonicalRepository(ServiceWC, repo_id);
  if (!read) return read.error();
  // Both names refer into `read`, which therefore has to outlive the view pass below.
  const std::string* record_path = &read->first;
  repositoryRecord& record = read->second;
  if (record.owner_realm_id != realm_id) {
    return base::Error::New("authenticated realm does not own repository");
  }
  if (base::Error err = validateRepositoryArchive(ServiceWC, record)) return err;
  // An active record is accepted as well, so a repeated call can still bring views that lag behind
  // up to date.
  if (record.state != kRepositoryStateInitializing && record.state != kRepositoryStateActive) {
    return base::Errorf("repository state {} cannot be activated", base::quote(record.state));
  }

  const base::Time at = now();
  std::vector<std::string> targets;
  // The record is written and made a target only on the actual transition. For an already active
  // record, `targets` starts empty and only changed views can fill it.
  if (record.state == kRepositoryStateInitializing) {
    record.state = std::string(kRepositoryStateActive);
    if (base::Error err = atomicJSON(*record_path, record)) return err;
    targets.push_back(*record_path);
  }
  const bool read_only = ReadOnly(record);
  base::Result<std::vector<std::string>> views =
      EditViews(ServiceWC, at, [&](clientview::View& view) -> base::Result<bool> {
        if (view.realm_id != record.owner_realm_id) return false;
        bool changed = false;
        for (clientview::Repository& e : view.repositories) {
          if (e.repo_id != repo_id) continue;
          // Only an initializing entry moves to active; an entry in any other state keeps it.
          if (e.state == kRepositoryStateInitializing) {
            e.state = std::string(kRepositoryStateActive);
            changed = true;
          }
          // When one of these fields differs, the whole group is copied from the record, so an
          // outdated entry catches up in one step. When all agree, the view is not stored again on
          // their account.
          if (e.display_name != record.display_name || e.url != record.url ||
              e.owner_realm_id != record.owner_realm_id ||
              e.editing_policy != record.editing_policy || e.purpose != record.purpose ||
              e.parent_repo_id != record.parent_repo_id) {
            e.display_name = record.display_name;
            e.url = record.url;
            e.owner_realm_id = record.owner_realm_id;
            e.editing_policy = record.editing_policy;
            e.purpose = record.purpose;
            e.parent_repo_id = record.parent_repo_id;
            changed = true;
          }
          // Activation lowers access but does not raise it. On an upload shelf "rw" becomes "r",
          // while an "r" entry of a writable repository stays, since it may belong to a client
          // with the "ro" role.
          if (read_only && e.access != "r") {
            e.access = "r";
            changed = true;
          }
        }
        return changed;
      });
  if (!views) return views.error();
  Append(targets, *views);
  // A second activation with nothing left to change succeeds here without a commit.
  if (targets.empty()) return {};
  return Runner->Publish(ctx, targets, "torvex: activate repository " + repo_id);
}

// A record that is already deleted passes, which lets Delete and PruneAbandoned be repeated after
// an interruption. The caller decides which states it accepts.
base::Result<std::pair<std::string, repositoryRecord>> ServicePublisher::authorizeDelete(
    const std::string& repo_id, const std::string& realm_id) const {
  // Checked before the ownership comparison, so an empty realm ID cannot match a record whose
  // owner is empty.
  if (!base::ParseUuid(realm_id)) {
    return base::Fail(base::Error::New("repository deletion realm ID is invalid"));
  }
  base::Result<std::string> path = repositoryRecordPath(ServiceWC, repo_id);
  if (!path) return base::Fail(path.error());
  const base::Error invalid = base::Error::New("canonical repository record is invalid");
  base::Result<repositoryRecord> read = readRepositoryRecord(*path, invalid);
  if (!read) return base::Fail(read.error());
  repositoryRecord& record = *read;
  if (record.schema != kRepositoryRecordSchema || record.repo_id != repo_id) {
    return base::Fail(invalid);
  }
  if (record.owner_realm_id != realm_id) {
    return base::Fail(base::Error::New("authenticated realm does not own repository"));
  }
  if (base::Error err = validateRepositoryArchive(ServiceWC, record)) return base::Fail(err);
  // An archived repository may go; one on its way into or out of the
  // archive may not.
  if (record.archive_policy && record.archive_policy->state != kArchiveStateReleased &&
      record.archive_policy->state != kArchiveStateArchived) {
    return base::Fail(ErrArchiveReadOnly);
  }
  return std::pair{std::move(*path), std::move(record)};
}

// Lets a caller learn of a refusal before it starts other work. Delete runs the same check again,
// so a record that changed in between is still caught.
base::Error ServicePublisher::AuthorizeDelete(const base::Context&, const std::string& repo_id,
                                              const std::string& realm_id) const {
  if (!Complete(*this)) return Incomplete();
  base::Result<std::pair<std::string, repositoryRecord>> checked =
      authorizeDelete(repo_id, realm_id);
  return checked ? base::Error() : checked.error();
}

// Adds two conditions to the shared check: the repository has no special purpose, and no live
// upload channel points at it. Delete tests neither, so they hold only where this is called first.
base::Error ServicePublisher::AuthorizeGenericDelete(const base::Context&,
                                                     const std::string& repo_id,
                                                     const std::string& realm_id) const {
  if (!Complete(*this)) return Incomplete();
  // An empty root means there are no channel records to consult, but a relative one is refused
  // instead of being resolved against the current directory.
  if (!PublicShareStateRoot.empty() && !base::IsAbsolute(PublicShareStateRoot)) {
    return base::Error::New("upload channel state root is invalid");
  }
  base::Result<std::pair<std::string, repositoryRecord>> checked =
      authorizeDelete(repo_id, realm_id);
  if (!checked) return checked.error();
  const repositoryRecord& record = checked->second;
  // Tested before the state, so a deleted repository with a purpose still yields this error and
  // not success.
  if (!record.purpose.empty()) return ErrSpecialPurposeDeletion;
  if (record.state == kRepositoryStateDeleted || PublicShareStateRoot.empty()) return {};
  auto channels = readUploadChannels(
      PublicShareStateRoot,
      base::Error::New("upload channel record is invalid during repository deletion"));
  // Channel records that cannot be read refuse the deletion, because a channel that depends on the
  // repository could be among them.
  if (!channels) return channels.error();
  for (const publicshares::channel::UploadRecord& c : *channels) {
    // All four conditions must hold to block. A channel of another realm, one without a manifest,
    // one for another repository or one already deleted does not stand in the way.
    if (c.OwnerRealm == realm_id && c.Manifest && c.Manifest->AuthorityRepoID == repo_id &&
        c.State != "deleted") {
      return ErrRepositoryHasUploadChannels;
    }
  }
  return {};
}

base::Error ServicePublisher::Delete(const base::Context& ctx, const std::string& repo_id,
                                     const std::string& realm_id) const {
  if (!Complete(*this)) return Incomplete();
  base::Result<std::pair<std::string, repositoryRecord>> checked =
      authorizeDelete(repo_id, realm_id);
  if (!checked) return checked.error();
  // The bindings refer into `checked`, so changing `record` alters the loaded record that is
  // written back.
  auto& [record_path, record] = *checked;
  const base::Time at = now();
  // A deleted record is not written again, but the steps below still run, so a repeated call
  // finishes a deletion that stopped halfway.
  if (record.state != kRepositoryStateDeleted) {
    record.state = std::string(kRepositoryStateDeleted);
    if (base::Error err = atomicJSON(record_path, record)) return err;
  }
  // The record path goes in even when the record was not rewritten, so a repeated deletion still
  // commits it.
  std::vector<std::string> targets{record_path};
  base::Result<std::vector<std::string>> grants = revokeRepositoryGrants(repo_id, at);
  if (!grants) return grants.error();
  Append(targets, *grants);
  // There is no realm test here, unlike in Publish and Activate: a grantee's view has to lose the
  // repository just as the owner's does.
  base::Result<std::vector<std::string>> views =
      EditViews(ServiceWC, at, [&](clientview::View& view) -> base::Result<bool> {
        const std::size_t before = view.repositories.size();
        std::erase_if(view.repositories,
                      [&](const clientview::Repository& e) { return e.repo_id == repo_id; });
        // Runs after the erase so that it sees the shortened list. Its result counts on its own,
        // so a view that no longer lists the repository but still drops a release is stored too.
        const bool dropped = clientview::DropUnlistedLockReleases(view);
        return view.repositories.size() != before || dropped;
      });
  if (!views) return views.error();
  Append(targets, *views);
  // Has to follow the record and grant writes, since the rebuild takes both from disk.
  base::Result<std::vector<std::string>> rebuilt = rebuildGrantAuthority();
  if (!rebuilt) return rebuilt.error();
  Append(targets, *rebuilt);
  return Runner->Publish(ctx, targets, "torvex: delete repository " + repo_id);
}

base::Result<RealmRemovalScope> ServicePublisher::SnapshotRealmScope(
    const std::string& realm_id) const {
  // Only the working copy path is needed, as this operation reads and neither writes nor commits.
  if (!base::IsAbsolute(ServiceWC)) {
    return base::Fail(base::Error::New("authority service working copy is incomplete"));
  }
  if (!base::ParseUuid(realm_id)) {
    return base::Fail(base::Error::New("realm snapshot realm_id must be UUID"));
  }
  base::Result<std::vector<repositoryRecord>> records = readRepositoryRecords(ServiceWC, false);
  if (!records) return base::Fail(records.error());
  // The sets sort the IDs and merge repeats: two active grants on one repository give one entry.
  // The lists therefore come out in the same order for the same records.
  std::set<std::string> owned;
  for (const repositoryRecord& record : *records) {
    if (record.owner_realm_id == realm_id && record.state != kRepositoryStateDeleted) {
      owned.insert(record.repo_id);
    }
  }
  std::set<std::string> foreign;
  base::Result<std::vector<RealmGrantRecord>> grants = readRealmGrantRecords(ServiceWC);
  if (!grants) return base::Fail(grants.error());
  for (const RealmGrantRecord& g : *grants) {
    // Only active grants count. A realm that owns A, owned B before its deletion and holds an
    // active grant on C gets A as owned and C as foreign.
    if (g.state == kRealmGrantStateActive && g.recipient_realm_id == realm_id) {
      foreign.insert(g.repo_id);
    }
  }
  RealmRemovalScope scope;
  scope.OwnedRepoIDs.assign(owned.begin(), owned.end());
  scope.ForeignGrantRepoIDs.assign(foreign.begin(), foreign.end());
  // The IDs come out of stored files, so they are checked once more before a caller acts on them.
  // Duplicates are already ruled out by the sets.
  if (base::Error err = validateScope(scope)) return base::Fail(err);
  return scope;
}

base::Error ServicePublisher::WithdrawRealmGrants(const base::Context& ctx,
                                                  const std::string& realm_id,
                                                  const std::vector<std::string>& repo_ids) const {
  if (!Complete(*this)) return Incomplete();
  if (!base::ParseUuid(realm_id)) {
    return base::Error::New("realm grant withdrawal realm_id must be UUID");
  }
  // The whole list is checked before the first write, so one malformed ID leaves the grants
  // untouched. An ID listed twice is handled once.
  std::set<std::string> distinct;
  for (const std::string& id : repo_ids) {
    if (!base::ParseUuid(id)) return base::Error::New("realm grant withdrawal repo_id must be UUID");
    distinct.insert(id);
  }
  const base::Time at = now();
  std::vector<std::string> targets;
  for (const std::string& id : distinct) {
    base::Result<std::string> path = realmGrantPath(ServiceWC, id, realm_id);
    if (!path) return path.error();
    base::Result<std::string> text = readWholeFile(*path);
    // A listed repository for which the realm has no grant file ends the operation with an error;
    // it is not skipped.
    if (!text) return text.error();
    RealmGrantRecord grant;
    if (base::json::Decode(*text, grant, base::json::Mode::kLenient) ||
        validateRealmGrantRecord(grant) || grant.recipient_realm_id != realm_id) {
      return ErrCanonicalRealmGrantInvalid;
    }
    if (grant.state == kRealmGrantStateRevoked) continue;
    if (base::Error err = atomicJSON(*path, revokedRealmGrant(std::move(grant), at))) return err;
    targets.push_back(*path);
  }
  // Runs even when every listed grant was already revoked, so a repeated call can complete a
  // rebuild that an earlier one did not reach.
  base::Result<std::vector<std::string>> rebuilt = rebuildGrantAuthority();
  if (!rebuilt) return rebuilt.error();
  Append(targets, *rebuilt);
  if (targets.empty()) return {};
  return Runner->Publish(ctx, targets, "torvex: withdraw realm grants " + realm_id);
}

base::Result<repositoryRecord> ServicePublisher::loadActiveRepository(
    const std::string& repo_id) const {
  base::Result<std::string> path = repositoryRecordPath(ServiceWC, repo_id);
  if (!path) return base::Fail(path.error());
  const base::Error invalid = base::Error::New("canonical active repository is invalid");
  base::Result<repositoryRecord> record = readRepositoryRecord(*path, invalid);
  if (!record) return base::Fail(record.error());
  // Initializing and deleted records are refused with the same error as a wrong schema or ID, so a
  // caller cannot tell these cases apart.
  if (record->schema != kRepositoryRecordSchema || record->repo_id != repo_id ||
      record->state != kRepositoryStateActive) {
    return base::Fail(invalid);
  }
  if (base::Error err = validateRepositoryArchive(ServiceWC, *record)) return base::Fail(err);
  return record;
}

base::Error ServicePublisher::TransferOwner(const base::Context& ctx, const std::string& repo_id,
                                            const std::string& new_realm_id) const {
  if (!Complete(*this)) return Incomplete();
  base::Result<std::pair<std::string, repositoryRecord>> read =
      readCanonicalRepository(ServiceWC, repo_id);
  if (!read) return read.error();
  const std::string* record_path = &read->first;
  repositoryRecord& record = read->second;
  if (base::Error err = validateRepositoryArchive(ServiceWC, record)) return err;
  // Stricter than deletion, which also lets an archived repository through. Here only a record
  // without an archive policy or with a released one may move.
  if (record.archive_policy && record.archive_policy->state != kArchiveStateReleased) {
    return ErrArchiveReadOnly;
  }
  if (record.state == kRepositoryStateDeleted) {
    return base::Error::New("deleted repository cannot be transferred");
  }
  // Any other text would orphan the repository: its grants revoked and no
  // view listing it.
  if (!base::IsCanonicalUuid(new_realm_id)) {
    return base::Error::New("repository transfer target is not an active realm");
  }
  base::Result<realmRecord> realm =
      readRealmRecord(ServiceWC + "/admin/realms/" + new_realm_id + ".json");
  // An unreadable realm record, one naming another realm and one that is not active all give the
  // same error as a malformed ID.
  if (!realm || realm->realm_id != new_realm_id || realm->state != "active") {
    return base::Error::New("repository transfer target is not an active realm");
  }
  // Comes after the target checks, so even the current owner has to be an active realm for this to
  // succeed. Nothing is written or committed.
  if (record.owner_realm_id == new_realm_id) return {};

  const base::Time at = now();
  // Copied before the record is overwritten, because the view pass needs it to recognise the
  // previous owner's clients.
  const std::string old_realm_id = record.owner_realm_id;
  record.owner_realm_id = new_realm_id;
  if (base::Error err = atomicJSON(*record_path, record)) return err;
  std::vector<std::string> targets{*record_path};
  // Revokes the new owner's own grant along with the others, since it now holds the repository by
  // ownership.
  base::Result<std::vector<std::string>> grants = revokeRepositoryGrants(repo_id, at);
  if (!grants) return grants.error();
  Append(targets, *grants);

  // The purpose alone decides. The archive check above let through only repositories without a
  // policy or with a released one, and neither is read-only on that account.
  const std::string owner_access = record.purpose == kPurposeUploadShelf ? "r" : "rw";
  base::Result<std::vector<std::string>> views =
      EditViews(ServiceWC, at, [&](clientview::View& view) -> base::Result<bool> {
        auto entry =
            std::find_if(view.repositories.begin(), view.repositories.end(),
                         [&](const clientview::Repository& e) { return e.repo_id == repo_id; });
        if (view.realm_id == new_realm_id) {
          // A read-only client's view holds nothing above "r".
          const std::string access = view.client_role == "ro" ? "r" : owner_access;
          // The new owner may already list the repository through a grant. That entry is kept and
          // raised to owner access, for example from "r" to "rw" for a client without the "ro"
          // role.
          if (entry != view.repositories.end()) {
            entry->owner_realm_id = new_realm_id;
            entry->access = access;
            return true;
          }
          clientview::Repository e;
          e.repo_id = record.repo_id;
          e.display_name = record.display_name;
          e.url = record.url;
          e.access = access;
          // Takes the record's state, unlike Publish, because a repository being transferred may
          // already be active.
          e.state = record.state;
          e.owner_realm_id = new_realm_id;
          e.editing_policy = record.editing_policy;
          e.purpose = record.purpose;
          e.parent_repo_id = record.parent_repo_id;
          e.attachment_policy = "optional";
          view.repositories.push_back(std::move(e));
          std::sort(view.repositories.begin(), view.repositories.end(),
                    [](const clientview::Repository& a, const clientview::Repository& b) {
                      return a.repo_id < b.repo_id;
                    });
          return true;
        }
        // Views of realms that are neither the old nor the new owner are left for the rebuild
        // below, which works from the grants just revoked.
        if (view.realm_id != old_realm_id || entry == view.repositories.end()) return false;
        view.repositories.erase(entry);
        clientview::DropUnlistedLockReleases(view);
        return true;
      });
  if (!views) return views.error();
  Append(targets, *views);
  base::Result<std::vector<std::string>> rebuilt = rebuildGrantAuthority();
  if (!rebuilt) return rebuilt.error();
  Append(targets, *rebuilt);
  return Runner->Publish(ctx, targets, "torvex: transfer repository " + repo_id + " owner");
}

// Decodes the file itself instead of using readCanonicalRepository, which would refuse the very
// records this completes, those lacking a schema or ID. It makes no commit; the returned path lets
// the caller do so.
base::Result<std::pair<std::string, std::vector<std::string>>>
ServicePublisher::CompleteCanonicalRecord(const std::string& repo_id,
                                          const std::string& url_prefix) const {
  base::Result<std::string> record_path = repositoryRecordPath(ServiceWC, repo_id);
  if (!record_path) return base::Fail(record_path.error());
  base::Result<std::string> text = readWholeFile(*record_path);
  if (!text) return base::Fail(text.error());
  repositoryRecord record;
  if (base::Error err = base::json::Decode(*text, record, base::json::Mode::kLenient)) {
    return base::Fail(base::Wrapf(err, "canonical repository record is unreadable: {}"));
  }
  // An empty member can be filled in, but a different value means the file describes something
  // else and is refused. The same holds for the schema below.
  if (!record.repo_id.empty() && record.repo_id != repo_id) {
    return base::Fail(base::Error::New("canonical repository record carries a different repo_id"));
  }
  if (!record.schema.empty() && record.schema != kRepositoryRecordSchema) {
    return base::Fail(base::Errorf("canonical repository record has unsupported schema {}",
                                   base::quote(record.schema)));
  }
  // The name and the owner cannot be computed from the ID or the file, so their absence stops the
  // repair before the record is changed.
  if (record.display_name.empty()) {
    return base::Fail(base::Error::New(
        "canonical repository record has no display_name; it cannot be derived and must be "
        "restored first"));
  }
  if (record.owner_realm_id.empty()) {
    return base::Fail(base::Error::New(
        "canonical repository record has no owner_realm_id; use repo transfer-owner to "
        "establish ownership first"));
  }
  std::vector<std::string> healed;
  if (record.schema.empty()) {
    record.schema = std::string(kRepositoryRecordSchema);
    healed.push_back("schema");
  }
  if (record.repo_id.empty()) {
    record.repo_id = repo_id;
    healed.push_back("repo_id");
  }
  if (record.url.empty()) {
    // The prefix is used only when the URL is empty, so an unsuitable prefix goes unnoticed for a
    // record that has one.
    base::Result<std::string> url = repositoryurl::Build(url_prefix, repo_id);
    if (!url) return base::Fail(base::Wrapf(url.error(), "derive repository url: {}"));
    record.url = *url;
    healed.push_back("url");
  }
  // The file's modification time stands in for the creation time. It has to be read before
  // atomicJSON below, because the rewrite would give the file a new time.
  if (record.created_at.is_zero()) {
    struct stat st {};
    if (::stat(record_path->c_str(), &st) != 0) {
      return base::Fail(base::SystemError("stat " + *record_path, errno));
    }
    record.created_at = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    healed.push_back("created_at");
  }
  // One write covers all healed members, so an error in deriving any of them leaves the file as it
  // was. A record lacking schema and url returns "schema" and "url".
  if (!healed.empty()) {
    if (base::Error err = atomicJSON(*record_path, record)) return base::Fail(err);
  }
  return std::pair{*record_path, healed};
}

base::Error ServicePublisher::PruneAbandoned(const base::Context& ctx, const std::string& repo_id,
                                             const std::string& realm_id) const {
  base::Result<std::pair<std::string, repositoryRecord>> checked =
      authorizeDelete(repo_id, realm_id);
  if (!checked) return checked.error();
  const std::string& state = checked->second.state;
  // An active repository is refused, which keeps this from removing one in use. A deleted one is
  // accepted, so a prune that stopped after writing the record can be run again.
  if (state != kRepositoryStateInitializing && state != kRepositoryStateDeleted) {
    return base::Errorf("repository state {} is not an abandoned initial creation",
                        base::quote(state));
  }
  // Delete repeats the authorization and loads the record anew; the copy read here served only the
  // state test.
  return Delete(ctx, repo_id, realm_id);
}

}  // namespace torvex::repoworker
