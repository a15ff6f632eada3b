// The link web program as visitors reach it: curl through Debian's nginx,
// FastCGI to the built torvex-links as _torvex-links.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex {
namespace {

// Each test starts its own harness through StartLinks, sends curl requests and judges the answers
// by status, headers and the Polish text in the body. The not-found page and the demo page both
// answer 404, so only their text tells which branch the program took. Settings decide whether the
// proxy is trusted, which makes a forwarded address compulsory, and whether the demo page is on.
// ExpectSecurityHeaders fits every answer; the policy's value is checked apart, since a page's
// policy depends on its stylesheet.
constexpr const char* kNotFoundText = "Przestrzeń niedostępna :(";
constexpr const char* kDemoText = "To jest serwer demonstracyjny";
// The same text and a 503 also answer a trusted proxy that sends no usable visitor address, which
// is how these tests provoke it.
constexpr const char* kBusyText =
    "Serwer sprawdza teraz inne hasła. Spróbuj ponownie za kilka sekund.";
// An address from the range reserved for documentation, so it belongs to no real visitor.
constexpr const char* kVisitor = "X-Forwarded-For: 192.0.2.7";

e2e::LinksSettings Settings(std::vector<std::string> trusted_proxies, bool demo) {
  e2e::LinksSettings s;
  s.trusted_proxies = std::move(trusted_proxies);
  s.demo = demo;
  return s;
}

// Returns null after recording the failure, so each caller must assert the pointer before using
// it.
std::unique_ptr<e2e::LinksHarness> StartLinks(const e2e::LinksSettings& settings) {
  base::Result<std::unique_ptr<e2e::LinksHarness>> h =
      e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
  EXPECT_TRUE(h) << h.error().text();
  return h ? std::move(*h) : nullptr;
}

// A plain-text body without its closing line feed.
std::string Text(std::string body) {
  // Takes off one line feed at most, so a body ending in two still fails its comparison.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// A policy's hash source is base64 of the raw digest, not of its hex form: 32 bytes become 44
// characters.
std::string Base64(const base::Sha256Digest& d) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The three headers every answer carries beside its policy, each once.
void ExpectSecurityHeaders(const e2e::CurlReply& r, const std::string& what) {
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
  // Program and nginx can both add these headers, and a doubled one could still pass the value
  // checks above, so each must occur once. The policy is only counted here. Names are looked up in
  // lower case.
  for (const char* name : {"content-security-policy", "referrer-policy", "x-content-type-options",
                           "x-frame-options"}) {
    EXPECT_EQ(r.headers.count(name), 1u) << what << ": " << name;
  }
}

// The policy of answers that are not pages.
constexpr const char* kDefaultPolicy =
    "default-src 'none'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// A page's policy admits exactly its own inline stylesheet.
void ExpectPagePolicy(const e2e::CurlReply& r, const std::string& what) {
  // The asserts leave only this helper, not the calling test, which goes on with its other checks.
  const std::size_t open = r.body.find("<style>");
  const std::size_t close = r.body.find("</style>");
  ASSERT_NE(open, std::string::npos) << what;
  ASSERT_NE(close, std::string::npos) << what;
  // 7 is the length of "<style>". With the tag at 100 and the closing tag at 150, the text starts
  // at 107 and is 43 characters long. The browser hashes exactly these bytes, line breaks
  // included, so nothing may be trimmed.
  const std::string css = r.body.substr(open + 7, close - open - 7);
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'none'; style-src 'sha256-" + Base64(base::Sha256(css)) +
                "'; img-src data:; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
      << what;
}

class LinksNginxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the accounts and nginx";
  }
};

