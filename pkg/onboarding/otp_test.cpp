/*
 * Tests one-time codes and the port search with fixed inputs. Fixed replaces the random source so
 * that a code can be compared as text, parsing runs through a table of accepted and refused
 * spellings, and the hash is checked against the openssl program. The hash test needs an opened
 * store, which its fixture supplies, because the pepper belongs to the store handle.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/store_testing.hpp"

namespace torvex::onboarding {
namespace {

// Repeats the same leading bytes on each call and returns fewer than asked when the string is too
// short.
base::RandomSource Fixed(std::string bytes) {
  return [bytes](std::size_t n) -> base::Result<std::string> { return bytes.substr(0, n); };
}

TEST(OTPTest, CodeIsTwoBase32GroupsOfTheRandomBytes) {
  // The explicit length is needed: the data starts with a NUL, at which a plain literal would end.
  const std::string bytes("\x00\x01\x02\x03\x04\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6", 15);
  base::Result<OTPCode> otp = generateOTP(Fixed(bytes));
  ASSERT_TRUE(otp) << otp.error().text();
  // The locator comes from the first five bytes alone, 00 to 04; the other ten make up the second
  // group.
  EXPECT_EQ(otp->Locator, "AAAQEAYE");
  EXPECT_EQ(otp->Code, "AAAQEAYE-777P37H37L47R57W");
  EXPECT_EQ(otp->Code.size(), 25u);
}

TEST(OTPTest, RandomSourceFailuresComeBackUnchanged) {
  const base::Error broken = base::Error::New("entropy gone");
  base::Result<OTPCode> otp =
      generateOTP([&](std::size_t) -> base::Result<std::string> { return base::Fail(broken); });
  ASSERT_FALSE(otp);
  EXPECT_EQ(otp.error(), broken);
  // Five bytes where 15 are asked for must be an error, not a shorter code.
  EXPECT_FALSE(generateOTP(Fixed("short")));
}

struct ParseCase {
  std::string presented;
  std::string want;  // empty: ErrOTPInvalid
};

TEST(OTPTest, ParseNormalisesAndRefuses) {
  // Blanks outside ASCII, a no-break space and an ideographic one, are trimmed as well. Most
  // refused rows keep the length of 25 and break one other thing: the dash one place early, a 1 or
  // 0 that base32 lacks, a "=" or a second dash.
  const ParseCase cases[] = {
      {"AAAQEAYE-777P37H37L47R57W", "AAAQEAYE-777P37H37L47R57W"},
      {"  aaaqeaye-777p37h37l47r57w\n", "AAAQEAYE-777P37H37L47R57W"},
      {"\u00a0AAAQEAYE-777P37H37L47R57W\u3000", "AAAQEAYE-777P37H37L47R57W"},
      {"AAAQEAYE777P37H37L47R57W", ""},
      {"AAAQEAY-E777P37H37L47R57W", ""},
      {"AAAQEAYE-777P37H37L47R57", ""},
      {"AAAQEAYE-777P37H37L47R57WA", ""},
      {"AAAQEAY1-777P37H37L47R57W", ""},  // 1 is not base32
      {"AAAQEAYE-777P37H37L47R570", ""},
      {"AAAQEAYE-777P37H37L47=57W", ""},
      {"AAAQEAYE-777P-7H37L47R57W", ""},
      {"", ""},
  };
  for (const ParseCase& c : cases) {
    base::Result<OTPCode> otp = parseOTP(c.presented);
    if (c.want.empty()) {
      ASSERT_FALSE(otp) << c.presented;
      EXPECT_TRUE(otp.error().is(ErrOTPInvalid));
    } else {
      ASSERT_TRUE(otp) << c.presented;
      EXPECT_EQ(otp->Code, c.want);
      EXPECT_EQ(otp->Locator, c.want.substr(0, 8));
    }
  }
}

class OTPHashTest : public testing::StoreTest {};

TEST_F(OTPHashTest, HashIsTheHMACOfTheCodeUnderThePepper) {
  Files f = open();
  const std::string code = "AAAQEAYE-777P37H37L47R57W";
  base::Command cmd;
  cmd.path = "/usr/bin/openssl";
  // -binary gives the 32 raw bytes of the MAC, which are then encoded here as hashOTP does; 32
  // bytes make the 43 characters checked below.
  cmd.args = {"dgst", "-sha256", "-binary", "-hmac", std::string(testing::kPepper)};
  cmd.stdin_from = base::Input::Bytes(code);
  cmd.stdout_to = base::Output::Capture(4096);
  base::Result<base::CommandResult> out = cmd.run(base::Background());
  ASSERT_TRUE(out) << out.error().text();
  const std::string want = base::Base64URLEncode(out->stdout_data, base::Padding::kWithout);
  EXPECT_EQ(FilesInternal(f).hashOTP(code), want);
  EXPECT_EQ(want.size(), 43u);
  // A code typed back in lower case with blanks around it matches once parsed.
  base::Result<OTPCode> typed = parseOTP(" aaaqeaye-777p37h37l47r57w ");
  ASSERT_TRUE(typed);
  // Without parsing, the lower-case letters and blanks would give another hash.
  EXPECT_EQ(FilesInternal(f).hashOTP(typed->Code), want);
}

struct PortCase {
  std::string name;
  std::uint16_t first, last;
  std::set<std::uint32_t> taken;
  int want;  // -1: ErrNoReversePort
};

TEST(FirstFreePortTest, Table) {
  // In "skips taken" 100 and 101 are claimed, so 102 is the answer even though 103 is claimed too.
  // The rows that reach 65535 guard the end of the loop: a 16-bit counter would wrap to 0 there
  // and the search would not stop at the end of the range.
  const PortCase cases[] = {
      {"first free", 100, 105, {}, 100},
      {"skips taken", 100, 105, {100, 101, 103}, 102},
      {"last one", 100, 102, {100, 101}, 102},
      {"single port", 7, 7, {}, 7},
      {"single taken", 7, 7, {7}, -1},
      {"top of range all taken", 65534, 65535, {65534, 65535}, -1},
      {"top of range", 65534, 65535, {65534}, 65535},
  };
  for (const PortCase& c : cases) {
    base::Result<std::uint16_t> port =
        firstFreePort(c.first, c.last, [&](std::uint16_t p) { return c.taken.contains(p); });
    if (c.want < 0) {
      ASSERT_FALSE(port) << c.name;
      EXPECT_EQ(port.error(), ErrNoReversePort) << c.name;
    } else {
      ASSERT_TRUE(port) << c.name;
      EXPECT_EQ(*port, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace torvex::onboarding
