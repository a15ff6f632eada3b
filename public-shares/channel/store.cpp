#include "public-shares/channel/store.hpp"

#include <set>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"

namespace torvex::publicshares::channel {

const base::Error ErrNotFound = base::Error::New("public share channel not found");
const base::Error ErrForbidden = base::Error::New("public share channel is not owned by requester");

base::Result<std::vector<Record>> Store::ListOwnedRepositories(
    const base::Context& ctx, const std::string& realm_id,
    const std::vector<std::string>& repo_ids) const {
  std::lock_guard<std::mutex> lock(mu);
  if (!Root.starts_with('/') || !Authority) {
    return base::Fail(base::Error::New("public share reader is incomplete"));
  }
  if (!base::ParseUuid(realm_id)) return base::Fail(ErrForbidden);
  std::set<std::string> wanted;
  for (const std::string& repo_id : repo_ids) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    if (!base::ParseUuid(repo_id) || Authority->OwnsActiveRepository(realm_id, repo_id)) {
      return base::Fail(ErrForbidden);
    }
    wanted.insert(repo_id);
  }
  std::vector<Record> selected;
  if (wanted.empty()) return selected;
  const std::string channels = base::JoinPath(Root, kChannelsDir);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(channels);
  if (!entries) {
    if (entries.error().is(base::ErrNotExist)) return selected;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& entry : *entries) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    base::Result<Record> record = loadPath(base::JoinPath(channels, entry.name));
    if (!record) return base::Fail(record.error());
    if (record->OwnerRealm == realm_id && wanted.contains(record->RepoID) &&
        record->State != "deleted") {
      selected.push_back(*std::move(record));
    }
  }
  return selected;
}

}  // namespace torvex::publicshares::channel
