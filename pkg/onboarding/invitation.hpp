// The invitation an invitee pastes into the client: a token and the
// server's identity, address and pinned host key.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::onboarding {

inline constexpr std::string_view kInvitationSchema = "torvex.invitation/v1";

extern const base::Error ErrInvitationInvalid;  // "onboarding invitation is invalid"

struct Invitation {
  std::string Schema;
  std::string Token;  // 32 random bytes, unpadded base64url
  std::string ServerID;
  std::string ServerAddress;
  std::string KnownHost;  // a known-hosts line naming an Ed25519 key

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &Invitation::Schema), Member("token", &Invitation::Token),
                      Member("server_id", &Invitation::ServerID),
                      Member("server_address", &Invitation::ServerAddress),
                      Member("known_host", &Invitation::KnownHost)};
  }

  // ErrInvitationInvalid unless every member has its required form.
  [[nodiscard]] base::Error Validate() const;

  friend bool operator==(const Invitation&, const Invitation&) = default;
};

}  // namespace torvex::onboarding
