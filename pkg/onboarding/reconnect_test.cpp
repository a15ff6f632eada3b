/*
 * Checks which key texts validateBareEd25519PublicKey takes, running a table of texts through it
 * and comparing the error text.
 */
#include "pkg/onboarding/reconnect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::onboarding {
namespace {

// A fixed key body makes each run see the same text, with no comment or line feed at its end.
std::string Key() {
  base::Ed25519PublicKey k;
  k.bytes.fill(9);
  return "ssh-ed25519 " + base::Base64Encode(sshkey::Ed25519KeyBlob(k));
}

TEST(ReconnectKeyTest, OnlyOneBareEd25519Key) {
  const std::string bad = "public key must be one bare ssh-ed25519 key";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {Key(), true},
      {"  " + Key() + "\n", true},
      {"# the reconnect key\n" + Key(), true},
      {Key() + " laptop", false},
      {"restrict " + Key(), false},
      {Key() + "\n" + Key(), false},
      {"", false},
      {"ssh-ed25519 AAAA", false},
  };
  for (const Case& c : cases) {
    // Success is an error with empty text, so one comparison covers both outcomes.
    base::Error err = validateBareEd25519PublicKey(c.text);
    EXPECT_EQ(err.text(), c.ok ? "" : bad) << c.text;
  }
}

}  // namespace
}  // namespace torvex::onboarding
