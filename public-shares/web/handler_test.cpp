#include "public-shares/web/handler.hpp"

#include <gtest/gtest.h>

#include "public-shares/web/recorder_testing.hpp"

namespace torvex::publicshares::web {
namespace {

TEST(HandlerTest, UnconfiguredHandlerAnswersNotFoundWithSecurityHeaders) {
  Handler h;
  Recorder w;
  auto r = testRequest("GET", "/realm/share");
  h.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.sent.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.sent.Get("X-Frame-Options"), "DENY");
  EXPECT_FALSE(w.sent.Get("Content-Security-Policy").empty());
}

TEST(HandlerTest, NowUsesInjectedClock) {
  Handler h;
  h.Now = [] { return base::Time::FromUnix(1700000000); };
  EXPECT_EQ(h.now(), base::Time::FromUnix(1700000000));
  Handler sys;
  EXPECT_FALSE(sys.now().is_zero());
}

}  // namespace
}  // namespace torvex::publicshares::web
