/*
 * Derives each active client's repository list and the data authz file from the records under
 * ServiceWC, and writes only what differs from the files on disk. Records are loaded into one
 * GrantModel, projectShelfParents adjusts its repositories, and each client's view is then
 * projected from the result. The access in those projections is gathered in an EffectiveAccess
 * map, from which the authz text is rendered, so that step has to come last. The paths written
 * travel back as a list, which the public entry point hands to Runner when one of them lies inside
 * ServiceWC.
 */
#include "pkg/repoworker/grant_rebuild.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/archive_release_audit.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/service_publisher.hpp"

namespace torvex::repoworker {
namespace {

using clientview::Repository;

// Sorting its own copy makes the text independent of the order of collection: {"b", "a"} gives
// "a,b", and an empty list gives "".
std::string Join(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

// The slash added to the root keeps siblings out: for "/srv/wc", "/srv/wc/x" is inside and
// "/srv/wc2/x" is not.
bool InsideWorkingCopy(const std::string& path, const std::string& wc) {
  const std::string p = base::CleanPath(path);
  const std::string root = base::CleanPath(wc);
  return p == root || p.starts_with(root + "/");
}

}  // namespace

std::vector<Repository> projectedRepositories(const GrantRepositories& repositories,
                                              const GrantIndex& grants, std::string_view realm_id,
                                              std::string_view role, std::string_view kind,
                                              const std::vector<Repository>& current) {
  // Borrows pointers into `current`, which must stay unchanged during the call. With a repeated
  // repo_id, emplace keeps the first entry.
  std::map<std::string, const Repository*> existing;
  for (const Repository& e : current) existing.emplace(e.repo_id, &e);
  const bool mobile = kind == "mobile";

  std::vector<Repository> out;
  std::string key;  // reused: this loop runs for every client and repository
  for (const auto& [id, record] : repositories) {
    std::string access;
    // Ownership is tested before grants, so a grant to the owner's own realm cannot lower its
    // access.
    if (record.owner_realm_id == realm_id) {
      access = "rw";
    } else if (auto g = grants.find(key.assign(id).append(":").append(realm_id));
               g != grants.end()) {
      access = g->second.access;
    } else {
      continue;
    }
    auto have = existing.find(id);
    std::string attachment = "optional";
    std::string digest;
    if (have != existing.end()) {
      // An empty stored policy falls back to "optional", the same value a newly listed repository
      // gets.
      if (!have->second->attachment_policy.empty()) attachment = have->second->attachment_policy;
      digest = have->second->metadata_digest;
    }
    if (mobile) {
      // The requested set is the view's own list: a device never gains a
      // repository or an access its pairing did not give it.
      if (!record.purpose.empty() || have == existing.end()) continue;
      // The device gets the lower of two rights: a grant of "rw" with "r" in the view gives "r",
      // and so does a grant of "r" with "rw" in the view.
      if (have->second->access == "r") access = "r";
      // Taken as it stands, so an empty policy stays empty here instead of turning into
      // "optional".
      attachment = have->second->attachment_policy;
      digest = have->second->metadata_digest;
    }
    // These last two rules can only lower access, so they must follow every assignment above.
    if (role == "ro") access = "r";
    if (record.purpose == kPurposeUploadShelf || record.archiveReadOnly()) access = "r";

    Repository entry;
    entry.repo_id = record.repo_id;
    entry.display_name = record.display_name;
    entry.url = record.url;
    entry.access = std::move(access);
    entry.state = record.state;
    entry.owner_realm_id = record.owner_realm_id;
    entry.attachment_policy = std::move(attachment);
    entry.metadata_digest = std::move(digest);
    entry.editing_policy = record.editing_policy;
    entry.purpose = record.purpose;
    entry.parent_repo_id = record.parent_repo_id;
    out.push_back(std::move(entry));
  }
  // The map is ordered by its key, which a caller may choose freely; the sort fixes the order by
  // repo_id. The rebuild compares this list with the stored one, so a varying order would look
  // like a change.
  std::sort(out.begin(), out.end(),
            [](const Repository& a, const Repository& b) { return a.repo_id < b.repo_id; });
  return out;
}

std::string renderCanonicalGrantAuthz(const GrantRepositories& repositories,
                                      const GrantClients& clients,
                                      const EffectiveAccess& effective) {
  struct Groups {
    std::vector<std::string> owners, writers, readers;
  };
  std::map<std::string, Groups> groups;
  for (const auto& [client_id, access] : effective) {
    auto client = clients.find(client_id);
    for (const auto& [id, right] : access) {
      auto repo = repositories.find(id);
      // An id outside the model gets no section below, and an empty right puts the client in no
      // group.
      if (repo == repositories.end() || right.empty()) continue;
      const repositoryRecord& record = repo->second;
      Groups& g = groups[id];
      // Shelf and archive state are checked again here, so an "rw" passed in for such a repository
      // still ends among the readers.
      if (right == "r" || record.purpose == kPurposeUploadShelf || record.archiveReadOnly()) {
        g.readers.push_back(client_id);
      } else if (client != clients.end() && client->second.RealmID == record.owner_realm_id) {
        g.owners.push_back(client_id);
      } else {
        g.writers.push_back(client_id);
      }
    }
  }
  std::string out = "[groups]\n";
  for (const auto& [id, record] : repositories) {
    // Creates empty groups for a repository no client reaches, so the names its section refers to
    // are still defined.
    Groups& g = groups[id];
    out += fmt::format("owner-{0} = {1}\nwriter-{0} = {2}\nreader-{0} = {3}\n", id,
                       Join(std::move(g.owners)), Join(std::move(g.writers)),
                       Join(std::move(g.readers)));
  }
  for (const auto& [id, record] : repositories) {
    // The empty right after "* =" denies everybody not matched by a group. The second section
    // names no group at all, so it shuts out owners as well.
    out += fmt::format(
        "\n[{0}:/]\n@owner-{0} = rw\n@writer-{0} = rw\n@reader-{0} = r\n* =\n\n[{0}:/{1}]\n* =\n",
        id, kLargeFileArea);
  }
  return out;
}

base::Error ServicePublisher::validateGrantPublisher() const {
  if (!base::IsAbsolute(ServiceWC) || !base::IsAbsolute(DataAuthzFile) || !Runner) {
    return base::Error::New("realm grant publisher is incomplete");
  }
  return {};
}

// Repositories are loaded first because each active grant is checked against them. One bad record
// fails the whole load rather than giving a partial model.
base::Result<GrantModel> ServicePublisher::loadGrantModel() const {
  GrantModel model;
  base::Result<std::vector<repositoryRecord>> repos = readRepositoryRecords(ServiceWC, true);
  if (!repos) return base::Fail(repos.error());
  for (repositoryRecord& record : *repos) {
    // Runs before the state test, so a deleted record with an invalid archive still stops the
    // load.
    if (base::Error err = validateRepositoryArchive(ServiceWC, record)) return base::Fail(err);
    if (record.state == kRepositoryStateDeleted) continue;
    std::string id = record.repo_id;
    model.repositories.insert_or_assign(std::move(id), std::move(record));
  }

  base::Result<std::vector<RealmGrantRecord>> grants = readRealmGrantRecords(ServiceWC);
  if (!grants) return base::Fail(grants.error());
  for (RealmGrantRecord& grant : *grants) {
    // Inactive grants are skipped before the owner check: a revoked grant may name a deleted
    // repository, an active one may not.
    if (grant.state != kRealmGrantStateActive) continue;
    auto repo = model.repositories.find(grant.repo_id);
    if (repo == model.repositories.end() ||
        repo->second.owner_realm_id != grant.owner_realm_id) {
      return base::Fail(base::Error::New("canonical realm grant owner conflicts with repository"));
    }
    // The key must have the form that projectedRepositories builds for its lookup, or the grant is
    // not found.
    std::string key = grant.repo_id + ":" + grant.recipient_realm_id;
    model.grants.insert_or_assign(std::move(key), std::move(grant));
  }

  base::Result<std::vector<std::string>> clients = listRecordFiles(ServiceWC + "/admin/clients", false);
  if (!clients) return base::Fail(clients.error());
  struct PlainClient {
    std::string schema, client_id, realm_id, state, kind;
    static auto json_members() {
      using base::json::Member;
      using R = PlainClient;
      return std::tuple{Member("schema", &R::schema), Member("client_id", &R::client_id),
                        Member("realm_id", &R::realm_id), Member("state", &R::state),
                        Member("kind", &R::kind)};
    }
  };
  for (const std::string& path : *clients) {
    PlainClient c;
    if (base::Error err = decodeJSONFile(path, c)) return base::Fail(err);
    // Records of another schema or state are passed over before their id is looked at.
    if (c.schema != kClientInstanceRecordSchema || c.state != "active") continue;
    // The id becomes a directory name in the view path, so it has to parse as a UUID.
    if (!base::ParseUuid(c.client_id)) {
      return base::Fail(base::Error::New("canonical client record is invalid"));
    }
    model.clients.insert_or_assign(c.client_id, canonicalGrantClient{c.realm_id, c.kind});
  }
  return model;
}

base::Result<std::vector<std::string>> ServicePublisher::rebuildGrantAuthority() const {
  base::Result<GrantModel> model = loadGrantModel();
  if (!model) return base::Fail(model.error());
  GrantRepositories& repositories = model->repositories;
  // projectShelfParents edits the map in place, so the comparison below needs a copy taken first.
  // It must not add ids, since loaded.at() would throw for them.
  const GrantRepositories loaded = repositories;
  if (base::Error err = projectShelfParents(repositories)) return base::Fail(err);
  const base::Time at = now();

  std::vector<std::string> changed;
  for (const auto& [id, record] : repositories) {
    const repositoryRecord& before = loaded.at(id);
    // Only these two members count as a change; an edit to another member alone would not be
    // written.
    if (record.parent_repo_id == before.parent_repo_id && record.state == before.state) continue;
    base::Result<std::string> path = repositoryRecordPath(ServiceWC, id);
    if (!path) return base::Fail(path.error());
    if (base::Error err = atomicJSON(*path, record)) return base::Fail(err);
    changed.push_back(*path);
  }

  EffectiveAccess effective;
  std::map<std::string, base::Result<realmRecord>> realms;
  for (const auto& [client_id, client] : model->clients) {
    const std::string view_path = ServiceWC + "/clients/" + client_id + "/view.json";
    base::Result<clientview::View> view = clientview::Load(view_path);
    if (!view) return base::Fail(view.error());
    if (view->realm_id != client.RealmID) {
      return base::Fail(base::Error::New("client projection realm conflicts with canonical client"));
    }
    // Every client of a realm reads the same record within this pass.
    auto cached = realms.find(view->realm_id);
    if (cached == realms.end()) {
      base::Result<std::string> realm_path = realmRecordPath(ServiceWC, view->realm_id);
      // Starts as a failure carrying the path error, if there is one, and is replaced by the read
      // when the path is known. Failures are cached like records.
      base::Result<realmRecord> read = base::Fail(realm_path ? base::Error() : realm_path.error());
      if (realm_path) read = readRealmRecord(*realm_path);
      cached = realms.emplace(view->realm_id, std::move(read)).first;
    }
    const base::Result<realmRecord>& realm = cached->second;
    if (!realm || realm->schema != kRealmRecordSchema || realm->realm_id != view->realm_id ||
        realm->state != "active") {
      const std::string schema = realm ? realm->schema : "";
      const std::string state = realm ? realm->state : "";
      return base::Fail(base::Errorf(
          "client projection realm record is invalid: realm_id={} schema={} state={}: {}",
          view->realm_id, base::quote(schema), base::quote(state),
          realm ? "<nil>" : realm.error().text()));
    }
    std::vector<Repository> projected =
        projectedRepositories(repositories, model->grants, view->realm_id, view->client_role,
                              client.Kind, view->repositories);
    auto& access = effective[client_id];
    // Recorded before the unchanged-view shortcut below, because the authz file needs the access
    // of unchanged clients too.
    for (const Repository& e : projected) access[e.repo_id] = e.access;
    // Has to be computed before the next two lines overwrite what it compares.
    const bool same = projected == view->repositories && view->realm_alias == realm->alias;
    view->repositories = std::move(projected);
    view->realm_alias = realm->alias;
    // Called outside the test below so that it runs even when the list is the same; a drop alone
    // is enough to store the view.
    const bool dropped = clientview::DropUnlistedLockReleases(*view);
    if (same && !dropped) continue;
    view->generation += 1;
    view->generated_at = at;
    base::Result<bool> stored = clientview::StoreIfNewer(view_path, *view);
    if (!stored) return base::Fail(stored.error());
    changed.push_back(view_path);
  }

  const std::string authz = renderCanonicalGrantAuthz(repositories, model->clients, effective);
  base::Result<std::string> have = readWholeFile(DataAuthzFile);
  // A missing file is the normal first run and leads to a write; another read error ends the
  // rebuild.
  if (!have && !have.error().is(base::ErrNotExist)) return base::Fail(have.error());
  if (!have || *have != authz) {
    if (base::Error err = atomicBytes(DataAuthzFile, authz)) return base::Fail(err);
    changed.push_back(DataAuthzFile);
  }
  return changed;
}

base::Error ServicePublisher::RebuildGrantAuthority(const base::Context& ctx) const {
  if (base::Error err = validateGrantPublisher()) return err;
  base::Result<std::vector<std::string>> changed = rebuildGrantAuthority();
  if (!changed) return changed.error();
  // DataAuthzFile may lie outside ServiceWC. If it is the only file written, there is nothing to
  // publish; otherwise Publish gets the whole list, outside paths included.
  const bool inside = std::any_of(changed->begin(), changed->end(), [&](const std::string& p) {
    return InsideWorkingCopy(p, ServiceWC);
  });
  if (!inside) return {};
  return Runner->Publish(ctx, *changed, "torvex: rebuild realm grant authority");
}

}  // namespace torvex::repoworker
