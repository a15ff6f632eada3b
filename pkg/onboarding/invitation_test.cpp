#include "pkg/onboarding/invitation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.hpp"

namespace torvex::onboarding {
namespace {

Invitation Valid() {
  return Invitation{
      .Schema = "torvex.invitation/v1",
      .Token = base::Base64URLEncode(std::string(32, '\x7f'), base::Padding::kWithout),
      .ServerID = "files.example.org",
      .ServerAddress = "files.example.org:2222",
      .KnownHost = "[files.example.org]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample",
  };
}

TEST(InvitationTest, ValidPasses) {
  EXPECT_FALSE(Valid().Validate());
  Invitation dotted = Valid();
  dotted.ServerID = "a.b..c";
  EXPECT_FALSE(dotted.Validate());
}

struct Breakage {
  std::string name;
  std::function<void(Invitation&)> apply;
};

TEST(InvitationTest, EachRuleRefuses) {
  const Breakage cases[] = {
      {"schema v2", [](Invitation& i) { i.Schema = "torvex.invitation/v2"; }},
      {"no schema", [](Invitation& i) { i.Schema.clear(); }},
      {"padded token", [](Invitation& i) { i.Token += "="; }},
      {"31-byte token",
       [](Invitation& i) {
         i.Token = base::Base64URLEncode(std::string(31, 'x'), base::Padding::kWithout);
       }},
      {"33-byte token",
       [](Invitation& i) {
         i.Token = base::Base64URLEncode(std::string(33, 'x'), base::Padding::kWithout);
       }},
      {"standard alphabet token", [](Invitation& i) { i.Token = std::string(42, 'A') + "+"; }},
      {"empty server id", [](Invitation& i) { i.ServerID.clear(); }},
      {"server id dot", [](Invitation& i) { i.ServerID = "."; }},
      {"server id dot dot", [](Invitation& i) { i.ServerID = ".."; }},
      {"server id slash", [](Invitation& i) { i.ServerID = "a/b"; }},
      {"server id backslash", [](Invitation& i) { i.ServerID = "a\\b"; }},
      {"server id space", [](Invitation& i) { i.ServerID = "a b"; }},
      {"server id tab", [](Invitation& i) { i.ServerID = "a\tb"; }},
      {"server id NUL", [](Invitation& i) { i.ServerID = std::string("a\0b", 3); }},
      {"empty address", [](Invitation& i) { i.ServerAddress.clear(); }},
      {"address scheme", [](Invitation& i) { i.ServerAddress = "ssh://files.example.org"; }},
      {"address user", [](Invitation& i) { i.ServerAddress = "me@files.example.org"; }},
      {"address path", [](Invitation& i) { i.ServerAddress = "files.example.org/x"; }},
      {"address query", [](Invitation& i) { i.ServerAddress = "files.example.org?x"; }},
      {"address fragment", [](Invitation& i) { i.ServerAddress = "files.example.org#x"; }},
      {"address leading blank", [](Invitation& i) { i.ServerAddress = " files.example.org"; }},
      {"address no-break space",
       [](Invitation& i) { i.ServerAddress = "files.example.org\u00a0"; }},
      {"known host empty", [](Invitation& i) { i.KnownHost.clear(); }},
      {"known host rsa", [](Invitation& i) { i.KnownHost = "host ssh-rsa AAAAB3Nza"; }},
      {"known host no key after type", [](Invitation& i) { i.KnownHost = "host ssh-ed25519"; }},
      {"known host trailing LF", [](Invitation& i) { i.KnownHost += "\n"; }},
      {"known host inner CR", [](Invitation& i) { i.KnownHost = "host ssh-ed25519 AAAA\rmore"; }},
      {"known host leading blank", [](Invitation& i) { i.KnownHost = " " + i.KnownHost; }},
  };
  for (const Breakage& c : cases) {
    Invitation inv = Valid();
    c.apply(inv);
    base::Error err = inv.Validate();
    EXPECT_TRUE(err.is(ErrInvitationInvalid)) << c.name;
    EXPECT_EQ(err.text(), "onboarding invitation is invalid") << c.name;
  }
}

}  // namespace
}  // namespace torvex::onboarding