TEST_F(LinksNginxE2E, EveryAnswerCarriesTheFourHeaders) {
  // Trusting the loopback address makes nginx a trusted proxy, so requests that want a page have
  // to send kVisitor.
  std::unique_ptr<e2e::LinksHarness> links = StartLinks(Settings({"127.0.0.1"}, true));
  ASSERT_TRUE(links);
  const e2e::CurlReply missing = e2e::Curl(links->URL("/nope"), {"-H", kVisitor});
  EXPECT_EQ(missing.status, 404) << missing.err << links->Log("nginx/error.log");
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_NE(missing.body.find(kNotFoundText), std::string::npos);
  EXPECT_EQ(missing.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(missing.header("cache-control"), "no-store");
  ExpectSecurityHeaders(missing, "not-found page");
  ExpectPagePolicy(missing, "not-found page");

  // Four path segments reach the demo page, while the single segment above gives the plain
  // not-found page.
  const e2e::CurlReply demo = e2e::Curl(links->URL("/acme/photos/get/abc"), {"-H", kVisitor});
  EXPECT_EQ(demo.status, 404);
  EXPECT_NE(demo.body.find(kDemoText), std::string::npos);
  ExpectSecurityHeaders(demo, "demo page");
  ExpectPagePolicy(demo, "demo page");

  // From the trusted proxy without a forwarded address.
  const e2e::CurlReply busy = e2e::Curl(links->URL("/acme/photos"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.reason, "Service Unavailable");
  EXPECT_EQ(Text(busy.body), kBusyText);
  EXPECT_EQ(busy.header("retry-after"), "5");
  EXPECT_EQ(busy.header("cache-control"), "no-store");
  ExpectSecurityHeaders(busy, "busy answer");
  // The busy answer is plain text without a stylesheet, so it has the fixed policy and no style
  // hash.
  EXPECT_EQ(busy.header("content-security-policy"), kDefaultPolicy);
}

// Answers nginx makes itself, the program never asked or not there, carry
// the same four headers, each once.
TEST_F(LinksNginxE2E, NginxOwnAnswersCarryTheFourHeaders) {
  // With no trusted proxy the program needs no forwarded address, so the requests can go without
  // kVisitor.
  std::unique_ptr<e2e::LinksHarness> links = StartLinks(Settings({}, true));
  ASSERT_TRUE(links);
  const std::string long_path = "/" + std::string(9000, 'a');
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    int status;
  };
  // The body case announces 2147483648 bytes, which is 2 GiB, but sends one: nginx refuses on the
  // announced length without waiting for the rest.
  const std::vector<Case> cases = {
      {"NUL escape", "/acme/photos/get/a%00b", {}, 400},
      {"oversize header", "/nope", {"-H", "X-Big: " + std::string(9000, 'b')}, 400},
      {"TRACE", "/nope", {"-X", "TRACE"}, 405},
      {"body over the limit", "/acme/photos/bundle",
       {"-H", "Content-Length: 2147483648", "--data-binary", "x"}, 413},
      {"URI too long", long_path, {}, 414},
  };
  for (const Case& c : cases) {
    const e2e::CurlReply r = e2e::Curl(links->URL(c.path), c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    ExpectSecurityHeaders(r, c.name);
    EXPECT_EQ(r.header("content-security-policy"), kDefaultPolicy) << c.name;
  }
  EXPECT_TRUE(links->authority().Seen().empty());
  // The program down: nginx's gateway error.
  ASSERT_FALSE(links->KillLinks());
  // This comes last because the harness has no program left to serve anything else.
  const e2e::CurlReply down = e2e::Curl(links->URL("/nope"));
  EXPECT_EQ(down.status, 502) << down.err;
  ExpectSecurityHeaders(down, "program down");
  EXPECT_EQ(down.header("content-security-policy"), kDefaultPolicy);
}

// The harness leaves the socket's directory missing: the program makes it
// for nginx's group, and nginx reaches the socket in it.
TEST_F(LinksNginxE2E, TheProgramMakesItsSocketDirectoryForNginx) {
  std::unique_ptr<e2e::LinksHarness> links = StartLinks({});
  ASSERT_TRUE(links);
  const struct group* web = ::getgrnam(e2e::kWebGroup);
  ASSERT_NE(web, nullptr);
  // The directory lets the web group pass through and the socket lets it write, which connecting
  // requires. Others get nothing on either.
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {links->dir() + "/run/fastcgi", 0750}, {links->dir() + "/run/fastcgi/links.sock", 0660}}) {
    // lstat looks at the path itself, so a symbolic link standing in for the directory or socket
    // would not pass.
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask keeps the setuid, setgid and sticky bits, so a directory with setgid added would
    // not count as 0750.
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_gid, web->gr_gid) << path;
    EXPECT_EQ(st.st_uid, ::getpwnam("_torvex-links")->pw_uid) << path;
  }
  // Modes and owners alone do not show that nginx can connect; this request does.
  EXPECT_EQ(e2e::Curl(links->URL("/nope")).status, 404);
}

