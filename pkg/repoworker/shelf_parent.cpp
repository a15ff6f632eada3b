// Upload shelves and their parents, derived from the upload channel records
// on every rebuild that has a public share state root.
#include "base/error.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/upload_channels.hpp"

namespace torvex::repoworker {

// Works on the records in place. Parents are cleared before the channels are read, so after an
// error the map may be partly changed and should not be used as a finished projection.
base::Error ServicePublisher::projectShelfParents(GrantRepositories& repositories) const {
  if (PublicShareStateRoot.empty()) return {};
  if (PublicShareStateRoot.front() != '/') {
    return base::Error::New("upload state root must be absolute");
  }
  // Stored parents are dropped first, so a shelf whose channel is gone ends up without one.
  for (auto& [id, record] : repositories) {
    if (record.purpose == kPurposeUploadShelf) record.parent_repo_id.clear();
  }
  auto channels = readUploadChannels(
      PublicShareStateRoot, base::Error::New("invalid upload channel during shelf projection"));
  if (!channels) return channels.error();
  for (const publicshares::channel::UploadRecord& c : *channels) {
    if (!c.Manifest || c.State == "deleted") continue;
    auto shelf = repositories.find(c.Manifest->UploadRepoID);
    auto parent = repositories.find(c.Manifest->AuthorityRepoID);
    if (shelf == repositories.end() || parent == repositories.end()) continue;
    // Both repositories must belong to the channel's realm, and the parent must have no purpose of
    // its own.
    if (shelf->second.purpose != kPurposeUploadShelf || !parent->second.purpose.empty() ||
        shelf->second.owner_realm_id != c.OwnerRealm ||
        parent->second.owner_realm_id != c.OwnerRealm || shelf == parent) {
      return base::Error::New("upload shelf authority mismatch");
    }
    repositoryRecord& s = shelf->second;
    // Several channels may name one shelf as long as they agree on the parent.
    if (!s.parent_repo_id.empty() && s.parent_repo_id != parent->second.repo_id) {
      return base::Error::New("conflicting upload shelf parents");
    }
    s.parent_repo_id = parent->second.repo_id;
    // Only an initializing shelf is promoted, so a disabled one stays disabled. A revoked channel
    // still sets the parent but activates nothing.
    if (c.State == "active" && parent->second.state == kRepositoryStateActive &&
        s.state == kRepositoryStateInitializing) {
      s.state = std::string(kRepositoryStateActive);
    }
  }
  return {};
}

}  // namespace torvex::repoworker
