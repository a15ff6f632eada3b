/*
 * Answers questions about realms from the stored activation records without changing them.
 * RealmActivations and ActiveClientsInRealm read all records under the store lock, and
 * RealmActivatedAt looks up one realm in the result of the former.
 */
#include <algorithm>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {

// Callers must already hold the store lock. The callback hands a record's error back unchanged
// instead of swallowing it.
base::Result<std::vector<Record>> Manager::recordsLocked() const {
  return listRecords(config_.Root, [](const std::string&, const base::Error& err) { return err; });
}

base::Result<std::map<std::string, base::Time>> Manager::RealmActivations() const {
  std::map<std::string, base::Time> earliest;
  base::Error err = withStoreLock([&]() -> base::Error {
    base::Result<std::vector<Record>> records = recordsLocked();
    if (!records) return records.error();
    for (const Record& record : *records) {
      if (!record.activated_at) continue;
      auto [it, fresh] = earliest.try_emplace(record.realm_id, *record.activated_at);
      // Two clients activated at 10:00 and 09:00 give their realm 09:00, whatever order the
      // records come in.
      if (!fresh && *record.activated_at < it->second) it->second = *record.activated_at;
    }
    return {};
  });
  if (err) return base::Fail(err);
  return earliest;
}

std::tuple<base::Time, bool, base::Error> Manager::RealmActivatedAt(
    std::string_view realm_id) const {
  base::Result<std::map<std::string, base::Time>> all = RealmActivations();
  if (!all) return {base::Time(), false, all.error()};
  auto it = all->find(std::string(realm_id));
  // A realm without any activation is no failure: the flag is false and the error stays empty.
  if (it == all->end()) return {base::Time(), false, {}};
  return {it->second, true, {}};
}

base::Result<std::vector<std::string>> Manager::ActiveClientsInRealm(
    std::string_view realm_id) const {
  if (!base::ParseUuid(realm_id)) return base::Fail(base::Error::New("realm_id must be a UUID"));
  std::vector<std::string> clients;
  base::Error err = withStoreLock([&]() -> base::Error {
    base::Result<std::vector<Record>> records = recordsLocked();
    if (!records) return records.error();
    for (const Record& record : *records) {
      // Staged clients count as well, although they are not yet published.
      if (record.realm_id == realm_id &&
          (record.state == kStateStaged || record.state == kStateActive)) {
        clients.push_back(record.client_id);
      }
    }
    return {};
  });
  if (err) return base::Fail(err);
  return clients;
}

}  // namespace torvex::activation
