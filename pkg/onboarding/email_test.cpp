/*
 * Tests the address rule with tables of accepted and refused inputs, many of them right at a
 * length limit or one byte past it. A last test holds the DNS name check to the same verdicts as
 * the domain half of an address.
 */
#include "pkg/onboarding/email.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::onboarding {
namespace {

TEST(CanonicalEmailTest, TrimsAndLowerCasesTheDomainOnly) {
  base::Result<std::string> got = canonicalEmail("  Ada.Lovelace@Example.ORG \t");
  ASSERT_TRUE(got) << got.error().text();
  // The capitals before the "@" survive, while those after it do not.
  EXPECT_EQ(*got, "Ada.Lovelace@example.org");
}

TEST(CanonicalEmailTest, Accepted) {
  const std::string cases[] = {
      "a@b",  // one label, no dot
      "!#$%&'*+-/=?^_`{|}~@x.y",
      std::string(64, 'l') + "@example.org",
      "x@" + std::string(63, 'd') + ".org",
      "x@" + std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(63, 'd'),  // 253 bytes
      "x@a-b.c0",
  };
  // The longest domain has labels of 61, 63, 63 and 63 bytes and three dots, 253 in all.
  for (const std::string& address : cases) {
    EXPECT_TRUE(canonicalEmail(address)) << address;
  }
}

TEST(CanonicalEmailTest, Refused) {
  const std::string cases[] = {
      "",
      "plain",
      "a@b@c",
      "@example.org",
      "a@",
      ".a@example.org",
      "a.@example.org",
      "a..b@example.org",
      std::string(65, 'l') + "@example.org",
      "a b@example.org",
      "a\"b@example.org",
      "zo\xc3\xab@example.org",  // non-ASCII local part
      "a@-example.org",
      "a@example-.org",
      "a@example..org",
      "a@.example.org",
      "a@example.org.",
      "a@" + std::string(64, 'd') + ".org",
      "x@" + std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(63, 'd'),  // 254 bytes
      "a@ex_ample.org",
      "a@b\xc3\xbc.de",
  };
  // In the 254-byte domain each label is still within 63 bytes, so only the total length can
  // refuse it.
  for (const std::string& address : cases) {
    base::Result<std::string> got = canonicalEmail(address);
    ASSERT_FALSE(got) << address;
    EXPECT_TRUE(got.error().is(ErrEmailInvalid));
    EXPECT_EQ(got.error().text(), "email must be a plain mailbox address");
  }
}

// Message-ID domains follow the same rule as the domain of an address.
TEST(ValidDNSNameTest, IsTheDomainHalfOfTheAddressRule) {
  const std::string cases[] = {
      "example",  "Mail.Example.ORG", "a-b.c",   "-a.b", "a-.b",         "a..b",
      ".a",       "a.",               "",        "a_b",  "b\xc3\xbc.de",
      std::string(63, 'd') + ".org", std::string(64, 'd') + ".org",
      std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(63, 'd'),  // 253 bytes
      std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(63, 'd'),  // 254 bytes
  };
  for (const std::string& domain : cases) {
    // The domains have no outer white space, which canonicalEmail would trim and validDNSName
    // would not.
    EXPECT_EQ(validDNSName(domain), canonicalEmail("a@" + domain).has_value()) << domain;
  }
  // Agreement alone would also hold if both functions gave the same wrong answer, so two verdicts
  // are fixed here.
  EXPECT_TRUE(validDNSName("example"));
  EXPECT_FALSE(validDNSName("a..b"));
}

}  // namespace
}  // namespace torvex::onboarding
