// SSH_ASKPASS for tunnel logins in tests. The prompt (argv[1]) is written to
// $TORVEX_ASKPASS_LOG; the answer is $TORVEX_ASKPASS_CODE, or, with
// $TORVEX_ASKPASS_SEED (a file of 32 seed bytes) and $TORVEX_ASKPASS_DEPLOY,
// the reconnect answer that key gives to the prompt's nonce.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/ed25519.hpp"
#include "base/encoding.hpp"
#include "pkg/onboarding/reconnect.hpp"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

int main(int argc, char** argv) {
  namespace base = torvex::base;
  namespace onboarding = torvex::onboarding;
  const std::string prompt = argc > 1 ? argv[1] : "";
  if (const std::string log = Env("TORVEX_ASKPASS_LOG"); !log.empty()) {
    std::ofstream(log, std::ios::binary) << prompt;
  }
  if (const std::string code = Env("TORVEX_ASKPASS_CODE"); !code.empty()) {
    std::cout << code << "\n";
    return 0;
  }
  std::ifstream seed_file(Env("TORVEX_ASKPASS_SEED"), std::ios::binary);
  std::stringstream seed;
  seed << seed_file.rdbuf();
  base::Result<base::Ed25519PrivateKey> key = base::Ed25519FromSeed(seed.str());
  base::Result<onboarding::ReconnectNonce> nonce = onboarding::ParseReconnectChallenge(prompt);
  if (!key || !nonce) {
    std::cerr << "askpass: no key or no challenge\n";
    return 1;
  }
  const std::string id = Env("TORVEX_ASKPASS_DEPLOY");
  base::Result<std::string> sig =
      base::Ed25519Sign(*key, onboarding::reconnectSignedMessage(*nonce, id));
  if (!sig) return 1;
  std::cout << onboarding::kReconnectResponsePrefix << id << "."
            << base::Base64URLEncode(*sig, base::Padding::kWithout) << "\n";
  return 0;
}
