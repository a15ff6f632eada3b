// The service publisher: the paths and function values through which the
// repository, grant and policy operations of the service authority reach
// the service working copy. Callers build it as a literal and fill what
// their operations use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/realmbranding/branding.hpp"
#include "pkg/repoworker/grant_rebuild.hpp"
#include "pkg/repoworker/lock_release_record.hpp"
#include "pkg/repoworker/realm_grants.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "pkg/repoworker/svn_publish.hpp"

namespace torvex::repoworker {

class ClientViewCache;

// "special-purpose repository requires its own deletion operation"
extern const base::Error ErrSpecialPurposeDeletion;
// "repository has upload channels; delete their policies before deleting
// the repository"
extern const base::Error ErrRepositoryHasUploadChannels;

// What a realm removal starts from: the realm's clients, the repositories it
// owns and the other realms' repositories it has grants on.
struct RealmRemovalScope {
  std::vector<std::string> ClientIDs;
  std::vector<std::string> OwnedRepoIDs;
  std::vector<std::string> ForeignGrantRepoIDs;

  // Stored under the member names themselves; a list may be null.
  static auto json_members() {
    using base::json::Member;
    using S = RealmRemovalScope;
    return std::tuple{Member("ClientIDs", &S::ClientIDs), Member("OwnedRepoIDs", &S::OwnedRepoIDs),
                      Member("ForeignGrantRepoIDs", &S::ForeignGrantRepoIDs)};
  }
  friend bool operator==(const RealmRemovalScope&, const RealmRemovalScope&) = default;
};

// Each list on its own: UUIDs only, none twice.
base::Error validateScope(const RealmRemovalScope& scope);

// A data repository's head as its head reader reports it.
struct RepositoryRevision {
  std::int64_t Number = 0;      // youngest revision
  std::string UUID;             // repository UUID as svn info reports it
  std::string HistoryIdentity;  // 64 lower-case hex digits; empty when not FSFS

  friend bool operator==(const RepositoryRevision&, const RepositoryRevision&) = default;
};

struct ServicePublisher {
  std::string ServiceWC;             // absolute path of the service working copy
  std::string DataAuthzFile;         // absolute path of the data repositories' authz file
  std::string PublicShareStateRoot;  // absolute, or empty
  std::function<base::Result<RepositoryRevision>(const base::Context&, const std::string& repo_id)>
      RepositoryHead;
  std::shared_ptr<const PublishRunner> Runner;
  std::function<base::Time()> Now;  // empty: the system clock
  std::function<base::Error(const std::string& repo_id)> EnsureLockGuards;
  std::function<base::Error(const base::Context&, const std::string& realm_id,
                            const std::function<base::Error()>& step)>
      WithRealmSessionsStopped;

  // The publisher's clock: Now when set, else the system clock.
  [[nodiscard]] base::Time now() const;

  // Rewrites every not yet revoked grant of the repository in its revoked
  // form (updated_at = `now`), in name order, and returns the changed paths;
  // no rebuild, no commit. A repository without grants gives an empty list;
  // a grant file that does not decode, breaks the grant rules or names
  // another repository ends the pass with ErrCanonicalRealmGrantInvalid,
  // leaving the files already rewritten.
  [[nodiscard]] base::Result<std::vector<std::string>> revokeRepositoryGrants(
      std::string_view repo_id, base::Time now) const;

  // Repository operations. Each edits plain files of the working copy and
  // ends with one commit; the caller holds the service working copy lock and
  // the reconciliation undoes what a failed operation left behind.

  // Creation: the record ("initializing"), the owner realm's views, the
  // data authz file in its full form, one commit.
  base::Error Publish(const base::Context& ctx, const std::string& repo_id,
                      const std::string& realm_id, const std::string& display_name,
                      const std::string& url, const std::string& purpose) const;
  // After the initial commit: record and owner realm entries become active;
  // no commit when nothing changed.
  base::Error Activate(const base::Context& ctx, const std::string& repo_id,
                       const std::string& realm_id) const;
  // Marks the record deleted, revokes its grants, drops it from every view,
  // rebuilds, and always commits.
  base::Error Delete(const base::Context& ctx, const std::string& repo_id,
                     const std::string& realm_id) const;
  // The deletion checks, without writes.
  base::Error AuthorizeDelete(const base::Context& ctx, const std::string& repo_id,
                              const std::string& realm_id) const;
  base::Error AuthorizeGenericDelete(const base::Context& ctx, const std::string& repo_id,
                                     const std::string& realm_id) const;
  // The realm's owned and granted repositories; ClientIDs stays empty.
  [[nodiscard]] base::Result<RealmRemovalScope> SnapshotRealmScope(
      const std::string& realm_id) const;
  // Revokes the realm's grants on the listed repositories and rebuilds; no
  // commit when nothing changed.
  base::Error WithdrawRealmGrants(const base::Context& ctx, const std::string& realm_id,
                                  const std::vector<std::string>& repo_ids) const;

