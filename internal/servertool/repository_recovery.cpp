/*
 * Turns a deletion receipt into a stored recovery manifest and binds the caller's public key to
 * it. A repeated call finds the stored manifest, checks it against the request and returns it
 * instead of building another. The manifest is saved before the key is bound, so after a failed
 * bind the call can be repeated.
 */
#include "internal/servertool/repository_recovery.hpp"

namespace torvex::servertool {

base::Result<repoworker::RecoveryManifest> repositoryRecoveryPublisher::Prepare(
    const base::Context& ctx, const repoworker::Session& session, std::string_view operation_id,
    std::string_view repo_id, std::string_view recovery_public_key) const {
  if (!Backend) return base::Fail(base::Error::New("repository recovery backend is unavailable"));
  base::Result<repoworker::DeletionReceipt> receipt =
      Backend->Receipt(ctx, operation_id, session.RealmID, repo_id);
  if (!receipt) return base::Fail(receipt.error());
  const base::Time now = Now ? Now() : base::Clock::SystemNow();

  // A key whose download window has closed could never be used and would
  // make the key store refuse it: it is bound only while the window is open.
  auto bind = [&](const repoworker::RecoveryManifest& m) -> base::Error {
    if (m.archives.empty() || now >= m.download_until) return {};
    base::Result<repoworker::RecoveryKeyRecord> key = Keys.Bind(recovery_public_key, m);
    return key ? base::Error() : key.error();
  };

  base::Result<repoworker::RecoveryManifest> stored = Manifests.Load(operation_id);
  if (stored) {
    // An empty archive list is valid, since a manifest is also saved when no archive was found.
    // Otherwise the single entry must be for this repository.
    if (stored->realm_id != session.RealmID || stored->archives.size() > 1 ||
        (stored->archives.size() == 1 && stored->archives[0].repo_id != repo_id)) {
      return base::Fail(base::Error::New("repository recovery manifest conflicts with deletion receipt"));
    }
    if (base::Error err = bind(*stored)) return base::Fail(err);
    return stored;
  }
  // Only an absent manifest leads to a new one; after any other load error the stored one is left
  // alone.
  if (!stored.error().is(base::ErrNotExist)) return base::Fail(stored.error());

  base::Result<std::optional<repoworker::DeletionArchive>> archive =
      Backend->Archive(ArchiveRoot, repo_id, operation_id);
  if (!archive) return base::Fail(archive.error());
  // Without an archive, the receipt's retention supplies the limit.
  const base::Time limit = *archive ? (*archive)->DownloadUntil : receipt->RetainUntil;
  repoworker::RecoveryManifest m;
  m.schema = std::string(repoworker::kRecoveryManifestSchema);
  m.operation_id = std::string(operation_id);
  m.realm_id = session.RealmID;
  if (*archive) m.archives.push_back((*archive)->Archive);
  m.download_until = limit;
  m.admin_grace_until = limit;
  // Keeps the creation time from passing the limit: with `now` at 250 and a limit of 200, 200 is
  // stored.
  m.created_at = now > limit ? limit : now;
  if (base::Error err = Manifests.Save(m)) return base::Fail(err);
  if (base::Error err = bind(m)) return base::Fail(err);
  return m;
}

}  // namespace torvex::servertool
