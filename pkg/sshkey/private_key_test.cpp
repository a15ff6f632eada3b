#include "pkg/sshkey/private_key.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/testing.hpp"
#include "pkg/sshkey/wire.hpp"

namespace torvex::sshkey {
namespace {

using testing::KeyDir;
using testing::ReadText;
using testing::RunTool;
using testing::WriteText;

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
// Offset of the first check value in a one-key unencrypted Ed25519 file:
// magic, "none", "none", "", key count, public blob, section length.
constexpr std::size_t kCheckOffset = 15 + 8 + 8 + 4 + 4 + (4 + 51) + 4;

std::string Body(const std::string& armoured) {
  std::string encoded;
  for (std::size_t i = kBegin.size(); i < armoured.size() - kEnd.size(); ++i) {
    if (armoured[i] != '\n') encoded.push_back(armoured[i]);
  }
  auto raw = base::Base64Decode(encoded);
  EXPECT_TRUE(raw);
  return raw.value_or("");
}

std::string Armour(const std::string& body) {
  return std::string(kBegin) + base::Base64Encode(body) + "\n" + std::string(kEnd);
}

// The "ssh-ed25519 <base64>" part of a public key line.
std::string KeyPart(const std::string& line) {
  const std::size_t second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, std::min(second, line.find('\n')));
}

base::RandomSource Fixed(std::string bytes) {
  return [bytes](std::size_t n) -> base::Result<std::string> { return bytes.substr(0, n); };
}

TEST(PrivateKeyTest, ReadsSshKeygenKeyAndWritesItBackByteForByte) {
  KeyDir dir;
  const std::string file = dir.Generate("id", "ed25519", "worker key");
  const std::string text = ReadText(file);
  auto key = ParsePrivateKey(text);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->comment, "worker key");

  // The public key is the one ssh-keygen derives from the file.
  testing::Run derived = RunTool("ssh-keygen", {"-y", "-f", file});
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  EXPECT_EQ(FormatAuthorizedKey(Ed25519AuthorizedKey(key->key.public_key())), KeyPart(derived.out));

  // With ssh-keygen's check value our writer produces its very file.
  const std::string check = Body(text).substr(kCheckOffset, 4);
  auto written = FormatPrivateKey(*key, Fixed(check));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, text);
}

TEST(PrivateKeyTest, SshKeygenAcceptsWhatWeWrite) {
  KeyDir dir;
  auto fresh = base::GenerateEd25519();
  ASSERT_TRUE(fresh);
  for (const std::string comment : {"", "a comment of some length"}) {
    SCOPED_TRACE(comment);
    PrivateKey key{*fresh, comment};
    auto text = FormatPrivateKey(key);
    ASSERT_TRUE(text) << text.error().text();
    const std::string file = dir.path() + "/ours";
    WriteText(file, *text, 0600);
    testing::Run derived = RunTool("ssh-keygen", {"-y", "-f", file});
    ASSERT_EQ(derived.exit_code, 0) << derived.err;
    EXPECT_EQ(KeyPart(derived.out), FormatAuthorizedKey(Ed25519AuthorizedKey(fresh->public_key())));

    auto back = ParsePrivateKey(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->key.seed(), fresh->seed());
    EXPECT_EQ(back->comment, comment);
  }
}

TEST(PrivateKeyTest, ToleratesWhiteSpaceAroundAndInside) {
  KeyDir dir;
  const std::string text = ReadText(dir.Generate("id"));
  std::string spaced = "\n  " + text + "\r\n\n";
  spaced.insert(kBegin.size() + 10, "\r\n");
  EXPECT_TRUE(ParsePrivateKey(spaced));
}

TEST(PrivateKeyTest, RefusesEncryptedAndOtherKeys) {
  KeyDir dir;
  auto encrypted = ParsePrivateKey(ReadText(dir.Generate("enc", "ed25519", "c", "secret pass")));
  ASSERT_FALSE(encrypted);
  EXPECT_TRUE(encrypted.error().is(ErrEncryptedKey));
  EXPECT_FALSE(ParsePrivateKey(ReadText(dir.Generate("ec", "ecdsa"))));
}

TEST(PrivateKeyTest, RefusesDamagedFiles) {
  KeyDir dir;
  const std::string text = ReadText(dir.Generate("id"));
  const std::string body = Body(text);
  const std::size_t section = kCheckOffset;     // the private section starts here
  const std::size_t padding = body.size() - 1;  // last byte: padding (or the comment)

  auto with = [&](const std::function<void(std::string&)>& change) {
    std::string b = body;
    change(b);
    return Armour(b);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no armour", std::string(text.substr(kBegin.size()))},
      {"garbage", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"wrong magic", with([](std::string& b) { b[0] = 'x'; })},
      {"check values differ", with([&](std::string& b) { b[section] ^= 1; })},
      {"two keys", with([](std::string& b) { b[15 + 8 + 8 + 4 + 3] = 2; })},
      {"public key differs", with([](std::string& b) { b[15 + 8 + 8 + 4 + 4 + 4 + 20] ^= 1; })},
      {"truncated", with([](std::string& b) { b.resize(b.size() - 8); })},
      {"bad padding", with([&](std::string& b) { b[padding] = 9; })},
      {"seed does not fit the public key",
       with([&](std::string& b) { b[section + 8 + 15 + 36 + 4] ^= 1; })},
  };
  for (const auto& [name, damaged] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParsePrivateKey(damaged));
  }
}

}  // namespace
}  // namespace torvex::sshkey