  // Realm grants (realm_grants.cpp). The caller holds the service working
  // copy lock; reductions and revocations run inside the session barrier.
  [[nodiscard]] base::Result<RealmGrantRecord> Grant(const base::Context& ctx,
                                                     const std::string& owner_realm_id,
                                                     const std::string& recipient_realm_id,
                                                     const std::string& repo_id,
                                                     const std::string& access) const;
  [[nodiscard]] base::Result<RealmGrantRecord> RevokeGrant(const base::Context& ctx,
                                                           const std::string& owner_realm_id,
                                                           const std::string& recipient_realm_id,
                                                           const std::string& repo_id) const;
  [[nodiscard]] base::Result<std::vector<RealmGrantRecipient>> ListGrantRecipients(
      const base::Context& ctx, const std::string& requester_realm_id,
      const std::string& repo_id) const;

  // Realm settings and editing policy (realm_settings.cpp).
  [[nodiscard]] base::Result<std::string> SetRealmDirectoryVisibility(
      const base::Context& ctx, const std::string& realm_id, const std::string& visibility) const;
  [[nodiscard]] base::Result<realmbranding::Branding> RealmPublicBranding(
      const base::Context& ctx, const std::string& realm_id) const;
  [[nodiscard]] base::Result<realmbranding::Branding> SetRealmPublicBranding(
      const base::Context& ctx, const std::string& realm_id,
      const realmbranding::Branding& requested) const;
  [[nodiscard]] base::Result<std::string> SetRepositoryEditingPolicy(
      const base::Context& ctx, const std::string& realm_id, const std::string& repo_id,
      const std::string& policy) const;
  // The alias of an active realm: "active realm alias is unavailable" for a
  // record that does not read, is not active or has a blank alias.
  [[nodiscard]] base::Result<std::string> ActiveRealmAlias(const std::string& realm_id) const;
  // RealmPublicBranding under a context that never ends.
  [[nodiscard]] base::Result<realmbranding::Branding> ActiveRealmBranding(
      const std::string& realm_id) const;
  // None only when the repository is active and the realm owns it.
  [[nodiscard]] base::Error OwnsActiveRepository(const std::string& realm_id,
                                                 const std::string& repo_id) const;

  // The canonical record of an active repository, its archive policy valid.
  [[nodiscard]] base::Result<repositoryRecord> loadActiveRepository(
      const std::string& repo_id) const;

  // The canonical grant rebuild: recomputes views and the data authz file
  // from the records and writes only what changed; the changed paths in the
  // order records, views, authz file. No commit.
  [[nodiscard]] base::Result<std::vector<std::string>> rebuildGrantAuthority() const;
  // The rebuild, committed when it changed anything inside the working copy.
  base::Error RebuildGrantAuthority(const base::Context& ctx) const;
  [[nodiscard]] base::Result<GrantModel> loadGrantModel() const;
  // ServiceWC and DataAuthzFile absolute and a runner.
  [[nodiscard]] base::Error validateGrantPublisher() const;
  // Upload shelves take their parent (and "active" once channel and parent
  // are) from the upload channel records; nothing without a state root.
  [[nodiscard]] base::Error projectShelfParents(GrantRepositories& repositories) const;

  // Lock release projection (lock_release_projection.cpp): the request's
  // entry in its requester's and its holder's views, and in no other.
  // PublishLockRelease refuses when either participant's view is missing.
  base::Error PublishLockRelease(const base::Context& ctx, const LockReleaseRecord& record) const;
  // With `remove`, every view loses the entry; with `allow_missing`, the
  // participants present are projected. One commit of every view changed,
  // none when no view changed. Views are read through `cache` when given.
  base::Error publishLockRelease(const base::Context& ctx, bool remove, bool allow_missing,
                                 const LockReleaseRecord& record,
                                 ClientViewCache* cache = nullptr) const;

  // Operator repairs (the administration program), each under the service
  // working copy lock.

  // Moves the repository to `new_realm_id`, which must name an active
  // realm: the record's owner, the grants revoked, the old owner's views
  // without it, the new owner's with it; one commit. The current owner is
  // no change.
  base::Error TransferOwner(const base::Context& ctx, const std::string& repo_id,
                            const std::string& new_realm_id) const;
  // Fills the members a half-written record lacks and can be derived
  // (schema, repo_id, url, created_at); the record path and the names of
  // the members healed, in that order. Nothing is written when none was.
  [[nodiscard]] base::Result<std::pair<std::string, std::vector<std::string>>>
  CompleteCanonicalRecord(const std::string& repo_id, const std::string& url_prefix) const;
  // Withdraws a repository whose creation never finished (state
  // "initializing" or "deleted") as Delete does.
  base::Error PruneAbandoned(const base::Context& ctx, const std::string& repo_id,
                             const std::string& realm_id) const;

  // The shared deletion check: the record path and the record.
  [[nodiscard]] base::Result<std::pair<std::string, repositoryRecord>> authorizeDelete(
      const std::string& repo_id, const std::string& realm_id) const;
};

}  // namespace torvex::repoworker
