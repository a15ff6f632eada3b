/*
 * Checks which subject a share yields and which subjects it goes on admitting. Four projections,
 * made from the same test share, stand for an open share, a password share, one with two
 * recipients and one whose password has changed; the table pairs each subject with one of them.
 */
#include "public-shares/visits/subject.hpp"

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "base/strings.hpp"
#include "public-shares/channel/projection_testing.hpp"

namespace torvex::publicshares::visits {
namespace {

TEST(Subject, Rules) {
  const std::string verifier = "$argon2id$v=19$m=8192,t=1,p=1$c2FsdA$aGFzaA";
  // Differs from the first verifier in the t= parameter alone, which is enough to give another
  // digest and so end the visits admitted under the old one.
  const std::string other_verifier = "$argon2id$v=19$m=8192,t=2,p=1$c2FsdA$aGFzaA";
  const std::string alice(64, 'a');
  const std::string bob(64, 'b');
  channel::Projection open = channel::testShare();
  channel::Projection password = channel::testShare();
  password.PasswordHash = verifier;
  channel::Projection recipients = channel::testShare();
  recipients.Recipients = {{alice}, {bob}};
  channel::Projection changed = channel::testShare();
  changed.PasswordHash = other_verifier;

  EXPECT_EQ(policySubject(open), "open");
  EXPECT_EQ(policySubject(password), "password:" + base::Sha256Hex(verifier));

  const std::string pw = "password:" + base::Sha256Hex(verifier);
  struct Case {
    const char* name;
    std::string subject;
    // A reference, so the projections above must outlive the table and must not be changed once
    // the rows are built.
    const channel::Projection& share;
    bool want;
  };
  // Digests are matched byte for byte: the same digest in upper case, or one digit short, is
  // refused. The prefix is case-sensitive too, so "Open" falls through all three forms.
  const Case cases[] = {
      {"open on open", "open", open, true},
      {"open on password share", "open", password, false},
      {"open on recipient share", "open", recipients, false},
      {"password on its share", pw, password, true},
      {"password after a change", pw, changed, false},
      {"password on open share", pw, open, false},
      {"password in upper case", "password:" + base::ToUpperASCII(base::Sha256Hex(verifier)),
       password, false},
      {"password digest cut short", pw.substr(0, pw.size() - 1), password, false},
      {"recipient first", "recipient:" + alice + ":e1", recipients, true},
      {"recipient second", "recipient:" + bob + ":e2", recipients, true},
      {"recipient unknown", "recipient:" + std::string(64, 'c') + ":e1", recipients, false},
      {"recipient without epoch", "recipient:" + alice + ":", recipients, false},
      {"recipient without epoch part", "recipient:" + alice, recipients, false},
      {"recipient with three parts", "recipient:" + alice + ":e1:x", recipients, false},
      {"recipient on open share", "recipient:" + alice + ":e1", open, false},
      {"empty", "", open, false},
      {"other form", "Open", open, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subjectStillAuthorized(c.subject, c.share), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvex::publicshares::visits
