/*
 * Forwards realm lookups and the session barrier to a shared activation manager.
 */
#include "internal/servertool/activation_readers.hpp"

namespace torvex::servertool {

std::tuple<RealmRemovalFence, bool, base::Error> activationReaders::RealmRemovalFenceForRealm(
    std::string_view realm_id) const {
  auto [fence, found, err] = Manager->RealmRemovalFenceForRealm(realm_id);
  // Only the operation id is carried over. The fence is built even when found is false or err is
  // set, so callers must look at those first.
  return {RealmRemovalFence{fence.operation_id}, found, err};
}

std::tuple<base::Time, bool, base::Error> activationReaders::RealmActivatedAt(
    std::string_view realm_id) const {
  return Manager->RealmActivatedAt(realm_id);
}

std::function<base::Error(const base::Context&, const std::string&,
                          const std::function<base::Error()>&)>
realmSessionsStopped(std::shared_ptr<const activation::Manager> manager) {
  // The closure owns a share of the manager, keeping it alive after the caller's pointer is gone.
  return [manager = std::move(manager)](const base::Context& ctx, const std::string& realm_id,
                                        const std::function<base::Error()>& step) {
    return manager->WithRealmSessionsStopped(ctx, realm_id, step);
  };
}

}  // namespace torvex::servertool
