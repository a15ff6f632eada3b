/*
 * Creates, changes and revokes the grants that open one realm's repository to another, and lists
 * the realms it can be shared with. Grant and RevokeGrant first check ownership and the stored
 * record, then hand the new record to publish_grant, which writes it, rebuilds the authority
 * derived from it and publishes all changed paths together. Revocations, and "r" requests that
 * meet an existing record, run that step behind the barrier that stops the recipient's sessions.
 * Listing only reads: it joins the realm records with one repository's grants.
 */
#include "pkg/repoworker/realm_grants.hpp"

#include <algorithm>
#include <map>

#include "base/uuid.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/service_publisher.hpp"

namespace torvex::repoworker {
namespace {

// The listing also answers with this when the repository can't be loaded, so a missing repository
// and a foreign one look alike there.
const base::Error ErrNotOwner = base::Error::New("authenticated realm does not own repository");

base::Error fail(std::string_view text) { return base::Error::New(std::string(text)); }

// The repository's head as the new ownership boundary of an "rw" grant.
base::Error take_boundary(const base::Context& ctx, const ServicePublisher& pub,
                          const std::string& repo_id, const RealmGrantRecord* old,
                          std::string_view unavailable, RealmGrantRecord& next) {
  // `next` is written only after all checks have passed, so a refusal leaves its boundary as it
  // was.
  base::Result<RepositoryRevision> head = pub.RepositoryHead(ctx, repo_id);
  if (!head || head->Number < 0) return fail(unavailable);
  if (!base::ParseUuid(head->UUID)) return fail("invalid ownership repository incarnation");
  // Revision numbers compare only within one repository UUID. With an old cutoff of 9 and the same
  // UUID, a head of 5 is refused and a head of 9 passes; under another UUID the numbering is a
  // different one and the old cutoff says nothing.
  if (old && old->path_owner_cutoff_revision &&
      old->path_owner_repository_uuid == head->UUID &&
      head->Number < *old->path_owner_cutoff_revision) {
    return fail("ownership history moved behind regrant boundary");
  }
  next.path_owner_cutoff_revision = head->Number;
  next.path_owner_repository_uuid = head->UUID;
  return {};
}

// Runs `step` inside the barrier; a barrier failure that never reached the
// step is marked, since nothing was written and a repeat may succeed.
base::Error behind_barrier(const base::Context& ctx, const ServicePublisher& pub,
                           const std::string& realm_id, const std::function<base::Error()>& step) {
  // Tells a barrier that refused from a step that failed, as both come back as one error.
  bool reached = false;
  base::Error err = pub.WithRealmSessionsStopped(ctx, realm_id, [&] {
    reached = true;
    return step();
  });
  // Once the step has begun, the record may already be on disk, so its error is returned unmarked.
  if (err && !reached) return base::Error::Typed(SessionBarrierFailure{}, err.text(), err);
  return err;
}

base::Error publish_grant(const base::Context& ctx, const ServicePublisher& pub,
                          const std::string& path, const RealmGrantRecord& record,
                          const std::string& message) {
  // The record has to be in place before the rebuild, so that the authority is derived from the
  // new state. The rebuild returns the further paths it changed, and they go into the same
  // publication, after the record's own path.
  if (base::Error err = atomicJSON(path, record)) return err;
  base::Result<std::vector<std::string>> changed = pub.rebuildGrantAuthority();
  if (!changed) return changed.error();
  std::vector<std::string> paths{path};
  paths.insert(paths.end(), changed->begin(), changed->end());
  return pub.Runner->Publish(ctx, paths, message);
}

}  // namespace

// Returns the record as stored. Nothing is written until the request, the repository, the
// recipient and any existing record have all passed their checks.
base::Result<RealmGrantRecord> ServicePublisher::Grant(const base::Context& ctx,
                                                       const std::string& owner_realm_id,
                                                       const std::string& recipient_realm_id,
                                                       const std::string& repo_id,
                                                       const std::string& access) const {
  if (base::Error err = validateGrantPublisher()) return base::Fail(err);
  if (access != "r" && access != "rw") return base::Fail(fail("realm grant access must be r or rw"));
  if (owner_realm_id == recipient_realm_id) {
    return base::Fail(fail("repository owner already has rw access"));
  }
  base::Result<repositoryRecord> repo = loadActiveRepository(repo_id);
  if (!repo) return base::Fail(repo.error());
  if (repo->owner_realm_id != owner_realm_id) return base::Fail(ErrNotOwner);
  // An archive-protected repository can still be opened with "r".
  if (access == "rw" && repo->archiveProtected()) return base::Fail(ErrArchiveReadOnly);
  {
    // The id names a file: only a UUID may reach the path.
    base::Result<std::string> realm_path = realmRecordPath(ServiceWC, recipient_realm_id);
    base::Result<realmRecord> recipient =
        realm_path ? readRealmRecord(*realm_path) : base::Fail(realm_path.error());
    // A bad id, an unreadable record, a record naming another realm and an inactive realm all give
    // the same message.
    if (!recipient || recipient->realm_id != recipient_realm_id || recipient->state != "active") {
      return base::Fail(fail("recipient realm is not active"));
    }
  }
  base::Result<std::string> path = realmGrantPath(ServiceWC, repo_id, recipient_realm_id);
  if (!path) return base::Fail(path.error());
  const base::Time at = now();

  RealmGrantRecord next;
  next.schema = std::string(kRealmGrantSchema);
  next.repo_id = repo_id;
  next.owner_realm_id = owner_realm_id;
  next.recipient_realm_id = recipient_realm_id;
  next.access = access;
  next.state = std::string(kRealmGrantStateActive);
  next.created_at = at;
  next.updated_at = at;
  // Validation demands this policy for an active "rw" and refuses any policy for "r".
  if (access == "rw") next.path_owner_policy = std::string(kPathOwnerPolicyFirstCommitter);

  bool reduction = false;
  RealmGrantRecord old;
  base::Error read = decodeJSONFile(*path, old);
  if (!read) {
    // The record must be valid and name the same repository and realms as the request; otherwise
    // it is left as it is, not overwritten.
    if (validateRealmGrantRecord(old) || old.repo_id != repo_id ||
        old.recipient_realm_id != recipient_realm_id || old.owner_realm_id != owner_realm_id) {
      return base::Fail(fail("canonical realm grant conflicts"));
    }
    // The creation time and the boundary outlive each change. For "r" they stay as copied here;
    // when "rw" is granted anew, take_boundary replaces the boundary below.
    next.created_at = old.created_at;
    next.path_owner_cutoff_revision = old.path_owner_cutoff_revision;
    next.path_owner_repository_uuid = old.path_owner_repository_uuid;
    // Any "r" over an existing record counts, even "r" over "r" or over a revoked grant, not just
    // a narrowing from "rw".
    reduction = access == "r";
    if (old.state == next.state && old.access == next.access &&
        old.path_owner_policy == next.path_owner_policy) {
      // A repeated "rw" must not move the boundary, so it ends here without a write or a
      // publication. A repeated "r" keeps the old record, updated_at included, but is still
      // published behind the barrier.
      if (access == "rw") return old;
      next = old;
    } else if (access == "rw") {
      if (!RepositoryHead) {
        return base::Fail(fail("regrant requires authoritative repository revision"));
      }
      if (base::Error err = take_boundary(ctx, *this, repo_id, &old,
                                          "cannot establish ownership regrant boundary", next)) {
        return base::Fail(err);
      }
    }
  } else if (read.is(base::ErrNotExist)) {
    // A first "rw" without a head reader is stored with no boundary; only a regrant insists on the
    // reader.
    if (access == "rw" && RepositoryHead) {
      if (base::Error err = take_boundary(ctx, *this, repo_id, nullptr,
                                          "cannot establish ownership grant boundary", next)) {
        return base::Fail(err);
      }
    }
  } else {
    // A file that exists but can't be read or decoded stops the request, so it is never replaced
    // by a fresh grant.
    return base::Fail(read);
  }

  const std::string message =
      "torvex: grant " + access + " " + repo_id + " to realm " + recipient_realm_id;
  auto step = [&] { return publish_grant(ctx, *this, *path, next, message); };
  if (reduction) {
    // Checked before the call, because calling an empty std::function throws.
    if (!WithRealmSessionsStopped) {
      return base::Fail(fail("grant reduction requires session barrier"));
    }
    if (base::Error err = behind_barrier(ctx, *this, recipient_realm_id, step)) {
      return base::Fail(err);
    }
  } else if (base::Error err = step()) {
    return base::Fail(err);
  }
  return next;
}

base::Result<RealmGrantRecord> ServicePublisher::RevokeGrant(const base::Context& ctx,
                                                             const std::string& owner_realm_id,
                                                             const std::string& recipient_realm_id,
                                                             const std::string& repo_id) const {
  if (base::Error err = validateGrantPublisher()) return base::Fail(err);
  base::Result<repositoryRecord> repo = loadActiveRepository(repo_id);
  if (!repo) return base::Fail(repo.error());
  if (repo->owner_realm_id != owner_realm_id) return base::Fail(ErrNotOwner);
  base::Result<std::string> path = realmGrantPath(ServiceWC, repo_id, recipient_realm_id);
  if (!path) return base::Fail(path.error());
  // A grant that was never made comes back as the read error, so the caller can test for
  // base::ErrNotExist.
  base::Result<std::string> text = readWholeFile(*path);
  if (!text) return base::Fail(text.error());
  RealmGrantRecord record;
  if (base::json::Decode(*text, record, base::json::Mode::kLenient) ||
      validateRealmGrantRecord(record) || record.owner_realm_id != owner_realm_id ||
      record.recipient_realm_id != recipient_realm_id) {
    return base::Fail(ErrCanonicalRealmGrantInvalid);
  }
  if (!WithRealmSessionsStopped) {
    return base::Fail(fail("grant revocation requires session barrier"));
  }
  // An already revoked record keeps its updated_at, yet still passes through the barrier and the
  // publication. Repeating a revocation that failed halfway thus carries out the remaining work.
  if (record.state != kRealmGrantStateRevoked) record = revokedRealmGrant(record, now());
  const std::string message =
      "torvex: revoke grant " + repo_id + " from realm " + recipient_realm_id;
  if (base::Error err = behind_barrier(ctx, *this, recipient_realm_id, [&] {
        return publish_grant(ctx, *this, *path, record, message);
      })) {
    return base::Fail(err);
  }
  return record;
}

base::Result<std::vector<RealmGrantRecipient>> ServicePublisher::ListGrantRecipients(
    const base::Context&, const std::string& requester_realm_id,
    const std::string& repo_id) const {
  if (!ServiceWC.starts_with("/")) return base::Fail(fail("realm directory is incomplete"));
  if (!base::ParseUuid(requester_realm_id)) {
    return base::Fail(fail("realm directory requester must be UUID"));
  }
  std::map<std::string, RealmGrantRecord> grants;
  // Without a repo_id the map stays empty, and the rows show only listed realms with no grant
  // data.
  if (!repo_id.empty()) {
    base::Result<repositoryRecord> repo = loadActiveRepository(repo_id);
    if (!repo || repo->owner_realm_id != requester_realm_id) return base::Fail(ErrNotOwner);
    base::Result<std::vector<std::string>> files =
        listRecordFiles(ServiceWC + "/admin/grants/" + repo_id, true);
    if (!files) return base::Fail(files.error());
    for (const std::string& file : *files) {
      base::Result<std::string> text = readWholeFile(file);
      if (!text) return base::Fail(text.error());
      RealmGrantRecord g;
      // One bad record fails the whole listing instead of being left out of it.
      if (base::json::Decode(*text, g, base::json::Mode::kLenient) || validateRealmGrantRecord(g) ||
          g.repo_id != repo_id || g.owner_realm_id != requester_realm_id) {
        return base::Fail(ErrCanonicalRealmGrantInvalid);
      }
      // std::move only casts here; the map has copied the key before the assignment empties `g`.
      grants[g.recipient_realm_id] = std::move(g);
    }
  }
  base::Result<std::vector<std::string>> realms = listRecordFiles(ServiceWC + "/admin/realms", false);
  if (!realms) return base::Fail(realms.error());
  std::vector<RealmGrantRecipient> rows;
  for (const std::string& file : *realms) {
    base::Result<realmRecord> realm = readRealmRecord(file);
    if (!realm) return base::Fail(realm.error());
    auto grant = grants.find(realm->realm_id);
    const RealmGrantRecord* g = grant == grants.end() ? nullptr : &grant->second;
    const bool active_grant = g && g->state == kRealmGrantStateActive;
    // The requester, inactive realms and realms without an alias are left out whatever their
    // grants. An unlisted realm appears only while its grant is active, so revoking the grant
    // hides it again.
    if (realm->realm_id == requester_realm_id || realm->state != "active" ||
        realm->alias.empty() || (realm->directory_visibility != "listed" && !active_grant)) {
      continue;
    }
    rows.push_back({realm->realm_id, realm->alias, g ? g->access : "", g ? g->state : ""});
  }
  // The id breaks ties between equal aliases, which keeps the order stable from call to call.
  std::sort(rows.begin(), rows.end(), [](const RealmGrantRecipient& a, const RealmGrantRecipient& b) {
    return std::tie(a.Alias, a.RealmID) < std::tie(b.Alias, b.RealmID);
  });
  return rows;
}

}  // namespace torvex::repoworker
