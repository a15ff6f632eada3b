// Admission of demo realms past their time to live, and the ordered chain
// of admissions the repository-control process asks.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/dispatcher.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

extern const base::Error errDemoRealmExpired;          // "demo realm has expired"
extern const base::Error ErrDemoAdmissionUnavailable;  // "demo admission service is unavailable"

class realmActivationReader {
 public:
  virtual ~realmActivationReader() = default;
  // When the realm was first activated, and whether it was.
  virtual std::tuple<base::Time, bool, base::Error> RealmActivatedAt(
      std::string_view realm_id) const = 0;
};

struct demoRealmAdmission final : repoworker::SessionAdmission {
  serverconfig::DemoPolicy Policy;
  std::shared_ptr<const realmActivationReader> Activations;
  std::function<base::Time()> Now;  // absent: the system clock

  base::Error Admit(const repoworker::Session& session,
                    const control::v1::Ticket& ticket) const override;
};

// Asks each member in order; the first refusal wins. Empty admits.
struct admissionChain final : repoworker::SessionAdmission {
  std::vector<std::shared_ptr<const repoworker::SessionAdmission>> Members;

  base::Error Admit(const repoworker::Session& session,
                    const control::v1::Ticket& ticket) const override;
};

}  // namespace torvex::servertool
