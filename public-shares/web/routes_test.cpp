/*
 * Checks path splitting, route choice, the plain-text refusals and the share address builders. The
 * path and route tests call pure functions over tables, while the answer tests let a Recorder take
 * the response and then compare its status, sent headers and body.
 */
#include "public-shares/web/routes.hpp"

#include <gtest/gtest.h>

#include "public-shares/web/plain_answers.hpp"
#include "public-shares/web/recorder_testing.hpp"
#include "public-shares/web/security_headers.hpp"
#include "public-shares/web/share_urls.hpp"

namespace torvex::publicshares::web {
namespace {

using Segments = std::vector<std::string>;

// Outer slashes are dropped in any number, but an empty segment between two names refuses the
// whole path. Decoding runs once per segment and leaves "+" alone, so "x%20y+z" gives "x y+z". A
// decoded ".." is accepted as an ordinary segment.
TEST(RoutePartsTest, Table) {
  struct Case {
    std::string_view path;
    std::optional<Segments> want;
  } cases[] = {
      {"/a/s", Segments{"a", "s"}},
      {"//a/s", Segments{"a", "s"}},
      {"/a/s/", Segments{"a", "s"}},
      {"///a/s///", Segments{"a", "s"}},
      {"a/s", Segments{"a", "s"}},
      {"/a", Segments{"a"}},
      {"/a/s/get/P1", Segments{"a", "s", "get", "P1"}},
      {"/caf%C3%A9/x%20y+z", Segments{"café", "x y+z"}},
      {"/a/%2e%2e", Segments{"a", ".."}},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"////", std::nullopt},
      {"/a//s", std::nullopt},
      {"/a/b%2Fc", std::nullopt},
      {"/a/b%2fc", std::nullopt},
      {"/a/b%00", std::nullopt},
      {"/a/b%5Cc", std::nullopt},
      {"/a/b\\c", std::nullopt},
      {"/a/b%", std::nullopt},
      {"/a/b%4", std::nullopt},
      {"/a/b%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    // The path is printed on failure, as the table rows have no names.
    EXPECT_EQ(routeParts(c.path), c.want) << c.path;
  }
}

// Methods and the third segment are matched by exact case, so "get" as a method and "Bundle" as a
// segment find no route. HEAD is accepted for files alone.
TEST(RoutesTest, Table) {
  struct Case {
    Segments segments;
    std::string_view method;
    bool demo;
    Route want;
  } cases[] = {
      {{"a", "s"}, "GET", false, Route::Entry},
      {{"a", "s"}, "POST", false, Route::Entry},
      {{"a", "s"}, "HEAD", false, Route::NotFound},
      {{"a", "s"}, "PUT", false, Route::NotFound},
      {{"a", "s"}, "get", false, Route::NotFound},
      {{"a", "s", "bundle"}, "POST", false, Route::Bundle},
      {{"a", "s", "bundle"}, "GET", false, Route::NotFound},
      {{"a", "s", "Bundle"}, "POST", false, Route::NotFound},
      {{"a", "s", "get", "P"}, "GET", false, Route::Get},
      {{"a", "s", "get", "P"}, "HEAD", false, Route::NotFound},
      {{"a", "s", "get", "P"}, "POST", false, Route::NotFound},
      {{"a", "s", "GET", "P"}, "GET", false, Route::NotFound},
      {{"a", "s", "file", "P"}, "GET", false, Route::File},
      {{"a", "s", "file", "P"}, "HEAD", false, Route::File},
      {{"a", "s", "file", "P"}, "POST", false, Route::NotFound},
      {{"a", "s", "other"}, "POST", false, Route::NotFound},
      {{"a", "s", "get"}, "GET", false, Route::NotFound},
      {{"a"}, "GET", false, Route::NotFound},
      {{"a", "s", "file", "P", "x"}, "GET", false, Route::NotFound},
      // Demo: three and four segments are refused before the method counts.
      {{"a", "s"}, "GET", true, Route::Entry},
      {{"a", "s", "bundle"}, "POST", true, Route::DemoRefusal},
      {{"a", "s", "anything"}, "DELETE", true, Route::DemoRefusal},
      {{"a", "s", "file", "P"}, "HEAD", true, Route::DemoRefusal},
      {{"a", "s", "x", "y"}, "OPTIONS", true, Route::DemoRefusal},
      {{"a"}, "GET", true, Route::NotFound},
      {{"a", "s", "file", "P", "x"}, "GET", true, Route::NotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routeOf(c.segments, c.method, c.demo), c.want)
        << c.segments.size() << " segments, " << c.method << ", demo " << c.demo;
  }
}

TEST(RoutesTest, EscapedPathKeepsTheEscapesAsSent) {
  auto r = testRequest("GET", "/a/b%2Fc?v=x%2F");
  EXPECT_EQ(escapedPath(r), "/a/b%2Fc");
  // With no uri set, the path must be rebuilt from its decoded form.
  base::HTTPRequest bare;
  bare.path = "/a b/c";
  EXPECT_EQ(escapedPath(bare), "/a%20b/c");
}

// Rounding up keeps a visitor from returning too early: 1 s and 1 ns gives "2", and 599999 ms
// gives "600". Zero and negative remainders still give "1".
TEST(PlainAnswersTest, SourceBlockedRoundsUpToWholeSeconds) {
  using namespace std::chrono_literals;
  struct Case {
    base::Duration remaining;
    std::string_view retry_after;
  } cases[] = {
      {1ns, "1"}, {999ms, "1"}, {1s, "1"}, {1s + 1ns, "2"}, {599999ms, "600"},
      {10min, "600"}, {0ns, "1"}, {-5s, "1"},
  };
  for (const Case& c : cases) {
    // A fresh recorder per case is needed, since a second head on the same one would be ignored.
    Recorder w;
    sourceBlocked(w, c.remaining);
    EXPECT_EQ(w.status, 429);
    EXPECT_EQ(w.sent.Get("Retry-After"), c.retry_after) << c.remaining.count();
    EXPECT_EQ(w.sent.Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "Too many failed attempts. Please try again later.\n");
  }
}

TEST(PlainAnswersTest, BusyAnswer) {
  Recorder w;
  passwordBusy(w);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.sent.Get("Retry-After"), "5");
  EXPECT_EQ(w.sent.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "Serwer sprawdza teraz inne hasła. Spróbuj ponownie za kilka sekund.\n");
}

TEST(ShareURLsTest, Builders) {
  // An empty invitation leaves no "invite" parameter behind.
  EXPECT_EQ(visitURL("/a/s", "t.1", ""), "/a/s?v=t.1");
  // Query values are escaped, so the "&" in the invitation can't start a parameter of its own; a
  // space becomes "+" here.
  EXPECT_EQ(visitURL("/a/s/bundle", "t/+=", "inv ite&x"),
            "/a/s/bundle?invite=inv+ite%26x&v=t%2F%2B%3D");
  // In a path a space becomes "%20" instead, and the slash inside the slug becomes "%2F" so that
  // it stays one segment.
  EXPECT_EQ(latestURL("my realm", "s/lug", ""), "/my%20realm/s%2Flug");
  EXPECT_EQ(latestURL("a", "s", "i&v=x"), "/a/s?invite=i%26v%3Dx");

  Recorder w;
  auto r = testRequest("GET", "/a/s/get/P");
  // Set before the redirect, because the head goes out with it; the last three checks show that
  // the redirect keeps them.
  securityHeaders(w);
  redirectFile(w, r, "a b", "ś", "P?1", "tok en");
  EXPECT_EQ(w.status, 303);
  // "ś" is escaped as its two UTF-8 bytes, and the "?" in the object name as "%3F", so the real
  // query begins at "v".
  EXPECT_EQ(w.sent.Get("Location"), "/a%20b/%C5%9B/file/P%3F1?v=tok+en");
  EXPECT_EQ(w.sent.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.sent.Get("X-Frame-Options"), "DENY");
}

}  // namespace
}  // namespace torvex::publicshares::web
