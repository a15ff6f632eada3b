// The credential of one invited recipient of a share or upload channel:
// only the hash of the invitation token is stored.
#pragma once

#include <string>
#include <tuple>

#include "base/json.hpp"

namespace torvex::publicshares::channel {

struct RecipientCredential {
  std::string email;
  std::string token_sha256;
  std::string epoch;

  static auto json_members() {
    using base::json::Member;
    using R = RecipientCredential;
    return std::tuple{Member("email", &R::email), Member("token_sha256", &R::token_sha256),
                      Member("epoch", &R::epoch)};
  }
  friend bool operator==(const RecipientCredential&, const RecipientCredential&) = default;
};

}  // namespace torvex::publicshares::channel
