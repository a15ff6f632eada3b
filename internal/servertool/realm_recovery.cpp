/*
 * Settles what can still be recovered from a realm removal: one manifest per operation lists the
 * archives of the deleted repositories, and the request's recovery key is bound to it. Prepare
 * builds a manifest only when none is stored, so a repeat works from the first one. Archives are
 * looked up under the ids from realmRemovalDeletionID, so the repositories have to be deleted
 * under those ids beforehand.
 */
#include "internal/servertool/realm_recovery.hpp"

#include <optional>
#include <vector>

namespace torvex::servertool {

namespace rw = repoworker;

const base::Error ErrRealmRemovalConfirmationMissing =
    base::Error::New("realm removal confirmation time is missing");
const base::Error ErrRecoveryManifestOtherRealm =
    base::Error::New("recovery manifest belongs to another realm");

base::Error realmRecoveryPublisher::Prepare(const rw::RealmRemovalRecord& record) const {
  if (!record.confirmed_at || record.confirmed_at->is_zero()) {
    return ErrRealmRemovalConfirmationMissing;
  }
  const base::Time now = Now ? Now() : base::Clock::SystemNow();
  // A key whose download window has closed could never be used: it is bound
  // only while the window is open. A removal begun by policy carries no key;
  // its manifest alone lets the operator recover the archives.
  auto bind = [&](const rw::RecoveryManifest& m) -> base::Error {
    // The window excludes its end: at now == download_until no key is bound.
    if (m.archives.empty() || now >= m.download_until) return {};
    if (record.request.recovery_public_key.empty()) return {};
    base::Result<rw::RecoveryKeyRecord> key = Keys.Bind(record.request.recovery_public_key, m);
    return key ? base::Error() : key.error();
  };

  base::Result<rw::RecoveryManifest> stored = Manifests.Load(record.operation_id);
  if (stored) {
    if (stored->realm_id != record.realm_id) return ErrRecoveryManifestOtherRealm;
    return bind(*stored);
  }
  // Only a missing manifest leads to a new one; any other load error is returned, so a manifest
  // that cannot be read is not replaced.
  if (!stored.error().is(base::ErrNotExist)) return stored.error();

  const base::Duration grace = Grace >= base::Duration(1) ? Grace : kDefaultRealmRecoveryGrace;
  const base::Time confirmed = *record.confirmed_at;
  std::vector<rw::RecoveryArchive> archives;
  base::Time deadline = confirmed;
  for (const std::string& repo_id : record.scope.OwnedRepoIDs) {
    if (!Archives) return base::Error::New("deletion archive lookup is unavailable");
    const std::string deletion = realmRemovalDeletionID(record.operation_id, repo_id);
    // The promoted time is checked for errors but not used; the deadline comes from the archive
    // record read next.
    base::Result<std::optional<base::Time>> promoted =
        Archives->Promote(ArchiveRoot, repo_id, deletion, grace);
    if (!promoted) return promoted.error();
    base::Result<std::optional<rw::DeletionArchive>> found =
        Archives->Archive(ArchiveRoot, repo_id, deletion);
    if (!found) return found.error();
    if (!*found) continue;
    // One deadline covers every archive, so the earliest wins: windows ending at 900 and 500 give
    // 500. The empty() test lets the first archive replace the confirmation time, which would
    // otherwise count as the earliest.
    if (archives.empty() || (*found)->DownloadUntil < deadline) deadline = (*found)->DownloadUntil;
    archives.push_back((*found)->Archive);
  }

  rw::RecoveryManifest m;
  m.schema = std::string(rw::kRecoveryManifestSchema);
  m.operation_id = record.operation_id;
  m.realm_id = record.realm_id;
  m.archives = rw::SortedRecoveryArchives(archives);
  m.download_until = deadline;
  m.admin_grace_until = deadline.add(grace);
  m.created_at = confirmed;
  // Saved before the key is bound, so after a failed binding a retry finds this manifest and only
  // binds.
  if (base::Error err = Manifests.Save(m)) return err;
  return bind(m);
}

}  // namespace torvex::servertool
