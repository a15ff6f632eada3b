// The worker's activation manager in the roles other parts of the worker
// give it: the reader of realm removal fences and realm activation times for
// the ticket admissions, and the session barrier of the service publisher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/servertool/demo_policy.hpp"
#include "internal/servertool/realm_removal_admission.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::servertool {

struct activationReaders final : realmRemovalFenceReader, realmActivationReader {
  explicit activationReaders(std::shared_ptr<const activation::Manager> manager)
      : Manager(std::move(manager)) {}

  std::shared_ptr<const activation::Manager> Manager;

  std::tuple<RealmRemovalFence, bool, base::Error> RealmRemovalFenceForRealm(
      std::string_view realm_id) const override;
  std::tuple<base::Time, bool, base::Error> RealmActivatedAt(
      std::string_view realm_id) const override;
};

// The service publisher's WithRealmSessionsStopped, served by `manager`.
std::function<base::Error(const base::Context&, const std::string&,
                          const std::function<base::Error()>&)>
realmSessionsStopped(std::shared_ptr<const activation::Manager> manager);

}  // namespace torvex::servertool
