// The two reconnect decoders of the login helper. A challenge that parses
// must carry its nonce as the text before the final colon, and a challenge
// made from that nonce must parse to it again; an answer that decodes must
// be exactly its parts written back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.hpp"
#include "fuzz/fuzz_check.hpp"
#include "pkg/onboarding/reconnect.hpp"

namespace onboarding = torvex::onboarding;
namespace base = torvex::base;
using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  base::Result<onboarding::ReconnectNonce> nonce = onboarding::ParseReconnectChallenge(input);
  if (nonce) {
    const std::string raw(nonce->begin(), nonce->end());
    const std::string encoded = base::Base64URLEncode(raw, base::Padding::kWithout);
    std::string body = input;
    if (body.ends_with('\n')) body.pop_back();
    check(body.ends_with(std::string(onboarding::kReconnectChallengeMarker) + encoded + ":"),
          "nonce is not the text before the colon");
    check(body.size() <= onboarding::kReconnectChallengeMarker.size() + 44 + 256,
          "prefix over its limit");
    base::Result<std::string> made = onboarding::NewReconnectChallenge(
        [&](std::size_t n) -> base::Result<std::string> { return raw.substr(0, n); });
    check(made && onboarding::ParseReconnectChallenge(*made) == nonce, "made challenge differs");
  }

  base::Result<onboarding::ReconnectResponse> r = onboarding::decodeReconnectResponse(input);
  if (r) {
    check(r->Signature.size() == 64, "signature is not 64 bytes");
    check(r->Format == "ssh-ed25519", "format");
    const std::string again = "TORVEX-R1." + r->DeployRequestID + "." +
                              base::Base64URLEncode(r->Signature, base::Padding::kWithout);
    check(again == input, "answer does not write back");
  }
  return 0;
}
