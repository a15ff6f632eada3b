/*
 * Tests the decoding of a tunnel session through DecodeTunnelSession. Key and Session build JSON
 * that is valid by default and can be spoiled in chosen parts, and Pieces feeds it in small reads
 * that the decoder has to join. The table expects either a decoded session or a given error text;
 * the second test makes the source itself fail.
 */
#include "pkg/deploy/session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::deploy {
namespace {

// One value fills the whole key, so different fills give different keys and the same fill always
// gives the same text to compare with.
std::string Key(std::uint8_t fill) {
  base::Ed25519PublicKey k;
  k.bytes.fill(fill);
  return "ssh-ed25519 " + base::Base64Encode(sshkey::Ed25519KeyBlob(k));
}

// The arguments are pasted in unescaped: a caller writes an escaped \n to put two keys in one JSON
// string, and `extra` must bring its own leading comma.
std::string Session(const std::string& helper = Key(1), const std::string& reconnect = Key(2),
                    const std::string& id = "d0d0d0d0-0000-4000-8000-000000000001",
                    const std::string& schema = "torvex.tunnel-session/v2",
                    const std::string& extra = "") {
  return "{\"schema\":\"" + schema + "\",\"deploy_request_id\":\"" + id +
         "\",\"helper_host_public_key\":\"" + helper + "\",\"reconnect_public_key\":\"" +
         reconnect + "\"" + extra + "}";
}

// A source handing out `data` in pieces of at most `piece` bytes.
base::ByteSource Pieces(std::string data, std::size_t piece = 7) {
  // The lambda cannot change its captures, so the unread rest lives behind a shared pointer, and
  // copies of the source share one read position. Once the rest is empty, n is 0, which marks the
  // end.
  auto rest = std::make_shared<std::string>(std::move(data));
  return [rest, piece](char* buf, std::size_t size) -> base::Result<std::size_t> {
    const std::size_t n = std::min({size, piece, rest->size()});
    rest->copy(buf, n);
    rest->erase(0, n);
    return n;
  };
}

TEST(TunnelSessionTest, DecodeTable) {
  // As long as the whole read limit. Behind a session it pushes the input past 16384 bytes, yet
  // the object lies inside them and decodes. The equally long run of 'a' in the table cuts the
  // object off inside a string instead.
  const std::string big_pad(kTunnelSessionLimit, ' ');
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // empty: decoded; else the error's text, or its start with "*"
  };
  const Case cases[] = {
      {"valid", Session(), ""},
      {"trailing blank lines", Session() + "\n\n  \n", ""},
      {"upper-case id", Session(Key(1), Key(2), "D0D0D0D0-0000-4000-8000-000000000001"), ""},
      {"white space beyond the window", Session() + big_pad, ""},
      {"unknown member",
       Session(Key(1), Key(2), "d0d0d0d0-0000-4000-8000-000000000001", "torvex.tunnel-session/v2",
               ",\"client_id\":\"x\""),
       "*decode tunnel session: "},
      {"second object", Session() + "{}", "decode tunnel session: trailing JSON value"},
      {"trailing text", Session() + "x", "decode tunnel session: trailing JSON value"},
      {"object over the window",
       Session(Key(1), Key(2), "d0d0d0d0-0000-4000-8000-000000000001", "torvex.tunnel-session/v2",
               ",\"x\":\"" + std::string(kTunnelSessionLimit, 'a') + "\""),
       "decode tunnel session: unexpected end of JSON input"},
      {"empty", "", "decode tunnel session: unexpected end of JSON input"},
      {"old schema",
       Session(Key(1), Key(2), "d0d0d0d0-0000-4000-8000-000000000001", "torvex.tunnel-session/v1"),
       "unsupported tunnel session schema \"torvex.tunnel-session/v1\""},
      {"id", Session(Key(1), Key(2), "deploy-1"), "deploy_request_id must be a UUID"},
      {"helper key with comment", Session(Key(1) + " helper"),
       "helper_host_public_key must be one bare ssh-ed25519 key"},
      {"helper key with options", Session("restrict " + Key(1)),
       "helper_host_public_key must be one bare ssh-ed25519 key"},
      {"two helper keys", Session(Key(1) + "\\n" + Key(3)),
       "helper_host_public_key must be one bare ssh-ed25519 key"},
      {"rsa helper key", Session("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ"),
       "helper_host_public_key must be one bare ssh-ed25519 key"},
      {"reconnect key", Session(Key(1), ""),
       "reconnect_public_key must be one bare ssh-ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<TunnelSession> got = DecodeTunnelSession(Pieces(c.input));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->HelperHostPublicKey, Key(1));
      continue;
    }
    ASSERT_FALSE(got);
    // Only the prefix is compared, so the wording that follows it may vary.
    if (c.want.front() == '*') {
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(1))) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(TunnelSessionTest, ReadErrorsAreNamed) {
  const base::Error broken = base::Error::New("context deadline exceeded");
  base::Result<TunnelSession> got = DecodeTunnelSession(
      [&](char*, std::size_t) -> base::Result<std::size_t> { return base::Fail(broken); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read tunnel session: context deadline exceeded");
  // The added prefix must not hide the cause: is() still has to find `broken` beneath it.
  EXPECT_TRUE(got.error().is(broken));
}

}  // namespace
}  // namespace torvex::deploy
