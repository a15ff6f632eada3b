#include "pkg/sshkey/authorized_keys.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "pkg/sshkey/testing.hpp"
#include "pkg/sshkey/wire.hpp"

namespace torvex::sshkey {
namespace {

using testing::KeyDir;
using testing::ReadText;

// A fixed Ed25519 key in authorized_keys form.
std::string Blob(std::uint8_t fill = 7) {
  base::Ed25519PublicKey key;
  key.bytes.fill(fill);
  return Ed25519KeyBlob(key);
}
std::string B64(std::uint8_t fill = 7) { return base::Base64Encode(Blob(fill)); }

TEST(AuthorizedKeyTest, ParsesWhatSshKeygenWrites) {
  KeyDir dir;
  const std::string pub = ReadText(dir.Generate("id", "ed25519", "torvex:me") + ".pub");
  auto parsed = ParseAuthorizedKey(pub);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->key.key_type, "ssh-ed25519");
  EXPECT_TRUE(parsed->key.options.empty());
  EXPECT_EQ(parsed->key.comment, "torvex:me");
  EXPECT_TRUE(parsed->rest.empty());
  EXPECT_TRUE(ParseEd25519KeyBlob(parsed->key.key_blob));
  // Formatting gives the file's line back.
  EXPECT_EQ(FormatAuthorizedKey(parsed->key) + "\n", pub);

  // Other key types are read by their blob's type name.
  const std::string ecdsa = ReadText(dir.Generate("ec", "ecdsa", "") + ".pub");
  auto other = ParseAuthorizedKey(ecdsa);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->key.key_type, "ecdsa-sha2-nistp256");
  EXPECT_EQ(FormatAuthorizedKey(other->key), ecdsa.substr(0, ecdsa.find_last_not_of(" \n") + 1));
}

struct GoodCase {
  std::string name;
  std::string text;
  std::vector<std::string> options;
  std::string comment;
  std::string rest;
};

TEST(AuthorizedKeyTest, ReadsOptionsCommentAndRest) {
  const std::string k = "ssh-ed25519 " + B64();
  const std::vector<GoodCase> cases = {
      {"bare", k, {}, "", ""},
      {"comment with blanks", k + "  my  key \t", {}, "my  key", ""},
      {"tabs as separators", "ssh-ed25519\t" + B64() + "\tc", {}, "c", ""},
      {"line end and rest", k + " c\r\nnext line\n", {}, "c", "next line\n"},
      {"comment and blank lines first", "\n# a comment\n   \n" + k + "\n", {}, "", ""},
      {"options",
       "restrict,command=\"/usr/bin/entry a b\" " + k + " torvex:x",
       {"restrict", "command=\"/usr/bin/entry a b\""},
       "torvex:x",
       ""},
      {"escaped quote and comma inside quotes",
       R"(command="echo \"a, b\"",no-pty )" + k,
       {R"(command="echo \"a, b\"")", "no-pty"},
       "",
       ""},
      {"blanks before the line", "  \t" + k, {}, "", ""},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseAuthorizedKey(c.text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->key.key_type, "ssh-ed25519");
    EXPECT_EQ(parsed->key.key_blob, Blob());
    EXPECT_EQ(parsed->key.options, c.options);
    EXPECT_EQ(parsed->key.comment, c.comment);
    EXPECT_EQ(parsed->rest, c.rest);
  }
}

TEST(AuthorizedKeyTest, RefusesBrokenEntries) {
  std::string long_blob = Blob();
  long_blob.push_back('x');
  std::string short_key;
  AppendString(short_key, "ssh-ed25519");
  AppendString(short_key, std::string(31, 'k'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"only comments", "# nothing\n\n"},
      {"type alone", "ssh-ed25519"},
      {"type with bad base64", "ssh-ed25519 AAAA!!!!"},
      {"cut base64", "ssh-ed25519 " + B64().substr(0, B64().size() - 1)},
      {"type differs from blob", "ssh-rsa " + B64()},
      {"trailing bytes in blob", "ssh-ed25519 " + base::Base64Encode(long_blob)},
      {"short key", "ssh-ed25519 " + base::Base64Encode(short_key)},
      {"unterminated quote", "command=\"x ssh-ed25519 " + B64()},
      {"options without key", "restrict,no-pty"},
      {"empty option", "restrict,,no-pty ssh-ed25519 " + B64()},
      {"carriage return inside the line", "ssh-ed25519 " + B64() + "\rhidden"},
      // The first entry decides; a valid key on a later line does not save it.
      {"garbage before a key", "garbage\nssh-ed25519 " + B64()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParseAuthorizedKey(text));
  }
  EXPECT_TRUE(ParseAuthorizedKey("").error().is(ErrNoKey));
  EXPECT_TRUE(ParseAuthorizedKey("ssh-rsa " + B64()).error().is(ErrKeyTypeMismatch));
}

TEST(AuthorizedKeyTest, FormatsEd25519Entries) {
  base::Ed25519PublicKey key;
  key.bytes.fill(7);
  AuthorizedKey entry = Ed25519AuthorizedKey(key, "torvex:client");
  EXPECT_EQ(FormatAuthorizedKey(entry), "ssh-ed25519 " + B64() + " torvex:client");
  entry.options = {"restrict", "command=\"/e op c\""};
  const std::string line = FormatAuthorizedKey(entry);
  EXPECT_EQ(line, "restrict,command=\"/e op c\" ssh-ed25519 " + B64() + " torvex:client");
  auto back = ParseAuthorizedKey(line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->key, entry);
  EXPECT_EQ(FormatAuthorizedKey(Ed25519AuthorizedKey(key)), "ssh-ed25519 " + B64());
}

TEST(Ed25519KeyBlobTest, WireFormat) {
  const std::string blob = Blob(9);
  ASSERT_EQ(blob.size(), 4 + 11 + 4 + 32u);
  EXPECT_EQ(blob.substr(0, 15), std::string("\0\0\0\x0bssh-ed25519", 15));
  EXPECT_EQ(blob.substr(15, 4), std::string("\0\0\0\x20", 4));
  auto key = ParseEd25519KeyBlob(blob);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes[0], 9);
  EXPECT_FALSE(ParseEd25519KeyBlob(blob.substr(0, blob.size() - 1)));
  EXPECT_FALSE(ParseEd25519KeyBlob(blob + "x"));
}

}  // namespace
}  // namespace torvex::sshkey

namespace torvex::sshkey {
namespace {

TEST(SingleEd25519KeyTest, TakesTheFirstValidLineAndNothingAfterIt) {
  const std::string key = "ssh-ed25519 " + base::Base64Encode([] {
    base::Ed25519PublicKey k;
    k.bytes.fill(3);
    return Ed25519KeyBlob(k);
  }());
  struct Case {
    std::string text;
    bool ok;
    std::string comment;
  };
  const Case cases[] = {
      {key, true, ""},
      {"  \n" + key + " \n\n", true, ""},
      {"# note\n" + key, true, ""},
      {"not a key\n" + key + " laptop", true, "laptop"},
      {key + "\n" + key, false, ""},
      {key + "\ngarbage", false, ""},
      {"restrict " + key, false, ""},
      {"", false, ""},
      {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC", false, ""},
  };
  for (const Case& c : cases) {
    base::Result<AuthorizedKey> got = ParseSingleEd25519Key(c.text);
    EXPECT_EQ(bool(got), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->comment, c.comment) << c.text;
    }
  }
}

}  // namespace
}  // namespace torvex::sshkey
