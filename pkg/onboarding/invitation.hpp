// The invitation an invitee pastes into the client: a token and the
// server's identity, address and pinned host key.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/random.hpp"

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

inline constexpr std::string_view kInvitationTextPrefix = "torvex-invite:v1:";

// "torvex-invite:v1:" and the unpadded base64url of the invitation's compact
// JSON (members in declared order, "<", ">" and "&" escaped). An invitation
// that fails Validate is ErrInvitationInvalid.
base::Result<std::string> EncodeInvitation(const Invitation& invitation);

// 32 bytes of `random` in unpadded base64url; "generate invitation token: %w".
base::Result<std::string> newInvitationToken(const base::RandomSource& random);

// Unpadded standard base64 of the SHA-256 of the token text, as tickets
// store it.
std::string invitationTokenHash(std::string_view token);

}  // namespace torvex::onboarding
