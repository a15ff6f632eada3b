/*
 * Keeps public realm aliases in JSON records under the service working copy and looks them up in
 * both directions. A claim checks the realm's own record, searches the other realm records for the
 * same alias, writes the record, copies the alias into the realm's client views and hands the
 * changed paths to the runner together. The lookups write nothing: one goes from client id through
 * client and realm record to an alias, the other scans realm records for an alias. Requested
 * aliases are normalised before they are compared or stored.
 */
#include "pkg/repoworker/realm_alias.hpp"

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/realmalias/alias.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

const base::Error ErrAliasImmutable = base::Error::New("realm alias is immutable");
// Stands for two cases: in Claim another realm record holds the alias, in ResolveAlias no active
// record does.
const base::Error ErrAliasUnavailable = base::Error::New("realm alias is unavailable");

namespace {

const base::Error ErrIncomplete = base::Error::New("realm alias store is incomplete");

// The only client record members an owner label needs.
struct ownerClientRecord {
  std::string schema;
  std::string client_id;
  std::string realm_id;

  static auto json_members() {
    using base::json::Member;
    using R = ownerClientRecord;
    return std::tuple{Member("schema", &R::schema), Member("client_id", &R::client_id),
                      Member("realm_id", &R::realm_id)};
  }
};

}  // namespace

// False means that nothing had to change or that the store kept the existing file. A load error is
// passed on unchanged, because Claim tests it for ErrNotExist.
base::Result<bool> setViewRealmAlias(const std::string& path, const std::string& realm_id,
                                     const std::string& alias) {
  base::Result<clientview::View> view = clientview::Load(path);
  if (!view) return base::Fail(view.error());
  // Claim offers the views of all clients, so the realm test is what keeps other realms' views
  // untouched. The alias test stops a repeated claim from raising the generation and committing
  // the view again.
  if (view->realm_id != realm_id || view->realm_alias == alias) return false;
  view->realm_alias = alias;
  // The generation rises with the content, say from 7 to 8, so that StoreIfNewer is given a view
  // newer than the one just loaded.
  view->generation += 1;
  view->generated_at = base::Clock::SystemNow();
  return clientview::StoreIfNewer(path, *view);
}

base::Result<std::string> RealmAliases::Claim(const base::Context& ctx, const std::string& realm_id,
                                              const std::string& alias) const {
  // Runner is used last, after files have been written, so a null one has to be caught here.
  if (!ServiceWC.starts_with("/") || !Runner) return base::Fail(ErrIncomplete);
  // The id becomes a file name below, so its form is checked before the path is built.
  if (!base::ParseUuidIdentifier(realm_id)) {
    return base::Fail(base::Error::New("realm alias realm ID must be UUID"));
  }
  base::Result<std::string> normal = realmalias::Normalize(alias);
  if (!normal) return base::Fail(normal.error());
  const std::string realms = ServiceWC + "/admin/realms";
  const std::string own = realms + "/" + realm_id + ".json";
  base::Result<realmRecord> record = readRealmRecord(own);
  if (!record) return base::Fail(record.error());
  // The record must name the same realm as its file name, so a misplaced file cannot be claimed
  // for; a realm that is not active cannot claim either.
  if (record->realm_id != realm_id || record->schema != kRealmRecordSchema ||
      record->state != "active") {
    return base::Fail(base::Error::New("authenticated realm record is invalid"));
  }
  std::vector<std::string> changed;
  if (!record->alias.empty()) {
    // A repeat with the same alias skips the search and the record write but still visits the
    // views, so a view that lacks the alias gets it.
    if (record->alias != *normal) return base::Fail(ErrAliasImmutable);
  } else {
    base::Result<std::vector<std::string>> files = listRecordFiles(realms, false);
    if (!files) return base::Fail(files.error());
    for (const std::string& file : *files) {
      if (file == own) continue;
      // A record that cannot be read may hold this very alias; claiming it
      // would give two realms one public address.
      base::Result<realmRecord> other = readRealmRecord(file);
      if (!other) return base::Fail(base::Wrapf(other.error(), "realm record {}: {}", file));
      // The state of the other realm is not looked at: an alias held by a realm that is no longer
      // active still blocks the claim.
      if (other->alias == *normal) return base::Fail(ErrAliasUnavailable);
    }
    record->alias = *normal;
    if (base::Error err = atomicJSON(own, *record)) return base::Fail(err);
    changed.push_back(own);
  }
  const std::string clients = ServiceWC + "/clients";
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(clients);
  // Without a clients directory there are no views to update, and the claim goes on with the realm
  // record alone.
  if (!entries && !entries.error().is(base::ErrNotExist)) return base::Fail(entries.error());
  if (entries) {
    for (const base::DirEntry& entry : *entries) {
      if (!entry.is_dir) continue;
      const std::string view = clients + "/" + entry.name + "/view.json";
      base::Result<bool> set = setViewRealmAlias(view, realm_id, *normal);
      if (!set) {
        // A client directory may have no view yet; that is no failure. Other view errors end the
        // claim before anything is published.
        if (set.error().is(base::ErrNotExist)) continue;
        return base::Fail(set.error());
      }
      if (*set) changed.push_back(view);
    }
  }
  // When the record and the views already carry the alias the list is empty, and no commit is
  // made.
  if (!changed.empty()) {
    if (base::Error err = Runner->Publish(ctx, changed, "torvex: claim realm alias " + *normal)) {
      return base::Fail(err);
    }
  }
  return *normal;
}

