/*
 * Tests the password gate from the verifier's grammar up to the access decision. Two builders
 * supply the verifiers: makeVerifier runs libargon2 and gives one that a password can match, while
 * verifier assembles text from chosen parts for the parsing cases. The Authorize table then
 * combines real verifiers with projections based on channel::testShare.
 */
#include "public-shares/gate/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"
#include "public-shares/channel/projection_testing.hpp"

namespace torvex::publicshares::gate {
namespace {

// A verifier as every client writes it, made by libargon2 at the smallest
// accepted cost so the tests stay quick.
std::string makeVerifier(std::string_view password, std::uint32_t m = 8192, std::uint32_t t = 1,
                         std::uint32_t p = 1) {
  // A fixed salt makes the verifier the same on each run.
  const std::string salt(16, 's');
  std::string encoded(argon2_encodedlen(t, m, p, salt.size(), 32, Argon2_id), '\0');
  EXPECT_EQ(argon2id_hash_encoded(t, m, p, password.data(), password.size(), salt.data(),
                                  salt.size(), 32, encoded.data(), encoded.size()),
            ARGON2_OK);
  // The buffer has room for the C string's terminator, which must not stay in the verifier text,
  // so it is cut at the first NUL.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

// Unpadded, as the grammar demands: 16 bytes give 22 characters and 32 bytes give 43, where
// padding would make them 24 and 44.
std::string b64(std::size_t bytes) {
  return base::Base64Encode(std::string(bytes, 'x'), base::Padding::kWithout);
}

// The defaults are valid, so a case can spoil one part and leave the others intact. The hash
// belongs to no password, so these texts serve for parsing and not for a match.
std::string verifier(std::string_view params, std::string salt = b64(16),
                     std::string hash = b64(32), std::string_view version = "v=19") {
  return "$argon2id$" + std::string(version) + "$" + std::string(params) + "$" + salt + "$" + hash;
}

TEST(Parse, VerifierGrammar) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::string ok = "m=65536,t=3,p=4";
  // The numeric cases sit at or just past a limit: 131072 KiB is accepted and 131073 refused, 8192
  // is accepted and 8191 refused. The 257 lanes guard against narrowing, since cut to 8 bits they
  // would become 1 and pass.
  const Case cases[] = {
      {"typical", verifier(ok), true},
      {"memory with leading zeros", verifier("m=0008192,t=3,p=4"), true},
      {"upper bounds", verifier("m=131072,t=8,p=8", b64(64)), true},
      {"version 16", verifier(ok, b64(16), b64(32), "v=16"), false},
      {"parameters out of order", verifier("t=3,m=65536,p=4"), false},
      {"memory 8191", verifier("m=8191,t=3,p=4"), false},
      {"memory 131073", verifier("m=131073,t=3,p=4"), false},
      {"no passes", verifier("m=65536,t=0,p=4"), false},
      {"nine lanes", verifier("m=65536,t=3,p=9"), false},
      {"lanes beyond 8 bits", verifier("m=65536,t=3,p=257"), false},
      {"15-byte salt", verifier(ok, b64(15)), false},
      {"31-byte hash", verifier(ok, b64(16), b64(31)), false},
      {"padded salt", verifier(ok, base::Base64Encode(std::string(16, 'x'))), false},
      {"padded hash", verifier(ok, b64(16), base::Base64Encode(std::string(32, 'x'))), false},
      {"argon2i", "$argon2i$v=19$" + ok + "$" + b64(16) + "$" + b64(32), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    base::Result<manifest::PasswordVerifier> got = parse(c.text);
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().is(ErrInvalidPassword)) << c.name;
    }
  }
  // Passes and lanes differ here, so swapping the two fields would show.
  base::Result<manifest::PasswordVerifier> got = parse(verifier("m=0008192,t=2,p=3"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MemoryKiB, 8192u);
  EXPECT_EQ(got->Iterations, 2u);
  EXPECT_EQ(got->Parallelism, 3u);
  EXPECT_EQ(got->Salt, std::string(16, 'x'));
  EXPECT_EQ(got->Hash, std::string(32, 'x'));
}

TEST(VerifyPassword, MatchesOnlyTheRightPassword) {
  // Two passes and two lanes instead of the helper's defaults of one, so the check has to take its
  // costs from the verifier.
  const std::string v = makeVerifier("correct horse", 8192, 2, 2);
  base::Result<bool> right = VerifyPassword(v, "correct horse");
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_TRUE(*right);
  // Near misses: one character short, a trailing space, nothing at all, and a different case. Each
  // must give a result of false and not an error.
  for (std::string_view wrong : {"correct hors", "correct horse ", "", "Correct horse"}) {
    base::Result<bool> got = VerifyPassword(v, wrong);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got) << wrong;
  }
  // 8191 KiB is one below the accepted minimum, so this fails in parse before a hash is derived.
  base::Result<bool> invalid = VerifyPassword(verifier("m=8191,t=1,p=1"), "x");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().is(ErrInvalidPassword));
}

channel::Projection share(std::string password_hash) {
  channel::Projection p = channel::testShare();
  p.PasswordHash = std::move(password_hash);
  return p;
}

TEST(Authorize, Decisions) {
  const std::string v = makeVerifier("sesame");
  channel::Projection with_recipient = share("");
  // The password hash is empty, so without this recipient the share would be admitted as open.
  with_recipient.Recipients = {{std::string(64, 'a')}};
  channel::Projection invalid = share("");
  // There is no password and no recipient here, so the denial has to come from Validate.
  invalid.State = "revoked";
  struct Case {
    const char* name;
    channel::Projection projection;
    std::string password;
    base::Error want;  // empty: admitted
    bool mismatch;
  };
  const Case cases[] = {
      {"open, no password", share(""), "", {}, false},
      {"open, any password", share(""), "whatever", {}, false},
      {"right password", share(v), "sesame", {}, false},
      {"wrong password", share(v), "sesamE", ErrDenied, true},
      {"no password given", share(v), "", ErrDenied, true},
      {"recipients", with_recipient, "", ErrDenied, false},
      {"invalid projection", invalid, "", ErrDenied, false},
  };
  for (const Case& c : cases) {
    const base::Error got = Authorize(c.projection, c.password);
    // An empty want means admission, where an error must be absent; the checks below apply to
    // denials.
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.text();
      continue;
    }
    EXPECT_TRUE(got.is(ErrDenied)) << c.name;
    // A mismatch is also an ErrDenied, so the line above cannot tell a wrong password from other
    // denials; this one does.
    EXPECT_EQ(got.is(ErrPasswordMismatch), c.mismatch) << c.name;
  }
}

// Pins the exact wording, and that a mismatch still counts as a denial for code that tests for
// ErrDenied alone.
TEST(Errors, Texts) {
  EXPECT_EQ(ErrDenied.text(), "public share access denied");
  EXPECT_EQ(ErrPasswordMismatch.text(), "public share access denied: password mismatch");
  EXPECT_TRUE(ErrPasswordMismatch.is(ErrDenied));
  EXPECT_EQ(ErrInvalidPassword.text(), "public share password verifier is invalid");
}

}  // namespace
}  // namespace torvex::publicshares::gate
