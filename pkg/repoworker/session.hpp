// The authenticated caller of one control ticket.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/clientview/view.hpp"

namespace torvex::repoworker {

// Built only from the client's view in the service working copy, never from
// the ticket; passed by value.
struct Session {
  std::string ClientID;
  std::string RealmID;
  // False for a read-only client or one whose capabilities deny it: the gate
  // of every managing ticket type.
  bool CanCreateRepositories = false;
  std::vector<clientview::Repository> Repositories;  // in the view's order
  // The view's role is "ro": such a client may not remove its realm or
  // change realm-wide settings either.
  bool ReadOnly = false;

  [[nodiscard]] base::Error Validate() const {
    if (base::IsBlank(ClientID)) return base::Error::New("authenticated client ID is required");
    if (!base::ParseUuid(RealmID)) return base::Error::New("authenticated realm ID must be UUID");
    return {};
  }
};

}  // namespace torvex::repoworker