// A body the handler never reads: the answer comes, and the kept FastCGI
// connections serve the next requests as usual.
TEST_F(LinksNginxE2E, AnUnreadBodyLeavesTheKeptConnectionsUsable) {
  std::unique_ptr<e2e::LinksHarness> links = StartLinks(Settings({}, true));
  ASSERT_TRUE(links);
  const std::string body = links->dir() + "/body";
  // 3 MiB, 3145728 bytes, so that a good part of the body is still on its way when the handler
  // answers without reading it.
  e2e::WriteText(body, std::string(3 << 20, 'b'), 0644);
  // Four requests follow each upload so that kept connections get used again. Body bytes left over
  // on one of them would be taken for the start of the next request.
  for (int round = 0; round < 3; ++round) {
    const e2e::CurlReply posted =
        e2e::Curl(links->URL("/acme/photos/bundle"), {"--data-binary", "@" + body});
    EXPECT_EQ(posted.status, 404) << posted.err << links->Log("nginx/error.log");
    EXPECT_NE(posted.body.find(kDemoText), std::string::npos);
    for (int i = 0; i < 4; ++i) {
      const e2e::CurlReply next = e2e::Curl(links->URL("/nope"));
      EXPECT_EQ(next.status, 404) << next.err << links->Log("nginx/error.log");
      EXPECT_NE(next.body.find(kNotFoundText), std::string::npos);
    }
  }
  // nginx names the upstream when it logs trouble with the FastCGI side, so this catches a broken
  // connection even where the visitor still got a 404.
  EXPECT_EQ(links->Log("nginx/error.log").find("upstream"), std::string::npos)
      << links->Log("nginx/error.log");
}

// Beside the built authority: its socket directory passes the program's
// trust check, and the program serves.
TEST_F(LinksNginxE2E, BesideTheBuiltAuthority) {
  // Demo is not switched on here, so the four-segment path that shows the demo page elsewhere ends
  // on the not-found page.
  e2e::LinksSettings settings;
  settings.authority_program = TORVEX_PUBLIC_AUTHORITY_PATH;
  settings.mail_program = TORVEX_MAIL_PATH;
  std::unique_ptr<e2e::LinksHarness> links = StartLinks(settings);
  ASSERT_TRUE(links);
  const e2e::CurlReply r = e2e::Curl(links->URL("/acme/photos/get/abc"));
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find(kNotFoundText), std::string::npos);
  ExpectSecurityHeaders(r, "beside the built authority");
}

TEST_F(LinksNginxE2E, ATrustedProxyNeedsOneForwardedAddress) {
  std::unique_ptr<e2e::LinksHarness> links = StartLinks(Settings({"127.0.0.1"}, false));
  ASSERT_TRUE(links);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    bool busy;
  };
  // The proxy's own address does not count as a visitor, not even in its IPv6-mapped form. A
  // trailing semicolon in place of the colon is curl's way to send a header with an empty value.
  // Blanks around a single address are accepted.
  for (const Case& c : std::vector<Case>{
           {"none", {}, true},
           {"two lines", {"X-Forwarded-For: 192.0.2.7", "X-Forwarded-For: 192.0.2.8"}, true},
           {"a list", {"X-Forwarded-For: 192.0.2.7, 192.0.2.8"}, true},
           {"the proxy itself", {"X-Forwarded-For: 127.0.0.1"}, true},
           {"the proxy, mapped", {"X-Forwarded-For: ::ffff:127.0.0.1"}, true},
           {"empty", {"X-Forwarded-For;"}, true},
           {"a name", {"X-Forwarded-For: visitor.example"}, true},
           {"one address", {kVisitor}, false},
           {"one address with blanks", {"X-Forwarded-For:   192.0.2.7  "}, false},
           {"one IPv6 address", {"X-Forwarded-For: 2001:db8::7"}, false},
       }) {
    std::vector<std::string> args;
    // Each header gets its own -H, so the "two lines" case really sends two header lines and not a
    // joined list.
    for (const std::string& h : c.headers) args.insert(args.end(), {"-H", h});
    const e2e::CurlReply r = e2e::Curl(links->URL("/nope"), args);
    ExpectSecurityHeaders(r, c.name);
    if (c.busy) {
      EXPECT_EQ(r.status, 503) << c.name;
      EXPECT_EQ(Text(r.body), kBusyText) << c.name;
      EXPECT_EQ(r.header("retry-after"), "5") << c.name;
    } else {
      // The 404 shows that the request got past the address check and on to routing.
      EXPECT_EQ(r.status, 404) << c.name;
      EXPECT_NE(r.body.find(kNotFoundText), std::string::npos) << c.name;
    }
  }
  EXPECT_TRUE(links->authority().Seen().empty());
}

