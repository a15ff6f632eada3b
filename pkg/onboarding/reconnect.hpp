// The key a client signs its later tunnel logins with, the challenge the
// login helper shows and the signed answer that comes back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"

namespace torvex::onboarding {

// One bare "ssh-ed25519" key: no options, no comment, nothing after it;
// else "public key must be one bare ssh-ed25519 key".
base::Error validateBareEd25519PublicKey(std::string_view text);

// Domain separation of reconnect signatures: 19 bytes of text and a zero
// byte. Clients sign with the same constant.
inline constexpr std::string_view kReconnectSignatureLabel{"torvex-reconnect-v1\0", 20};

inline constexpr std::string_view kReconnectChallengeMarker = "Torvex authentication nonce: ";
inline constexpr std::string_view kReconnectResponsePrefix = "TORVEX-R1.";
inline constexpr std::size_t kReconnectNonceSize = 32;

using ReconnectNonce = std::array<std::uint8_t, kReconnectNonceSize>;

// "Torvex authentication nonce: <43 base64url characters>:\n" over 32 bytes
// of `random` (the system's source when empty); the source's error.
base::Result<std::string> NewReconnectChallenge(const base::RandomSource& random = {});

// The nonce of a challenge this system made, allowing one trailing line
// feed and a prefix "(...) " of at most 256 bytes without line breaks;
// else "invalid reconnect challenge".
base::Result<ReconnectNonce> ParseReconnectChallenge(std::string_view challenge);

struct ReconnectResponse {
  std::string DeployRequestID;  // exactly as written
  std::string Format;           // "ssh-ed25519"
  std::string Signature;        // 64 bytes
};

// "TORVEX-R1.<uuid>.<unpadded base64url of 64 bytes>"; else "invalid
// reconnect response".
base::Result<ReconnectResponse> decodeReconnectResponse(std::string_view answer);

// What the client signs: the label, the nonce, a zero byte, the id.
std::string reconnectSignedMessage(const ReconnectNonce& nonce, std::string_view deploy_request_id);

}  // namespace torvex::onboarding
