/*
 * Lets four server services stand behind the interfaces that the removal executor calls. Each
 * method hands its arguments on and returns the service's answer unchanged, so errors reach the
 * executor as they are. The adapters hold nothing but a shared pointer, which must not be null
 * when a method is called.
 */
#include "internal/servertool/realm_removal_bindings.hpp"

namespace torvex::servertool {

base::Error managerRealmRemoval::FenceRealmRemoval(std::string_view realm_id,
                                                   std::string_view operation_id,
                                                   const std::vector<std::string>& client_ids) const {
  return Manager->FenceRealmRemoval(realm_id, operation_id, client_ids);
}

base::Result<std::vector<std::string>> managerRealmRemoval::RevokeRealmRemoval(
    const base::Context& ctx, std::string_view realm_id, std::string_view operation_id,
    const std::vector<std::string>& client_ids, std::string_view reason) const {
  return Manager->RevokeRealmRemoval(ctx, realm_id, operation_id, client_ids, reason);
}

base::Error publisherRealmGrants::WithdrawRealmGrants(
    const base::Context& ctx, const std::string& realm_id,
    const std::vector<std::string>& repo_ids) const {
  return Publisher->WithdrawRealmGrants(ctx, realm_id, repo_ids);
}

base::Error guiBlobRealmEraser::DeleteRealm(std::string_view realm_id) const {
  return Store->DeleteRealm(realm_id);
}

base::Result<std::int64_t> channelRealmEraser::DeleteRealm(std::string_view realm_id) const {
  // The view is copied into a string for this call. The executor checks the result for an error
  // and ignores the count.
  return Store->DeleteRealm(std::string(realm_id));
}

}  // namespace torvex::servertool
