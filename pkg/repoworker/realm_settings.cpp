// A realm's directory visibility and public branding, and a repository's
// editing policy: one record member each, committed when it changes.
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/service_publisher.hpp"

namespace torvex::repoworker {
namespace {

base::Error fail(std::string_view text) { return base::Error::New(std::string(text)); }

// Filled in when a record holds no branding and not stored by that read, so changing it changes
// what realms without stored branding show.
constexpr std::string_view kDefaultLeadingColor = "#FF6A00";

// The realm's record when it is readable, names the realm and is active.
base::Result<std::pair<std::string, realmRecord>> active_realm(const std::string& service_wc,
                                                               const std::string& realm_id,
                                                               std::string_view refusal) {
  // A bad path, an unreadable record, a record naming another realm and an inactive realm all end
  // in the caller's one refusal text, so the answer does not tell which of them applied.
  base::Result<std::string> path = realmRecordPath(service_wc, realm_id);
  if (!path) return base::Fail(fail(refusal));
  base::Result<realmRecord> record = readRealmRecord(*path);
  if (!record || record->realm_id != realm_id || record->state != "active") {
    return base::Fail(fail(refusal));
  }
  // The path travels with the record so that a setter rewrites the same file it read.
  return std::pair{*path, std::move(*record)};
}

}  // namespace

base::Result<std::string> ServicePublisher::SetRealmDirectoryVisibility(
    const base::Context& ctx, const std::string& realm_id, const std::string& visibility) const {
  // Runner is required here because a change must be published; RealmPublicBranding only reads and
  // checks ServiceWC alone.
  if (!ServiceWC.starts_with("/") || !Runner) return base::Fail(fail("realm directory is incomplete"));
  if (visibility != "hidden" && visibility != "listed") {
    return base::Fail(fail("realm directory visibility must be hidden or listed"));
  }
  if (!base::ParseUuid(realm_id)) return base::Fail(fail("realm directory realm_id must be UUID"));
  auto realm = active_realm(ServiceWC, realm_id, "authenticated realm record is invalid");
  if (!realm) return base::Fail(realm.error());
  auto& [path, record] = *realm;
  // Checked even when the stored value is already "listed", so a realm without an alias cannot get
  // a success for "listed". Hiding needs no alias.
  if (visibility == "listed" && record.alias.empty()) {
    return base::Fail(fail("realm must claim an alias before directory listing"));
  }
  // Asking for the stored value writes and publishes nothing. The comparison is on the exact text:
  // a record with an empty visibility that is asked for "hidden" does get written, as "hidden".
  if (record.directory_visibility != visibility) {
    record.directory_visibility = visibility;
    // Publish is handed paths, not contents, so the new record has to be on disk before the call.
    if (base::Error err = atomicJSON(path, record)) return base::Fail(err);
    if (base::Error err = Runner->Publish(ctx, {path}, "torvex: set realm directory visibility " +
                                                           visibility)) {
      return base::Fail(err);
    }
  }
  return visibility;
}

base::Result<realmbranding::Branding> ServicePublisher::RealmPublicBranding(
    const base::Context&, const std::string& realm_id) const {
  if (!ServiceWC.starts_with("/")) return base::Fail(fail("realm branding store is incomplete"));
  if (!base::ParseUuid(realm_id)) return base::Fail(fail("realm branding realm_id must be UUID"));
  auto realm = active_realm(ServiceWC, realm_id, "active realm record is unavailable");
  if (!realm) return base::Fail(realm.error());
  // Stored branding is returned as a copy. A realm that never set any still succeeds, with a
  // Branding whose leading color alone is filled in.
  if (realm->second.public_branding) return *realm->second.public_branding;
  realmbranding::Branding fallback;
  fallback.leading_color = std::string(kDefaultLeadingColor);
  return fallback;
}

base::Result<realmbranding::Branding> ServicePublisher::SetRealmPublicBranding(
    const base::Context& ctx, const std::string& realm_id,
    const realmbranding::Branding& requested) const {
  if (!ServiceWC.starts_with("/") || !Runner) {
    return base::Fail(fail("realm branding store is incomplete"));
  }
  if (!base::ParseUuid(realm_id)) return base::Fail(fail("realm branding realm_id must be UUID"));
  // Normalizing comes before the comparison, the write and the return, so two spellings that
  // normalize alike count as the same branding, and the caller gets back the normal form rather
  // than its own input.
  base::Result<realmbranding::Branding> normal = realmbranding::Normalize(requested);
  if (!normal) return base::Fail(normal.error());
  auto realm = active_realm(ServiceWC, realm_id, "active realm record is unavailable");
  if (!realm) return base::Fail(realm.error());
  auto& [path, record] = *realm;
  // Missing branding counts as a difference. A realm that explicitly asks for the default color
  // therefore has it stored and no longer depends on the fallback.
  if (!record.public_branding || !(*record.public_branding == *normal)) {
    record.public_branding = *normal;
    if (base::Error err = atomicJSON(path, record)) return base::Fail(err);
    if (base::Error err =
            Runner->Publish(ctx, {path}, "torvex: set public branding for realm " + realm_id)) {
      return base::Fail(err);
    }
  }
  return *normal;
}

base::Result<std::string> ServicePublisher::ActiveRealmAlias(const std::string& realm_id) const {
  if (!ServiceWC.starts_with("/")) {
    return base::Fail(fail("authority service working copy is incomplete"));
  }
  // One error, built up front, covers a bad path, an unreadable record, an inactive realm and a
  // missing alias.
  const base::Error unavailable = fail("active realm alias is unavailable");
  base::Result<std::string> path = realmRecordPath(ServiceWC, realm_id);
  if (!path) return base::Fail(unavailable);
  base::Result<realmRecord> record = readRealmRecord(*path);
  // A blank alias is refused, so a successful result can be used as a name without another check.
  if (!record || record->state != "active" || base::IsBlank(record->alias)) {
    return base::Fail(unavailable);
  }
  return record->alias;
}

base::Result<realmbranding::Branding> ServicePublisher::ActiveRealmBranding(
    const std::string& realm_id) const {
  // RealmPublicBranding ignores its context, so passing the background one loses nothing. The
  // default color applies here as well.
  return RealmPublicBranding(base::Background(), realm_id);
}

base::Error ServicePublisher::OwnsActiveRepository(const std::string& realm_id,
                                                   const std::string& repo_id) const {
  // A repository that cannot be loaded and one owned by another realm give the same error, so a
  // requester does not learn from it whether the repository exists. An empty error means ownership
  // holds.
  base::Result<repositoryRecord> repo = loadActiveRepository(repo_id);
  if (!repo || repo->owner_realm_id != realm_id) {
    return fail("requester is not the active repository owner");
  }
  return {};
}

base::Result<std::string> ServicePublisher::SetRepositoryEditingPolicy(
    const base::Context& ctx, const std::string& realm_id, const std::string& repo_id,
    const std::string& policy) const {
  if (!ServiceWC.starts_with("/") || !Runner) {
    return base::Fail(fail("repository authority is incomplete"));
  }
  if (!base::ParseUuid(realm_id)) return base::Fail(fail("editing policy realm_id must be UUID"));
  // Empty is accepted as a second spelling of "free", the form in which that policy is stored.
  if (!policy.empty() && policy != "free" && policy != "lock_required") {
    return base::Fail(fail("editing policy must be free or lock_required"));
  }
  // "free" becomes "", while "" and "lock_required" stay as they are. The return value uses this
  // form too, so a caller that asked for "free" receives "".
  const std::string wanted = policy == "free" ? "" : policy;
  if (base::Error err = OwnsActiveRepository(realm_id, repo_id)) return base::Fail(err);
  base::Result<std::string> path = repositoryRecordPath(ServiceWC, repo_id);
  if (!path) return base::Fail(path.error());
  // OwnsActiveRepository reports just an error and drops the record it loaded, so the record to
  // edit is loaded here.
  base::Result<repositoryRecord> repo = loadActiveRepository(repo_id);
  if (!repo) return base::Fail(repo.error());
  // Comes before the comparison of policies, so an archive-protected repository is refused even
  // when the request would change nothing.
  if (repo->archiveProtected()) return base::Fail(ErrArchiveReadOnly);
  // The guards must be in place before the record says "lock_required"; if they fail, the stored
  // policy is untouched. This also runs when the policy is already "lock_required", so repeating
  // the call ensures the guards again. An unset EnsureLockGuards skips the step.
  if (wanted == "lock_required" && EnsureLockGuards) {
    if (base::Error err = EnsureLockGuards(repo_id)) {
      return base::Fail(base::Wrapf(err, "lock guards: {}"));
    }
  }
  if (repo->editing_policy != wanted) {
    repo->editing_policy = wanted;
    if (base::Error err = atomicJSON(*path, *repo)) return base::Fail(err);
    base::Result<std::vector<std::string>> changed = rebuildGrantAuthority();
    if (!changed) return base::Fail(changed.error());
    // The record and the files the rebuild reports as changed go into one Publish call, so the
    // policy and the grant files that follow from it are published together.
    std::vector<std::string> paths{*path};
    paths.insert(paths.end(), changed->begin(), changed->end());
    // The message spells out "free", because the stored empty string would leave a gap in the
    // text.
    if (base::Error err = Runner->Publish(ctx, paths,
                                          "torvex: set repository editing policy " +
                                              (wanted.empty() ? std::string("free") : wanted) +
                                              " for " + repo_id)) {
      return base::Fail(err);
    }
  }
  return wanted;
}

}  // namespace torvex::repoworker
