/*
 * Pins the notice and the countdown bar against a fixed clock, so every expected text follows from
 * the time between now and the visit's end. One table feeds the same claims to both functions,
 * because a bar may appear only where a notice does. Two further tests fix the complete style text
 * and the treatment of a part of a second.
 */
#include "public-shares/visits/session.hpp"

#include <gtest/gtest.h>

namespace torvex::publicshares::visits {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

TEST(Session, NoticeAndCountdown) {
  const std::string soon =
      "Dostęp wygasa lada chwila. Po wygaśnięciu trzeba będzie wpisać hasło ponownie.";
  // The expected number is the time left rounded to the nearest minute: 89 s reads as 1 and 90 s
  // as 2. Below 30 s it would round to 0, and the text in `soon` stands instead.
  const auto minutes = [](int n) {
    return "Dostęp wygasa za " + std::to_string(n) +
           " min. Potem trzeba będzie potwierdzić uprawnienie ponownie.";
  };
  struct Case {
    const char* name;
    std::string subject;
    std::int64_t expires_at;
    std::string notice;
    // The share of one hour that is left, with four decimals and capped at 1: 240 s gives 240/3600
    // = 0.0667, while 7200 s still gives 1.0000.
    std::string fraction;  // empty: no bar
    std::int64_t seconds;
  };
  const std::string pw = "password:" + std::string(64, 'a');
  const Case cases[] = {
      {"29 s", pw, kNow + 29, soon, "0.0081", 29},
      {"30 s", pw, kNow + 30, minutes(1), "0.0083", 30},
      {"89 s", pw, kNow + 89, minutes(1), "0.0247", 89},
      {"90 s", pw, kNow + 90, minutes(2), "0.0250", 90},
      {"4 min recipient", "recipient:" + std::string(64, 'b') + ":e", kNow + 240, minutes(4),
       "0.0667", 240},
      {"1 h", pw, kNow + 3600, minutes(60), "1.0000", 3600},
      {"2 h", pw, kNow + 7200, minutes(120), "1.0000", 7200},
      {"over", pw, kNow, "", "", 0},
      {"long over", pw, kNow - 100, "", "", 0},
      {"open", "open", kNow + 600, "", "", 0},
      {"no subject", "", kNow + 600, "", "", 0},
      {"no end", pw, 0, "", "", 0},
  };
  for (const Case& c : cases) {
    const visit claims{1, "c", 1, "p", c.subject, c.expires_at};
    const base::Time now = base::Time::FromUnix(kNow);
    EXPECT_EQ(sessionDeadline(claims, now), c.notice) << c.name;
    const std::optional<std::string> css = sessionCountdownCSS(claims, now);
    // A row without a bar ends here, since there is no text to search.
    if (c.fraction.empty()) {
      EXPECT_FALSE(css) << c.name;
      continue;
    }
    ASSERT_TRUE(css) << c.name;
    EXPECT_NE(css->find("transform:scaleX(" + c.fraction + ");animation:torvex-session " +
                        std::to_string(c.seconds) + "s linear forwards}"),
              std::string::npos)
        << c.name << ": " << *css;
  }
}

TEST(Session, CountdownStyleText) {
  // Two hours left: the bar starts full because of the cap, yet takes all 7200 s to empty.
  const visit claims{1, "c", 1, "p", "password:x", kNow + 7200};
  EXPECT_EQ(sessionCountdownCSS(claims, base::Time::FromUnix(kNow)),
            ".session-track{display:block;height:4px;margin-top:.5rem;border-radius:2px;"
            "background:rgba(11,29,58,.12);overflow:hidden}.session-fill{display:block;"
            "height:100%;background:var(--owner-accent);transform-origin:left center;"
            "transform:scaleX(1.0000);animation:torvex-session 7200s linear forwards}"
            "@keyframes torvex-session{to{transform:scaleX(0)}}"
            "@media (prefers-reduced-motion:reduce){.session-fill{animation:none}}");
}

// Part of a second left counts toward rounding but not toward the bar's
// whole seconds.
TEST(Session, FractionsOfASecond) {
  const visit claims{1, "c", 1, "p", "password:x", kNow + 30};
  // Subtracting whole seconds would leave 30 and give the one-minute notice; the half second
  // brings it under the threshold.
  const base::Time now = base::Time::FromUnix(kNow, 500'000'000);  // 29.5 s left
  EXPECT_EQ(sessionDeadline(claims, now).find("lada chwila") != std::string::npos, true);
  const std::optional<std::string> css = sessionCountdownCSS(claims, now);
  ASSERT_TRUE(css);
  EXPECT_NE(css->find("torvex-session 29s"), std::string::npos) << *css;
}

}  // namespace
}  // namespace torvex::publicshares::visits
