/*
 * Checks and loads the fence that freezes a realm's client list while the realm is being removed.
 * The identifier check gives back a sorted list, and the loader compares that with the stored list
 * to detect a malformed file. The public query runs the loader under the store lock and keeps
 * three results apart: a valid fence, no fence, and a failure.
 */
#include <algorithm>

#include "base/path.hpp"
#include "base/uuid.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {

base::Result<std::vector<std::string>> validateRealmRemovalFenceIDs(
    std::string_view realm_id, std::string_view operation_id,
    const std::vector<std::string>& client_ids) {
  if (!base::ParseUuid(realm_id)) {
    return base::Fail(base::Error::New("realm removal fence realm_id must be UUID"));
  }
  if (!base::ParseUuid(operation_id)) {
    return base::Fail(base::Error::New("realm removal fence operation_id must be UUID"));
  }
  std::vector<std::string> sorted = client_ids;
  // Sorting puts equal ids next to each other, so comparing neighbours finds duplicates: b, a, b
  // becomes a, b, b and fails at index 2. An empty list passes.
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!base::ParseUuid(sorted[i])) {
      return base::Fail(base::Error::New("realm removal fence client_id must be UUID"));
    }
    if (i > 0 && sorted[i] == sorted[i - 1]) {
      return base::Fail(base::Error::New("realm removal fence contains duplicate client_id"));
    }
  }
  return sorted;
}

base::Result<RealmRemovalFence> Manager::loadRealmRemovalFence(std::string_view realm_id) const {
  const std::string path = base::JoinPath(base::JoinPath(config_.Root, "realm-removal-fences"),
                                          std::string(realm_id) + ".json");
  RealmRemovalFence fence;
  if (base::Error err = readStrict(path, kFenceSchema, fence)) return base::Fail(err);
  base::Result<std::vector<std::string>> sorted =
      validateRealmRemovalFenceIDs(fence.realm_id, fence.operation_id, fence.client_ids);
  // The realm id inside must match the file's name, and the list must be stored in sorted order: a
  // file holding b, a is refused because its sorted copy is a, b.
  if (fence.realm_id != realm_id || fence.created_at.is_zero() || !sorted ||
      *sorted != fence.client_ids) {
    return base::Fail(base::Error::New("realm removal admission fence is invalid"));
  }
  return fence;
}

std::tuple<RealmRemovalFence, bool, base::Error> Manager::RealmRemovalFenceForRealm(
    std::string_view realm_id) const {
  // The id becomes part of a file name, so it is checked before any path is built from it.
  if (!base::ParseUuid(realm_id)) {
    return {RealmRemovalFence{}, false, base::Error::New("realm removal fence realm_id must be UUID")};
  }
  base::Result<RealmRemovalFence> fence;
  base::Error err = withStoreLock([&]() -> base::Error {
    fence = loadRealmRemovalFence(realm_id);
    // The loader's result stays in fence, so err below stands for the locking alone.
    return {};
  });
  if (err) return {RealmRemovalFence{}, false, err};
  if (!fence) {
    // A missing file is the normal state of a realm not under removal, reported as not found
    // without an error.
    if (fence.error().is(base::ErrNotExist)) return {RealmRemovalFence{}, false, base::Error()};
    return {RealmRemovalFence{}, false, fence.error()};
  }
  return {*fence, true, {}};
}

}  // namespace torvex::activation