// The demo flag tells the routes of three and four segments from the rest,
// so the path parsing shows through nginx.
TEST_F(LinksNginxE2E, RoutingCases) {
  std::unique_ptr<e2e::LinksHarness> links = StartLinks(Settings({}, true));
  ASSERT_TRUE(links);
  // kNginx: nginx refuses the request itself (400) and nothing reaches
  // the program.
  enum Want { kDemo, kNotFound, kNginx };
  struct Case {
    std::string method, path;
    Want want;
  };
  // Slashes at either end are dropped, so "//acme/photos/get/abc/" still has four segments, but an
  // empty segment in the middle is not found. Escapes are decoded within a segment: %61 is a plain
  // "a", while an encoded slash or backslash is not found. The method does not matter for the demo
  // page, as the DELETE case shows.
  for (const Case& c : std::vector<Case>{
           {"GET", "/acme/photos/get/abc", kDemo},
           {"GET", "//acme/photos/get/abc/", kDemo},
           {"GET", "/acme/photos/file/abc//", kDemo},
           {"GET", "/acme/photos/other", kDemo},
           {"GET", "/acme/photos/bundle", kDemo},
           {"POST", "/acme/photos/bundle", kDemo},
           {"DELETE", "/acme/photos/get/abc", kDemo},
           {"GET", "/acme/photos/get/%61bc", kDemo},
           {"GET", "/acme/photos/get/abc?v=x&invite=y", kDemo},
           {"GET", "/acme//photos/get", kNotFound},
           {"GET", "/acme/photos//get", kNotFound},
           {"GET", "/acme/photos/get/a%2Fb", kNotFound},
           {"GET", "/acme/photos/get/a%2fb", kNotFound},
           {"GET", "/acme/photos/get/a%5Cb", kNotFound},
           {"GET", "/acme/photos/get/a%00b", kNginx},
           {"GET", "/acme/photos/file/abc/more", kNotFound},
           {"GET", "/acme", kNotFound},
           {"GET", "/", kNotFound},
           {"GET", "///", kNotFound},
           {"PUT", "/acme/photos", kNotFound},
       }) {
    const std::string what = c.method + " " + c.path;
    const e2e::CurlReply r = e2e::Curl(links->URL(c.path), {"-X", c.method});
    // The program never produced this answer, so neither text is looked for and the policy is the
    // fixed one.
    if (c.want == kNginx) {
      EXPECT_EQ(r.status, 400) << what << ": " << r.err;
      ExpectSecurityHeaders(r, what);
      EXPECT_EQ(r.header("content-security-policy"), kDefaultPolicy) << what;
      continue;
    }
    EXPECT_EQ(r.status, 404) << what << ": " << r.err;
    ExpectSecurityHeaders(r, what);
    const bool demo = r.body.find(kDemoText) != std::string::npos;
    const bool missing = r.body.find(kNotFoundText) != std::string::npos;
    // Both texts are checked each way, so an answer with both or with neither fails as well.
    EXPECT_EQ(demo, c.want == kDemo) << what;
    EXPECT_EQ(missing, c.want == kNotFound) << what;
  }
  // HEAD: the demo page's status and headers, no body.
  for (const std::string path : {"/acme/photos/file/abc", "/acme/photos/get/abc", "/acme/photos"}) {
    const e2e::CurlReply r = e2e::Curl(links->URL(path), {"-I"});
    EXPECT_EQ(r.status, 404) << path;
    // With -I curl writes the response headers to its output, so what looks like a body may be the
    // header block, which starts with "HTTP/".
    EXPECT_TRUE(r.body.empty() || r.body.rfind("HTTP/", 0) == 0) << path;
    ExpectSecurityHeaders(r, "HEAD " + path);
  }
  // Not a trusted proxy: its forwarded address is not looked at.
  const e2e::CurlReply listed =
      e2e::Curl(links->URL("/nope"), {"-H", "X-Forwarded-For: 192.0.2.7, 192.0.2.8"});
  EXPECT_EQ(listed.status, 404);
  // No route asks the authority yet, and the visit stays out of the log.
  EXPECT_TRUE(links->authority().Seen().empty());
  // One routing case sent v=x and invite=y, so their absence means that the log keeps the path and
  // leaves out the query, where an invite would otherwise be readable.
  const std::string access = links->Log("nginx/access.log");
  EXPECT_NE(access.find("\"GET /acme/photos/get/abc\" 404"), std::string::npos) << access;
  EXPECT_EQ(access.find("invite="), std::string::npos) << access;
  EXPECT_EQ(access.find("v=x"), std::string::npos) << access;
}

}  // namespace
}  // namespace torvex