// An id that cannot be followed to an alias is left out of the map instead of failing the call, so
// callers must expect fewer entries than ids. Duplicate ids give one entry.
base::Result<std::map<std::string, std::string>> RealmAliases::Resolve(
    const base::Context&, const std::vector<std::string>& owner_ids) const {
  if (!ServiceWC.starts_with("/")) return base::Fail(ErrIncomplete);
  std::map<std::string, std::string> labels;
  for (const std::string& id : owner_ids) {
    if (!base::ParseUuidIdentifier(id)) continue;
    ownerClientRecord client;
    // decodeJSONFile returns an error that is true on failure. The id inside the record must also
    // match the file name it was found under.
    if (decodeJSONFile(ServiceWC + "/admin/clients/" + id + ".json", client) ||
        client.client_id != id) {
      continue;
    }
    base::Result<std::string> realm_path = realmRecordPath(ServiceWC, client.realm_id);
    if (!realm_path) continue;
    base::Result<realmRecord> realm = readRealmRecord(*realm_path);
    if (!realm || realm->realm_id != client.realm_id || realm->alias.empty()) continue;
    base::Result<std::string> normal = realmalias::Normalize(realm->alias);
    if (normal) labels[id] = *normal;
  }
  return labels;
}

base::Result<std::string> ResolveAlias(const std::string& service_wc, std::string_view alias) {
  if (service_wc.empty() || !base::IsAbsolute(service_wc)) {
    return base::Fail(base::Error::New("realm alias store is incomplete"));
  }
  base::Result<std::string> normal = realmalias::Normalize(alias);
  if (!normal) return base::Fail(normal.error());
  const std::string realms = service_wc + "/admin/realms";
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(realms);
  if (!entries) {
    // No realms directory means no realm has the alias, so callers get the same error as for an
    // unknown alias.
    if (entries.error().is(base::ErrNotExist)) return base::Fail(ErrAliasUnavailable);
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    base::Result<realmRecord> record = readRealmRecord(realms + "/" + entry.name);
    // Claim stops at an unreadable record because it is about to write; a lookup can pass over it,
    // so one broken file does not block the other aliases.
    if (!record) continue;
    if (record->state == "active" && !record->alias.empty() && record->alias == *normal) {
      return record->realm_id;
    }
  }
  return base::Fail(ErrAliasUnavailable);
}

}  // namespace torvex::repoworker
