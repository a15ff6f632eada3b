/*
 * Checks the invitation text and password verifier rules by the exact error text each input
 * produces. Both tables run through the same Case type, where an empty expected text means the
 * input is accepted. Verifier strings are put together from parameters, salt and digest, so that a
 * case can spoil one section and leave the others valid. A last test feeds in a string produced by
 * libargon2, so that the rules are not only measured against strings built here.
 */
#include "public-shares/manifest/manifest.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"

namespace torvex::publicshares::manifest {
namespace {

constexpr std::string_view kNotUtf8 =
    "invitation message must be UTF-8 and at most 2000 characters";
constexpr std::string_view kControl = "invitation message contains a control character";
constexpr std::string_view kUnsupported = "password_hash is not a supported Argon2id verifier";
constexpr std::string_view kParamsInvalid = "password_hash parameters are invalid";
constexpr std::string_view kBounds = "password_hash parameters are outside supported bounds";
constexpr std::string_view kSaltDigest = "password_hash salt or digest is invalid";

std::string repeat(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

// Success maps to the empty string, the same value Case::want uses for valid input.
std::string text_of(const base::Error& err) { return err ? err.text() : std::string(); }

struct Case {
  std::string name;
  std::string input;
  std::string_view want;  // empty: valid
};

TEST(ValidateInvitationMessage, Rules) {
  // Length is counted in code points: 1000 two-byte and 1000 four-byte characters make 6000 bytes
  // but exactly 2000 characters, which is still allowed. When adding cases, note that a \x escape
  // swallows every hex digit after it, so the next letter must not be one of a to f.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "Hello, here are the files.", ""},
      {"tab cr lf", "a\tb\r\nc", ""},
      {"2000 ascii", repeat("a", 2000), ""},
      {"2000 multibyte", repeat("\xc3\xa9", 1000) + repeat("\xf0\x9f\x98\x80", 1000), ""},
      {"2001 ascii", repeat("a", 2001), kNotUtf8},
      {"2001 multibyte", repeat("\xe2\x82\xac", 2001), kNotUtf8},
      {"invalid utf8", "caf\xc3", kNotUtf8},
      {"overlong", "\xc0\xaf", kNotUtf8},
      {"bell", "ring\x07", kControl},
      {"nul", std::string("a\0b", 3), kControl},
      {"del", "a\x7f", kControl},
      {"u+0085", "next\xc2\x85line", kControl},
      {"u+009f", "\xc2\x9f", kControl},
      {"u+00a0 is not a control", "a\xc2\xa0z", ""},
      {"u+2028 beyond the range", "a\xe2\x80\xa8z", ""},
      // The length rule is decided first even when a control is present.
      {"too long with control", repeat("a", 2001) + "\x07", kNotUtf8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(ValidateInvitationMessage(c.input)), c.want) << c.name;
  }
}

// A salt and digest of the given byte lengths in the verifier's base64 form.
std::string b64(std::size_t bytes, char fill = 'x') {
  // The length counts bytes before encoding: 16 bytes become 22 characters and 32 become 43,
  // without "=".
  return base::Base64Encode(std::string(bytes, fill), base::Padding::kWithout);
}

// The defaults are a valid salt and digest, so a case that passes only parameters can fail on
// nothing else.
std::string verifier(std::string_view params, std::string salt = b64(16),
                     std::string digest = b64(32)) {
  return "$argon2id$v=19$" + std::string(params) + "$" + salt + "$" + digest;
}

TEST(ValidatePasswordVerifier, Rules) {
  const std::string ok_params = "m=65536,t=3,p=4";
  // The expected texts show the order of the sections: a wrong prefix, version or number of "$"
  // parts is unsupported, a parameter count other than three is invalid, and three parameters with
  // a wrong name, order, number or range are out of bounds. Salt and digest errors come with good
  // parameters. The value 4294975488 is 2^32 + 8192, so a reader that wrapped at 32 bits would see
  // the accepted minimum of 8192. In the trailing-bits case, 22 characters carry 132 bits for 128
  // bits of salt, and the final "B" sets one of the four spare bits.
  const Case cases[] = {
      {"typical", verifier(ok_params), ""},
      {"upper bounds", verifier("m=131072,t=8,p=8", b64(64), b64(32)), ""},
      {"lower bounds", verifier("m=8192,t=1,p=1"), ""},
      {"leading zeros", verifier("m=08192,t=01,p=1"), ""},

      {"empty", "", kUnsupported},
      {"argon2i", "$argon2i$v=19$" + ok_params + "$" + b64(16) + "$" + b64(32), kUnsupported},
      {"argon2id upper case", "$ARGON2ID$v=19$" + ok_params + "$" + b64(16) + "$" + b64(32),
       kUnsupported},
      {"version 16", "$argon2id$v=16$" + ok_params + "$" + b64(16) + "$" + b64(32), kUnsupported},
      {"no version", "$argon2id$" + ok_params + "$" + b64(16) + "$" + b64(32), kUnsupported},
      {"leading text", "x$argon2id$v=19$" + ok_params + "$" + b64(16) + "$" + b64(32),
       kUnsupported},
      {"seven parts", verifier(ok_params) + "$", kUnsupported},
      {"blank", "   ", kUnsupported},

      {"two parameters", verifier("m=65536,t=3"), kParamsInvalid},
      {"four parameters", verifier("m=65536,t=3,p=4,k=1"), kParamsInvalid},
      {"empty parameters", verifier(""), kParamsInvalid},

      {"t before m", verifier("t=3,m=65536,p=4"), kBounds},
      {"memory 8191", verifier("m=8191,t=3,p=4"), kBounds},
      {"memory 131073", verifier("m=131073,t=3,p=4"), kBounds},
      {"iterations 0", verifier("m=65536,t=0,p=4"), kBounds},
      {"iterations 9", verifier("m=65536,t=9,p=4"), kBounds},
      {"parallelism 0", verifier("m=65536,t=3,p=0"), kBounds},
      {"parallelism 9", verifier("m=65536,t=3,p=9"), kBounds},
      {"no number", verifier("m=,t=3,p=4"), kBounds},
      {"signed number", verifier("m=+65536,t=3,p=4"), kBounds},
      {"negative number", verifier("m=65536,t=-3,p=4"), kBounds},
      {"trailing text", verifier("m=65536k,t=3,p=4"), kBounds},
      {"space", verifier("m=65536, t=3,p=4"), kBounds},
      {"beyond 32 bits", verifier("m=4294975488,t=3,p=4"), kBounds},
      {"upper-case prefix", verifier("M=65536,t=3,p=4"), kBounds},

      {"padded salt", verifier(ok_params, base::Base64Encode(std::string(16, 'x'))), kSaltDigest},
      {"padded digest", verifier(ok_params, b64(16), base::Base64Encode(std::string(32, 'x'))),
       kSaltDigest},
      {"salt 15 bytes", verifier(ok_params, b64(15)), kSaltDigest},
      {"salt 65 bytes", verifier(ok_params, b64(65)), kSaltDigest},
      {"digest 31 bytes", verifier(ok_params, b64(16), b64(31)), kSaltDigest},
      {"digest 33 bytes", verifier(ok_params, b64(16), b64(33)), kSaltDigest},
      {"empty salt", verifier(ok_params, ""), kSaltDigest},
      {"url-safe alphabet", verifier(ok_params, std::string(22, '_')), kSaltDigest},
      // "eHh4eHh4eHh4eHh4eHh4eB" has set bits past the last whole byte.
      {"non-canonical trailing bits", verifier(ok_params, b64(16).substr(0, 21) + "B"),
       kSaltDigest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(ValidatePasswordVerifier(c.input)), c.want) << c.name << ": " << c.input;
  }
}

// A verifier made by libargon2 itself is the form every client writes.
TEST(ValidatePasswordVerifier, AcceptsLibargon2Output) {
  const std::string password = "correct horse battery staple";
  const std::string salt(16, 's');
  // Memory is counted in KiB, so this run needs 8 MiB, the least the table above accepts.
  constexpr std::uint32_t kMemory = 8192, kIterations = 2, kLanes = 1;
  // libargon2 takes iterations before memory, the reverse of the "m=,t=,p=" order in the text. The
  // returned length includes the closing NUL.
  const std::size_t length =
      argon2_encodedlen(kIterations, kMemory, kLanes, salt.size(), 32, Argon2_id);
  std::string encoded(length, '\0');
  ASSERT_EQ(argon2id_hash_encoded(kIterations, kMemory, kLanes, password.data(), password.size(),
                                  salt.data(), salt.size(), 32, encoded.data(), encoded.size()),
            ARGON2_OK);
  // Cut at the NUL that libargon2 wrote; otherwise it would count as part of the digest text and
  // the check would see a different string.
  encoded.resize(encoded.find('\0'));
  EXPECT_EQ(text_of(ValidatePasswordVerifier(encoded)), "") << encoded;
}

}  // namespace
}  // namespace torvex::publicshares::manifest
