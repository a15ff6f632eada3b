/*
 * Answers which repositories a client may use and with what access, reading the service working
 * copy afresh on each call. List and Resolve both start at loadView, which gives the same
 * access-denied error for an unusable client name, an absent view and a view that names another
 * client. List then adds the realm's color, while Resolve lowers the access where needed and asks
 * sharedWrite whether others may write too. Ids become parts of paths, so they pass plainName
 * before a path is built from them.
 */
#include "internal/servertool/mobile_authority.hpp"

#include <sys/stat.h>

#include <optional>
#include <tuple>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "internal/mobileworker/errors.hpp"
#include "pkg/realmbranding/branding.hpp"
#include "pkg/repoworker/archive_release_audit.hpp"

namespace torvex::servertool {

namespace {

constexpr std::size_t kRecordMaxBytes = 1 << 20;

struct realmColorRecord {
  std::string realm_id;
  std::string state;
  std::optional<realmbranding::Branding> public_branding;
  static auto json_members() {
    using base::json::Member;
    using R = realmColorRecord;
    return std::tuple{Member("realm_id", &R::realm_id), Member("state", &R::state),
                      Member("public_branding", &R::public_branding)};
  }
};

struct grantState {
  std::string state;
  std::string access;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("state", &grantState::state), Member("access", &grantState::access)};
  }
};

// Whether the name is one the service working copy could hold as a file.
bool plainName(std::string_view name) {
  // Keeps a name to a single path component: "ab" passes, "a/b" and ".." do not. A NUL is refused
  // because a C path would end there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string realmLeadingColor(const std::string& service_wc, std::string_view realm_id) {
  // Every failure in this function gives an empty string, so a missing or bad record costs a
  // listing its color but not its result.
  if (service_wc.empty() || realm_id.empty() || !plainName(realm_id)) return "";
  base::Result<std::string> text = base::ReadRecordFile(
      service_wc + "/admin/realms/" + std::string(realm_id) + ".json", kRecordMaxBytes,
      {.allowed_group_other_bits = 077});
  if (!text) return "";
  realmColorRecord record;
  // Decode returns an error, so a true condition means the record could not be read.
  if (base::json::Decode(*text, record, base::json::Mode::kLenient)) return "";
  if (record.realm_id != realm_id || record.state != "active") return "";
  // A realm without branding gets the default color, which goes through Normalize like a stored
  // one.
  realmbranding::Branding branding =
      record.public_branding
          ? *record.public_branding
          : realmbranding::Branding{std::string(realmbranding::kDefaultLeadingColor), "", ""};
  base::Result<realmbranding::Branding> normalized = realmbranding::Normalize(branding);
  if (!normalized) return "";
  return normalized->leading_color;
}

base::Result<clientview::View> clientviewMobileAuthority::loadView(
    std::string_view client_id) const {
  if (!plainName(client_id)) return base::Fail(mobileworker::ErrAccessDenied);
  base::Result<clientview::View> view =
      clientview::Load(ServiceWorkingCopy + "/clients/" + std::string(client_id) + "/view.json");
  if (!view) {
    // Only absence becomes a denial. Other load errors are passed on, so a damaged view can still
    // be told from an unknown client.
    if (view.error().is(base::ErrNotExist)) return base::Fail(mobileworker::ErrAccessDenied);
    return view;
  }
  // The view must name the client whose directory holds it, so a copy filed under another id gives
  // no access.
  if (view->client_id != client_id) return base::Fail(mobileworker::ErrAccessDenied);
  return view;
}

bool clientviewMobileAuthority::sharedWrite(std::string_view realm_id,
                                            const clientview::Repository& entry) const {
  // For another realm's repository the view's own access decides: "rw" means shared writing,
  // anything else does not. Grant records are read only when the owner is this realm or is not
  // named.
  if (!entry.owner_realm_id.empty() && entry.owner_realm_id != realm_id) {
    return entry.access == "rw";
  }
  // From here on doubt counts as shared: an unusable id, an unreadable directory or a bad record
  // gives true. Only a missing grant directory counts as having no grants.
  if (!plainName(entry.repo_id)) return true;
  const std::string dir = ServiceWorkingCopy + "/admin/grants/" + entry.repo_id;
  base::Result<std::vector<base::DirEntry>> names = base::ReadDir(dir);
  if (!names) return !names.error().is(base::ErrNotExist);
  for (const base::DirEntry& name : *names) {
    if (name.is_dir || !name.name.ends_with(".json")) continue;
    base::Result<std::string> text = base::ReadRecordFile(base::JoinPath(dir, name.name),
                                                          kRecordMaxBytes,
                                                          {.allowed_group_other_bits = 077});
    if (!text) return true;
    grantState grant;
    if (base::json::Decode(*text, grant, base::json::Mode::kLenient)) return true;
    // One active rw grant is enough. An active "r" grant beside an "rw" grant in another state
    // leaves the answer false.
    if (grant.state == "active" && grant.access == "rw") return true;
  }
  return false;
}

base::Result<mobileworker::Projection> clientviewMobileAuthority::List(
    const base::Context&, std::string_view client_id) const {
  base::Result<clientview::View> view = loadView(client_id);
  if (!view) return base::Fail(view.error());
  mobileworker::Projection projection;
  projection.RealmID = view->realm_id;
  projection.RealmAlias = view->realm_alias;
  projection.ServerDisplayName = view->server_display_name;
  projection.LeadingColor = realmLeadingColor(ServiceWorkingCopy, view->realm_id);
  projection.Generation = view->generation;
  projection.GeneratedAt = view->generated_at;
  for (const clientview::Repository& repo : view->repositories) {
    // The access is listed as the view states it. The canonical write check runs only in Resolve,
    // which can therefore answer "r" for a repository listed as "rw".
    projection.Repositories.push_back(
        {repo.repo_id, repo.display_name, repo.access, repo.state, repo.purpose});
  }
  return projection;
}

base::Result<mobileworker::View> clientviewMobileAuthority::Resolve(
    const base::Context&, std::string_view client_id, std::string_view repo_id) const {
  base::Result<clientview::View> view = loadView(client_id);
  if (!view) return base::Fail(view.error());
  for (const clientview::Repository& entry : view->repositories) {
    if (entry.repo_id != repo_id) continue;
    if (!plainName(entry.repo_id)) return base::Fail(mobileworker::ErrAccessDenied);
    mobileworker::View out;
    out.Access = entry.access;
    // An error from the check lowers "rw" to "r" and does not deny the request, so reading stays
    // possible.
    if (out.Access == "rw" &&
        repoworker::CheckCanonicalRepositoryWrite(ServiceWorkingCopy, entry.repo_id)) {
      out.Access = "r";
    }
    out.RepoPath = base::JoinPath(RepositoriesRoot, entry.repo_id);
    out.Generation = view->generation;
    // Gets the entry with the view's access, not the lowered one: another realm's "rw" repository
    // is reported as shared even when out.Access is now "r".
    out.SharedWrite = sharedWrite(view->realm_id, entry);
    return out;
  }
  return base::Fail(mobileworker::ErrAccessDenied);
}

}  // namespace torvex::servertool
