/*
 * Builds and reads the texts exchanged in a reconnect login. A nonce put into a challenge by
 * NewReconnectChallenge comes back out through ParseReconnectChallenge, and reconnectSignedMessage
 * joins it with the id of the decoded answer into the bytes a signature covers. No state is kept
 * between calls, and a decoded signature has only been measured here, not verified.
 */
#include "pkg/onboarding/reconnect.hpp"

#include <algorithm>
#include <vector>

#include "base/ed25519.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::onboarding {

namespace {

constexpr std::size_t kMaxChallengePrefix = 256;

base::Error InvalidChallenge() { return base::Error::New("invalid reconnect challenge"); }
base::Error InvalidResponse() { return base::Error::New("invalid reconnect response"); }

// Empty pieces are kept, so n dots give n + 1 parts: "a..b" gives "a", "" and "b". The parts are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

base::Error validateBareEd25519PublicKey(std::string_view text) {
  base::Result<sshkey::AuthorizedKey> key = sshkey::ParseSingleEd25519Key(text);
  if (!key || !key->comment.empty()) {
    return base::Error::New("public key must be one bare ssh-ed25519 key");
  }
  return {};
}

base::Result<std::string> NewReconnectChallenge(const base::RandomSource& random) {
  // Mixing an lvalue with a temporary makes the conditional yield a temporary, which this
  // reference keeps alive until the function returns.
  const base::RandomSource& source = random ? random : base::RandomSource(base::RandomBytes);
  base::Result<std::string> nonce = source(kReconnectNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  if (nonce->size() != kReconnectNonceSize) {
    return base::Fail(base::Errorf("random source returned {} bytes, want {}", nonce->size(),
                                   kReconnectNonceSize));
  }
  return std::string(kReconnectChallengeMarker) +
         base::Base64URLEncode(*nonce, base::Padding::kWithout) + ":\n";
}

base::Result<ReconnectNonce> ParseReconnectChallenge(std::string_view challenge) {
  // Only one line feed goes; after "\r\n" the carriage return stays and the colon test below
  // fails.
  if (challenge.ends_with('\n')) challenge.remove_suffix(1);
  const std::size_t at = challenge.find(kReconnectChallengeMarker);
  if (at == std::string_view::npos || !challenge.ends_with(':')) {
    return base::Fail(InvalidChallenge());
  }
  if (at > 0) {
    const std::string_view prefix = challenge.substr(0, at);
    // The shortest prefix that passes is "() ", 3 bytes long.
    if (prefix.size() > kMaxChallengePrefix || prefix.size() < 3 || prefix.front() != '(' ||
        !prefix.ends_with(") ") || prefix.find_first_of("\r\n") != std::string_view::npos) {
      return base::Fail(InvalidChallenge());
    }
  }
  const std::size_t begin = at + kReconnectChallengeMarker.size();
  // Keeps the length below, size - 1 - begin, from wrapping under zero.
  if (challenge.size() < begin + 1) return base::Fail(InvalidChallenge());
  const std::string_view encoded = challenge.substr(begin, challenge.size() - 1 - begin);
  base::Result<std::string> raw = base::Base64URLDecode(encoded, base::Padding::kWithout);
  if (!raw || raw->size() != kReconnectNonceSize) return base::Fail(InvalidChallenge());
  ReconnectNonce nonce{};
  std::copy(raw->begin(), raw->end(), nonce.begin());
  return nonce;
}

base::Result<ReconnectResponse> decodeReconnectResponse(std::string_view answer) {
  const std::vector<std::string_view> parts = SplitDots(answer);
  if (parts.size() != 3 || parts[0] != "TORVEX-R1" || !base::ParseUuid(parts[1])) {
    return base::Fail(InvalidResponse());
  }
  base::Result<std::string> signature = base::Base64URLDecode(parts[2], base::Padding::kWithout);
  if (!signature || signature->size() != base::kEd25519SignatureSize) {
    return base::Fail(InvalidResponse());
  }
  // The id keeps the client's own spelling because its bytes go into the signed message; a
  // normalised form would no longer match the signature.
  return ReconnectResponse{.DeployRequestID = std::string(parts[1]),
                           .Format = "ssh-ed25519",
                           .Signature = *std::move(signature)};
}

std::string reconnectSignedMessage(const ReconnectNonce& nonce,
                                   std::string_view deploy_request_id) {
  // Building from the view keeps the label's zero byte. With a 36-character id the message is 20 +
  // 32 + 1 + 36 = 89 bytes.
  std::string message(kReconnectSignatureLabel);
  message.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  message.push_back('\0');
  message.append(deploy_request_id);
  return message;
}

}  // namespace torvex::onboarding
