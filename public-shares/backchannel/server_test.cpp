/*
 * Feeds raw request bytes through the real HTTP parsing into the handler, without a socket, and
 * examines the raw answer. Each call builds a new Server over the fixture's one fake authority and
 * one slot counter, so call counts and held slots carry over between the requests of a test. Post
 * builds the requests, and Parse and Header take the answers apart.
 */
#include "public-shares/backchannel/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "public-shares/authority/fetch.hpp"
#include "public-shares/backchannel/authority_testing.hpp"
#include "public-shares/backchannel/http_server.hpp"
#include "public-shares/storage/space.hpp"

namespace torvex::publicshares::backchannel {
namespace {

namespace fs = std::filesystem;
using testing::FakeAuthority;

// The length is computed from the body, so a case can be wrong in its JSON or size and still be
// well-framed HTTP. "Connection: close" makes it the last request of its connection.
std::string Post(const std::string& path, const std::string& body,
                 const std::string& type = "application/json", const std::string& method = "POST") {
  return method + " " + path + " HTTP/1.1\r\nHost: authority\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

const std::string kAddress =
    R"({"protocol":"torvex.public-share-backchannel/v1","alias":"kasia","slug":"wakacje"})";
const std::string kObject =
    R"({"protocol":"torvex.public-share-backchannel/v1","object":{"channel_id":"c","public_id":"p","revision":3,"zizuz_proof":"z"}})";

// A status of 0 means that the bytes held no complete answer, which no expected status matches.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

Answer Parse(const std::string& raw) {
  Answer a;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  // The status starts after the nine characters of "HTTP/1.1 ", which is why fewer than twelve
  // bytes are rejected above.
  a.status = std::stoi(raw.substr(9, 3));
  // Keeps the line break after the last header, so Header finds an end for that one as well.
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

std::string Header(const Answer& a, const std::string& name) {
  // The leading line break ties the match to the start of a line: "Type" does not match inside
  // "Content-Type". Case matters, so the server's exact spelling is tested too.
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = a.head.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  // The length is the distance from the value's start to the next line break; an absent header
  // gave "" above.
  return a.head.substr(from, a.head.find("\r\n", from) - from);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("backchannel-server-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // Files are staged in the test directory itself, so an empty directory later proves that the
    // download left nothing behind.
    fake_.staging = dir_;
  }
  void TearDown() override { fs::remove_all(dir_); }
  Answer Serve(const std::string& raw) {
    // The slots are the fixture's, so a permit taken in a test counts against this server.
    Server server{&fake_, &slots_};
    return Parse(ServeBytes([&](const base::Context& ctx, const Request& r,
                                ResponseWriter& w) { server.ServeHTTP(ctx, r, w); },
                            raw));
  }
  std::string dir_;
  FakeAuthority fake_;
  FetchSlots slots_{2};
};

TEST_F(ServerTest, RefusalsAreOneNotFoundAndNeverReachTheAuthority) {
  auto padded = [&](std::size_t size) {
    std::string body = kAddress;
    // The spaces go in just before the closing brace, so the body stays valid JSON and only its
    // size can be the reason for refusal. At kJSONLimit + 1 that is 2097153 bytes.
    body.insert(body.size() - 1, std::string(size - body.size(), ' '));
    return body;
  };
  struct Case {
    const char* name;
    std::string raw;
  };
  // Each case breaks one rule, from method, path and media type to size, JSON shape, protocol and
  // revision. The last is not HTTP at all and is answered by the connection layer, which must look
  // the same.
  const Case cases[] = {
      {"GET", Post("/v1/entry", kAddress, "application/json", "GET")},
      {"unknown path", Post("/v1/nope", kAddress)},
      {"trailing slash", Post("/v1/entry/", kAddress)},
      {"upper case", Post("/v1/Entry", kAddress)},
      {"text/plain", Post("/v1/entry", kAddress, "text/plain")},
      {"no content type", "POST /v1/entry HTTP/1.1\r\nContent-Length: " +
                              std::to_string(kAddress.size()) + "\r\n\r\n" + kAddress},
      {"one byte over 2 MiB", Post("/v1/entry", padded(kJSONLimit + 1))},
      {"two over", Post("/v1/entry", padded(kJSONLimit + 2))},
      {"extra member",
       Post("/v1/entry", R"({"protocol":"torvex.public-share-backchannel/v1","x":1})")},
      {"two values", Post("/v1/entry", kAddress + kAddress)},
      {"v2",
       Post("/v1/entry", R"({"protocol":"torvex.public-share-backchannel/v2","alias":"kasia"})")},
      {"inspect-at 0",
       Post(
           "/v1/inspect-at",
           R"({"protocol":"torvex.public-share-backchannel/v1","alias":"a","slug":"b","revision":0})")},
      {"inspect-at -1",
       Post(
           "/v1/inspect-at",
           R"({"protocol":"torvex.public-share-backchannel/v1","alias":"a","slug":"b","revision":-1})")},
      {"garbage", "\x01\x02 not http\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Answer a = Serve(c.raw);
    // The case name is printed on failure, since all cases share these lines.
    EXPECT_EQ(a.status, 404) << c.name;
    EXPECT_EQ(a.body, "not found\n") << c.name;
    EXPECT_EQ(Header(a, "Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(Header(a, "X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(Header(a, "Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  // Checked once after the loop: a single case that got through to the authority would make the
  // count non-zero.
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(ServerTest, ExactlyTwoMebibytesAreReadAndAQueryDoesNotChangeTheRoute) {
  std::string body = kAddress;
  // One byte less than the smallest oversized case, so together they fix the limit as inclusive.
  body.insert(body.size() - 1, std::string(kJSONLimit - body.size(), ' '));
  ASSERT_EQ(body.size(), kJSONLimit);
  // The query and the charset parameter must both be ignored when the route and media type are
  // compared.
  Answer a = Serve(Post("/v1/entry?x=1", body, "application/json; charset=utf-8"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Header(a, "Content-Type"), "application/json");
  EXPECT_EQ(Header(a, "Cache-Control"), "no-store");
  EXPECT_NE(a.body.find(R"("zizuz_proof":"\u003c\u0026\u003e")"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.back(), '\n');
}

TEST_F(ServerTest, MissingOptionalOperationsRefuseWithoutReadingTheBody) {
  fake_.offers = false;
  // A lone brace would not decode either, but the server asks whether the operation is offered
  // before it looks at the body.
  EXPECT_EQ(Serve(Post("/v1/inspect-at", "{")).status, 404);
  EXPECT_EQ(Serve(Post("/v1/upload/status", "{")).status, 404);
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(ServerTest, RecipientRequestIsAccepted) {
  Answer a = Serve(Post(
      "/v1/recipient/request",
      R"({"protocol":"torvex.public-share-backchannel/v1","request":{"alias":"a","slug":"b","invitation":"i"}})"));
  EXPECT_EQ(a.status, 200);
  // The whole body is compared, so the line feed that ends a JSON answer is covered as well.
  EXPECT_EQ(a.body, "{\"status\":\"accepted\"}\n");
}

TEST_F(ServerTest, FetchSendsTheBytesWithTheirHeadersAndDeletesTheStagedFile) {
  Answer a = Serve(Post("/v1/fetch", kObject));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, fake_.content);
  EXPECT_EQ(Header(a, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(Header(a, "Content-Length"), std::to_string(fake_.content.size()));
  // The header must be the digest of the very content that was sent, in hex.
  EXPECT_EQ(Header(a, "X-Torvex-MD5"), base::Md5Hex(fake_.content));
  EXPECT_EQ(Header(a, "X-Torvex-Revision"), "3");
  base::Result<std::string> name =
      base::Base64URLDecode(Header(a, "X-Torvex-Display-Name"), base::Padding::kWithout);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, fake_.display);
  // The serving call has returned, so the staged file must be gone already, with no waiting.
  EXPECT_TRUE(fs::is_empty(dir_));
  // Headers in their order, no-store first.
  const std::size_t order[] = {
      a.head.find("Cache-Control"),    a.head.find("Content-Type"),
      a.head.find("Content-Length"),   a.head.find("X-Torvex-Cache-Key"),
      a.head.find("X-Torvex-MD5"),     a.head.find("X-Torvex-Display-Name"),
      a.head.find("X-Torvex-Revision")};
  // A missing header would give npos, the largest position, and break the order unless it came
  // last; the last one, the revision, was checked by value above.
  EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order))) << a.head;
}

TEST_F(ServerTest, FetchFailuresAndBusySlots) {
  // The error wraps the storage error under a different text. The server has to recognise it by
  // kind, and the body must show the fixed text rather than this one.
  fake_.fetch_error =
      base::Error::Wrapping(storage::ErrUnavailable, "public download storage unavailable: x");
  Answer a = Serve(Post("/v1/fetch", kObject));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "download storage unavailable\n");
  EXPECT_EQ(Header(a, "Cache-Control"), "no-store");
  // Any other failure, here "not found", gives the ordinary 404.
  fake_.fetch_error = authority::ErrNotFound;
  EXPECT_EQ(Serve(Post("/v1/fetch", kObject)).status, 404);
  fake_.fetch_error = {};
  // Both slots taken: the third download is unavailable at once.
  ASSERT_TRUE(slots_.try_acquire());
  ASSERT_TRUE(slots_.try_acquire());
  // The count must not move, as a request without a slot is refused before the authority is asked.
  const int before = fake_.calls;
  a = Serve(Post("/v1/fetch", kObject));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(fake_.calls, before);
  slots_.release();
  EXPECT_EQ(Serve(Post("/v1/fetch", kObject)).status, 200);
  // The first permit is still held by the test, so this takes the only other one; the release of
  // two then restores the counter.
  EXPECT_TRUE(slots_.try_acquire());  // given back after the download
  slots_.release(2);
}

TEST_F(ServerTest, KeptAliveConnectionsServeSeveralRequests) {
  std::string one = Post("/v1/entry", kAddress);
  // The header line is 17 characters plus its line break, 19 in all. Without it the connection
  // stays open for the next request.
  one.replace(one.find("Connection: close\r\n"), 19, "");
  const std::string out = ServeBytes(
      [&](const base::Context& ctx, const Request& r, ResponseWriter& w) {
        Server{&fake_, &slots_}.ServeHTTP(ctx, r, w);
      },
      one + one + Post("/v1/check", kObject));
  std::size_t count = 0;
  // Stepping one past each match keeps the search from finding the same answer again.
  for (std::size_t at = 0; (at = out.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at)
    ++count;
  // Two kept-alive requests and a closing one, sent back to back, must each get an answer; fewer
  // would mean that the reader lost bytes between them.
  EXPECT_EQ(count, 3u) << out;
}

}  // namespace
}  // namespace torvex::publicshares::backchannel
