/*
 * Checks the order in which ServeHTTP decides: source screening, then backend and visit key, then
 * the route. The backend refuses each call and counts it, so a count of zero proves that a request
 * was settled without it. The fixture joins that backend to a working abuse guard whose clock the
 * tests move by hand. Several refusals share status 404, so the page text has to tell them apart.
 */
#include "public-shares/web/handler.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "public-shares/web/recorder_testing.hpp"

namespace torvex::publicshares::web {
namespace {

// Refuses everything and counts what it was asked.
class CountingBackend final : public Backend {
 public:
  // Mutable because the overridden Backend methods are const and still have to count.
  mutable std::atomic<int> calls{0};

  base::Result<authority::ObjectPermit> Check(const base::Context&,
                                              const authority::ObjectRequest&) const override {
    return refuse<authority::ObjectPermit>();
  }
  base::Result<authority::Entry> Enter(const base::Context&, const std::string&,
                                       const std::string&) const override {
    return refuse<authority::Entry>();
  }
  base::Result<authority::FetchedLeaf> Fetch(const base::Context&,
                                             const authority::ObjectRequest&) const override {
    return refuse<authority::FetchedLeaf>();
  }
  base::Result<channel::Projection> Inspect(const std::string&,
                                            const std::string&) const override {
    return refuse<channel::Projection>();
  }
  base::Result<channel::UploadProjection> InspectUpload(const std::string&,
                                                        const std::string&) const override {
    return refuse<channel::UploadProjection>();
  }
  base::Error RequestRecipientOTP(const base::Context&,
                                  const recipientotp::Request&) const override {
    ++calls;
    return base::Error::New("not found");
  }
  base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context&, const recipientotp::VerifyRequest&) const override {
    return refuse<recipientotp::Grant>();
  }
  base::Result<channel::Projection> InspectAt(const base::Context&, const std::string&,
                                              const std::string&, std::int64_t) const override {
    return refuse<channel::Projection>();
  }
  base::Result<channel::UploadStatus> UploadStatus(
      const base::Context&, const authority::UploadStatusRequest&) const override {
    return refuse<channel::UploadStatus>();
  }

