// Feeds unverified bytes to both signify readings: as a release key to be
// canonicalised, and as the key or the signature file of a verification.
// Nothing may crash; a canonical key must be its own canonical form and
// read for verification like the key it came from; no input but the real
// signature may verify.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/releaseenvelope/signify.hpp"
#include "internal/releaseenvelope/testing.hpp"

namespace {

namespace re = torvex::releaseenvelope;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Fixture {
  std::string key;
  std::string message = "release document";
  std::string signature;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    auto key = re::testing::SignifyKey::Generate();
    check(key.has_value(), "key generation failed");
    out.key = key->PublicKeyFile();
    auto sig = key->Sign(out.message);
    check(sig.has_value(), "signing failed");
    out.signature = *sig;
    return out;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Fixture& f = fixture();

  auto canonical = re::CanonicalSignifyPublicKey(input);
  if (canonical) {
    auto again = re::CanonicalSignifyPublicKey(*canonical);
    check(again.has_value() && *again == *canonical, "canonical key is not a fixed point");
    // The canonical form passes the strict reading whenever it fits.
    const torvex::base::Error err = re::VerifySignifySignature(*canonical, f.message, f.signature);
    check(err.text().rfind("parse release key:", 0) != 0 || canonical->size() > 2048,
          "canonical key refused by the verification reading");
  }

  const torvex::base::Error as_key = re::VerifySignifySignature(input, f.message, f.signature);
  if (as_key.ok()) check(input == f.key, "a different key verified the signature");

  const torvex::base::Error as_sig = re::VerifySignifySignature(f.key, f.message, input);
  if (as_sig.ok()) {
    // Only the comment line may differ from the real signature.
    const std::string_view real(f.signature);
    check(input.substr(input.find('\n')) == real.substr(real.find('\n')),
          "a forged signature verified");
  }
  return 0;
}
