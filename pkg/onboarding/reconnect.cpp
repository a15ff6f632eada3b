#include "pkg/onboarding/reconnect.hpp"

#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::onboarding {

base::Error validateBareEd25519PublicKey(std::string_view text) {
  base::Result<sshkey::AuthorizedKey> key = sshkey::ParseSingleEd25519Key(text);
  if (!key || !key->comment.empty()) {
    return base::Error::New("public key must be one bare ssh-ed25519 key");
  }
  return {};
}

}  // namespace torvex::onboarding