 private:
  template <class T>
  base::Result<T> refuse() const {
    ++calls;
    return base::Fail(base::Error::New("not found"));
  }
};

struct Fixture {
  base::Time clock = base::Time::FromUnix(1'800'000'000);
  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
  Handler h;

  explicit Fixture(std::vector<std::string> proxies = {}) {
    // The guard reads `clock` through this pointer: a test that moves `clock` moves the guard's
    // time, and a Fixture must stay where it was built.
    auto guard = abuse::Guard::New(proxies, [this] { return clock; });
    EXPECT_TRUE(guard);
    h.Abuse = std::move(*guard);
    h.Backend = backend;
    h.VisitKey = std::string(32, 'k');
  }

  Recorder serve(std::string method, const std::string& target,
                 std::string remote = "192.0.2.10") {
    Recorder w;
    auto r = testRequest(std::move(method), target, std::move(remote));
    h.ServeHTTP(w, r);
    // One head per request: a path that answered twice or not at all would show here.
    EXPECT_EQ(w.heads, 1) << target;
    return w;
  }

  // Books kFailuresToBlock failed attempts for the address, then makes sure the block took hold. A
  // failed ASSERT leaves only this method, and the calling test runs on.
  void block(const std::string& address) {
    for (int i = 0; i < abuse::kFailuresToBlock; ++i) {
      auto finish = h.Abuse->Begin(address);
      ASSERT_TRUE(finish);
      (*finish)(true);
    }
    ASSERT_GT(h.Abuse->Blocked(address), base::Duration::zero());
  }
};

bool IsDemoPage(const Recorder& w) {
  return w.body.find("This is a demo server") != std::string::npos;
}
bool IsNotFoundPage(const Recorder& w) {
  return w.body.find("Przestrzeń niedostępna :(") != std::string::npos;
}

void ExpectSecurityHeaders(const Recorder& w, const std::string& what) {
  EXPECT_EQ(w.sent.Get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(w.sent.Get("X-Frame-Options"), "DENY") << what;
  // Exactly one value, since browsers enforce several policies together.
  EXPECT_EQ(w.sent.Values("Content-Security-Policy").size(), 1u) << what;
}

// The backend refuses everything, so a route that matches ends in the same not-found page as a
// broken path. In demo mode the listed paths of three or four parts get the demo page, while those
// of one, two or five parts still get the not-found page.
TEST(ServeHTTPTest, RoutingCases) {
  struct Case {
    std::string method;
    std::string target;
    bool demo;
    int status;
    bool demo_page;
  } cases[] = {
      {"GET", "/a/s", false, 404, false},
      {"GET", "//a/s/", false, 404, false},
      {"GET", "/a//s", false, 404, false},
      {"GET", "/a/s%2Fx", false, 404, false},
      {"GET", "/a/s%00", false, 404, false},
      {"HEAD", "/a/s", false, 404, false},
      {"HEAD", "/a/s/get/P", false, 404, false},
      {"GET", "/a/s/bundle", false, 404, false},
      {"HEAD", "/a/s/file/P", false, 404, false},
      {"GET", "/", false, 404, false},
      {"GET", "/a/s/file/P/x", false, 404, false},
      {"GET", "/a/s", true, 404, false},
      {"GET", "/a/s/get/P?v=x", true, 404, true},
      {"HEAD", "/a/s/file/P", true, 404, true},
      {"POST", "/a/s/bundle", true, 404, true},
      {"PATCH", "/a/s/whatever", true, 404, true},
      {"DELETE", "/a/s/x/y", true, 404, true},
      {"GET", "/a/s/x/y/z", true, 404, false},
      {"GET", "/a", true, 404, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.h.Demo = c.demo;
    const std::string what = c.method + " " + c.target + (c.demo ? " demo" : "");
    const Recorder w = f.serve(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << what;
    EXPECT_EQ(IsDemoPage(w), c.demo_page) << what;
    EXPECT_EQ(IsNotFoundPage(w), !c.demo_page) << what;
    ExpectSecurityHeaders(w, what);
  }
}

// A block gives 429 with its full 600 seconds, a source that can't be determined 503 with 5
// seconds, and a missing backend or a short key a plain 404. The last row has neither backend nor
// key and still gets 429, so the block is decided first.
TEST(ServeHTTPTest, ScreeningComesBeforeAnythingElse) {
  struct Case {
    std::string name;
    std::vector<std::string> proxies;
    std::string remote;
    std::string forwarded;  // empty: none
    bool blocked;
    bool backend;
    std::size_t key_bytes;
    int status;
    // Empty where the answer carries no Retry-After.
    std::string retry_after;
  } cases[] = {
      {"blocked source", {}, "198.51.100.7", "", true, true, 32, 429, "600"},
      {"proxy without X-Forwarded-For", {"127.0.0.1"}, "127.0.0.1", "", false, true, 32, 503,
       "5"},
      {"proxy forwarding a proxy", {"127.0.0.1"}, "127.0.0.1", "127.0.0.1", false, true, 32,
       503, "5"},
      {"blocked source behind a proxy", {"127.0.0.1"}, "127.0.0.1", "198.51.100.7", true, true,
       32, 429, "600"},
      {"unspecified address", {}, "0.0.0.0", "", false, true, 32, 503, "5"},
      {"no backend", {}, "198.51.100.7", "", false, false, 32, 404, ""},
      {"short visit key", {}, "198.51.100.7", "", false, true, 31, 404, ""},
      {"blocked beats a missing backend", {}, "198.51.100.7", "", true, false, 0, 429, "600"},
  };
  for (const Case& c : cases) {
    Fixture f(c.proxies);
    // The client's address is blocked, not the proxy's, so the row behind a proxy passes only if
    // the forwarded address is the one looked up.
    if (c.blocked) f.block("198.51.100.7");
    if (!c.backend) f.h.Backend = nullptr;
    f.h.VisitKey.resize(c.key_bytes, 'k');
    Recorder w;
    auto r = testRequest("GET", "/a/s/file/P?v=x", c.remote);
    if (!c.forwarded.empty()) r.header.Add("X-Forwarded-For", c.forwarded);
    f.h.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.sent.Get("Retry-After"), c.retry_after) << c.name;
    // The fixture keeps its own reference, so the counter can be read even after the handler's
    // Backend was set to null.
    EXPECT_EQ(f.backend->calls.load(), 0) << c.name;
    ExpectSecurityHeaders(w, c.name);
  }
}

TEST(ServeHTTPTest, BlockEndsWithItsTime) {
  Fixture f;
  f.block("198.51.100.7");
  // This leaves 1.5 seconds of the block, which Retry-After rounds up to 2. Two more seconds put
  // the clock half a second past the end, and the request gets the ordinary 404.
  f.clock = f.clock.add(abuse::kBlock - std::chrono::milliseconds(1500));
  Recorder w = f.serve("GET", "/a/s", "198.51.100.7");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.sent.Get("Retry-After"), "2");
  f.clock = f.clock.add(std::chrono::seconds(2));
  EXPECT_EQ(f.serve("GET", "/a/s", "198.51.100.7").status, 404);
}

// With Abuse null the source lookup is skipped, so a remote that is no address still reaches
// routing and gets the not-found page.
TEST(ServeHTTPTest, WithoutAGuardNothingIsScreened) {
  Fixture f;
  f.h.Abuse = nullptr;
  Recorder w = f.serve("GET", "/a/s/x/y", "not an address");
  EXPECT_EQ(w.status, 404);
  EXPECT_TRUE(IsNotFoundPage(w));
}

// Headers set before ServeHTTP must give way: adding to them instead would leave two framing
// values and two policies.
TEST(ServeHTTPTest, EarlierHeadersAreReplaced) {
  Fixture f;
  Recorder w;
  w.header().Set("X-Frame-Options", "SAMEORIGIN");
  w.header().Add("Content-Security-Policy", "default-src *");
  auto r = testRequest("GET", "/a");
  f.h.ServeHTTP(w, r);
  EXPECT_EQ(w.sent.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
  EXPECT_EQ(w.sent.Values("Content-Security-Policy").size(), 1u);
  EXPECT_EQ(w.sent.Get("Content-Security-Policy").find("default-src *"), std::string::npos);
}

TEST(HandlerTest, NowUsesInjectedClock) {
  Handler h;
  h.Now = [] { return base::Time::FromUnix(1700000000); };
  EXPECT_EQ(h.now(), base::Time::FromUnix(1700000000));
  Handler sys;
  // Taken before the call, because the running system clock allows only a lower bound, not an
  // exact value.
  const base::Time before = base::Clock::SystemNow();
  const base::Time now = sys.now();
  EXPECT_FALSE(now < before);
}

}  // namespace
}  // namespace torvex::publicshares::web
