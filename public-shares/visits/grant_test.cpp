/*
 * Checks the limits of a grant's acceptance, then feeds the subject built from an invitation to
 * subjectStillAuthorized, so the writer and the reader of that string are tested together.
 */
#include "public-shares/visits/grant.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "public-shares/visits/subject.hpp"

namespace torvex::publicshares::visits {
namespace {

// The quarter second keeps the clock off a whole second, so a limit rounded to seconds would show
// in the 300 s row.
const base::Time kNow = base::Time::FromUnix(1'700'000'000, 250'000'000);

TEST(Grant, Window) {
  const std::string invitation = "invitation-token";
  const std::string hash = gate::TokenHash(invitation);
  struct Case {
    const char* name;
    std::string hash;
    std::string epoch;
    base::Time expires_at;
    bool want;
  };
  // Each refused row breaks one condition and keeps the others valid. The upper-case row fails
  // because the hash comparison is exact, case included.
  const Case cases[] = {
      {"300 s", hash, "e1", kNow.add(std::chrono::seconds(300)), true},
      {"1 s", hash, "e1", kNow.add(std::chrono::seconds(1)), true},
      {"301 s", hash, "e1", kNow.add(std::chrono::seconds(301)), false},
      {"300 s and a nanosecond", hash, "e1",
       kNow.add(std::chrono::seconds(300) + std::chrono::nanoseconds(1)), false},
      {"ends now", hash, "e1", kNow, false},
      {"expired", hash, "e1", kNow.add(-std::chrono::seconds(1)), false},
      {"another invitation", gate::TokenHash("other"), "e1", kNow.add(std::chrono::seconds(60)),
       false},
      {"hash in upper case", base::ToUpperASCII(hash), "e1", kNow.add(std::chrono::seconds(60)),
       false},
      {"no epoch", hash, "", kNow.add(std::chrono::seconds(60)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grantAccepted(c.hash, c.epoch, c.expires_at, invitation, kNow), c.want) << c.name;
  }
}

TEST(Grant, SubjectAdmitsOnlyThatRecipient) {
  const std::string subject = recipientSubject("invitation-token", "e1");
  EXPECT_EQ(subject, "recipient:" + gate::TokenHash("invitation-token") + ":e1");
  channel::Projection share = channel::testShare();
  // Only the recipient list differs between the two checks, so the change of answer comes from the
  // added hash alone.
  share.Recipients = {{gate::TokenHash("someone else")}};
  EXPECT_FALSE(subjectStillAuthorized(subject, share));
  share.Recipients.push_back({gate::TokenHash("invitation-token")});
  EXPECT_TRUE(subjectStillAuthorized(subject, share));
}

}  // namespace
}  // namespace torvex::publicshares::visits
