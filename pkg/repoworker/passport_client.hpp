// The client lookup of the passport replacement authority: which realm a
// client belongs to, from its record in the service working copy.
#pragma once

#include <string>

#include "base/error.hpp"

namespace torvex::repoworker {

extern const base::Error ErrPassportReplacementDenied;  // "passport replacement is not authorized"

struct passportClientIdentity {
  std::string schema;
  std::string client_id;
  std::string realm_id;
  std::string state;
};

struct PassportReplacementAuthority {
  std::string ServiceWC;

  // The client record of an active or revoked client whose realm id is a
  // UUID; read and decode failures pass through, any other mismatch is
  // ErrPassportReplacementDenied.
  [[nodiscard]] base::Result<passportClientIdentity> client(const std::string& client_id) const;
};

}  // namespace torvex::repoworker
