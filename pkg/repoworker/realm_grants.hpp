// Realm grants: one realm opening one of its repositories to another realm,
// and the realm directory of the realms a repository can be shared with.
// The operations are members of ServicePublisher (service_publisher.hpp).
#pragma once

#include <string>

#include "base/error.hpp"

namespace torvex::repoworker {

// One row of the realm directory.
struct RealmGrantRecipient {
  std::string RealmID;
  std::string Alias;
  std::string Access;  // empty without an active grant
  std::string State;   // empty without a grant record

  friend bool operator==(const RealmGrantRecipient&, const RealmGrantRecipient&) = default;
};

// Marks a failure of the session barrier itself (its lock wait, the
// sessions not ending in time): nothing was written, so the request may be
// repeated. The error keeps the barrier's own text.
struct SessionBarrierFailure {};

[[nodiscard]] inline bool isSessionBarrierFailure(const base::Error& err) {
  return err.as<SessionBarrierFailure>() != nullptr;
}

}  // namespace torvex::repoworker
