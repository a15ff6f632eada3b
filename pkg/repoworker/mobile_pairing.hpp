// The services behind MOBILE_PAIRING and CLIENT_DEACTIVATE: a minter of
// mobile pairings (the onboarding store) and the detachment of a client
// (the activation manager).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace torvex::repoworker {

// One repository handed to a pairing.
struct MobilePairingRepoGrant {
  std::string RepoID;
  std::string Access;
  std::string AttachmentPolicy;
  friend bool operator==(const MobilePairingRepoGrant&, const MobilePairingRepoGrant&) = default;
};

class MobilePairingMinter {
 public:
  virtual ~MobilePairingMinter() = default;
  // A pairing of `realm_id` for the grants: its one-time code and expiry.
  [[nodiscard]] virtual base::Result<std::pair<std::string, base::Time>> CreatePairing(
      std::string_view realm_id, const std::vector<MobilePairingRepoGrant>& grants) const = 0;
};

class ClientDetacher {
 public:
  virtual ~ClientDetacher() = default;
  // Revokes the client's activation; the service revision of the revocation.
  [[nodiscard]] virtual base::Result<std::int64_t> DetachClient(const base::Context& ctx,
                                                                std::string_view client_id) const = 0;
};

}  // namespace torvex::repoworker
