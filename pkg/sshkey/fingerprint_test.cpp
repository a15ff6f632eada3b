#include "pkg/sshkey/fingerprint.hpp"

#include <gtest/gtest.h>

#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/testing.hpp"

namespace torvex::sshkey {
namespace {

using testing::KeyDir;
using testing::ReadText;
using testing::RunTool;

TEST(FingerprintTest, MatchesSshKeygen) {
  KeyDir dir;
  for (const char* type : {"ed25519", "ecdsa"}) {
    SCOPED_TRACE(type);
    const std::string pub = dir.Generate(std::string("k-") + type, type) + ".pub";
    auto parsed = ParseAuthorizedKey(ReadText(pub));
    ASSERT_TRUE(parsed) << parsed.error().text();
    // "256 SHA256:<base64> comment (ED25519)"
    testing::Run run = RunTool("ssh-keygen", {"-l", "-E", "sha256", "-f", pub});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::size_t start = run.out.find(' ') + 1;
    const std::string expected = run.out.substr(start, run.out.find(' ', start) - start);
    EXPECT_EQ(FingerprintSHA256(parsed->key.key_blob), expected);
  }
}

}  // namespace
}  // namespace torvex::sshkey
