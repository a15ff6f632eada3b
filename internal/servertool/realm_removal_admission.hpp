// Admission while the caller's realm is being removed: only the removal's
// own confirmation and owner label lookups pass.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "pkg/repoworker/dispatcher.hpp"

namespace torvex::servertool {

// "realm removal admission service is unavailable"
extern const base::Error ErrRealmRemovalAdmissionUnavailable;
// "authenticated realm is being removed"
extern const base::Error ErrRealmBeingRemoved;

struct RealmRemovalFence {
  std::string operation_id;
};

class realmRemovalFenceReader {
 public:
  virtual ~realmRemovalFenceReader() = default;
  // The realm's fence and whether there is one.
  virtual std::tuple<RealmRemovalFence, bool, base::Error> RealmRemovalFenceForRealm(
      std::string_view realm_id) const = 0;
};

struct realmRemovalAdmission final : repoworker::SessionAdmission {
  std::shared_ptr<const realmRemovalFenceReader> Fences;

  base::Error Admit(const repoworker::Session& session,
                    const control::v1::Ticket& ticket) const override;
};

}  // namespace torvex::servertool
