/*
 * Tests the client against two kinds of peer on a Unix socket in a fresh private directory. A
 * scripted one returns raw HTTP text, which shows which answers each operation accepts or refuses.
 * The built HTTP server with a fake authority behind it shows what needs a live exchange: fetch
 * places, deadlines, connection reuse and the checks made on the socket when dialing. The metadata
 * check is also run alone on a plain map of headers, and the transport's pool is tested without
 * the client.
 */
#include "public-shares/backchannel/client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "public-shares/backchannel/authority_testing.hpp"
#include "public-shares/backchannel/http_server.hpp"
#include "public-shares/backchannel/socket.hpp"
#include "public-shares/storage/space.hpp"

namespace torvex::publicshares::backchannel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The length is taken from the body, so a case that pads its JSON stays well framed. "Connection:
// close" tells the client not to keep a connection that StandIn drops after one answer.
std::string Answer200(std::string_view type, std::string_view body, std::string extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + std::string(body);
}

// The body is a valid two-byte JSON object, so a refusal comes from the status and not from broken
// framing.
std::string Status(int status) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
}

// A scripted authority: one answer per connection, then close.
class StandIn {
 public:
  using Script = std::function<std::string(const std::string& target, const std::string& body)>;

  // The socket listens before the constructor returns, so a client may connect at once. The thread
  // starts in the body, not in the initializer list, because stop_ is declared after thread_ and
  // must be initialized before loop reads it.
  StandIn(const std::string& path, Script script) : script_(std::move(script)) {
    base::Result<Listening> l = ListenUnix(path, "");
    EXPECT_TRUE(l) << l.error().text();
    listening_ = std::move(*l);
    thread_ = std::thread([this] { loop(); });
  }
  ~StandIn() {
    // The order matters: setting stop_ does not wake a thread blocked in accept4, so the listener
    // is shut down next, and the join comes before cleanup so that the loop no longer uses the
    // listener.
    stop_ = true;
    listening_.listener->Shutdown();
    thread_.join();
    listening_.cleanup();
  }
  std::atomic<int> requests{0};
  // Not atomic: the loop writes both before it sends the answer, and the tests read them after the
  // client has received it.
  std::string last_target, last_body;

 private:
  void loop() {
    while (!stop_) {
      const int fd = ::accept4(listening_.listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      base::Fd conn(fd);
      std::string in;
      char buf[4096];
      // npos means that the end of the headers has not been seen; afterwards want is the full size
      // of the request in bytes.
      std::size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        // A client that stalls ends the wait after five seconds instead of hanging the test.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          const std::size_t cl = in.find("Content-Length: ");
          // "Content-Length: " is 16 characters long, so the digits start at cl + 16, and stoul
          // stops at the carriage return. With the header end at offset 100 and a length of 60,
          // want is 100 + 4 + 60 = 164. The search needs the client to spell the header exactly
          // this way.
          want = end + 4 + std::stoul(in.substr(cl + 16));
        }
      }
      ++requests;
      const std::size_t sp = in.find(' ');
      // The target lies between the first two spaces. In "POST /v1/entry HTTP/1.1" they are at 4
      // and 14, so 14 - 4 - 1 = 9 characters are taken from offset 5.
      last_target = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
      last_body = in.substr(in.find("\r\n\r\n") + 4);
      const std::string out = script_(last_target, last_body);
      (void)base::WriteAll(fd, out);
    }
  }

  Script script_;
  Listening listening_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Reduces results of different types to their error, so that one table can hold calls to different
// operations; success becomes an empty error.
template <class R>
base::Error ErrOf(const R& result) {
  return result ? base::Error() : result.error();
}

// A projection the client accepts for acme/photos. Another slug gives an answer for the wrong
// address, which the client must refuse.
channel::Projection Share(std::string slug = "photos") {
  channel::Projection p;
  p.Schema = std::string(channel::kProjectionSchema);
  p.ChannelID = "cccccccc-0000-4000-8000-000000000001";
  p.Alias = "acme";
  p.Slug = std::move(slug);
  p.State = "active";
  return p;
}

std::string EntryJSON(std::int64_t revision, std::string proof, std::string slug = "photos") {
  authority::Entry e;
  e.Projection = Share(std::move(slug));
  e.Revision = revision;
  e.ZizuzProof = std::move(proof);
  return base::json::EncodeCompact(e).value();
}

// Gives each test its own directory and socket path. Nothing listens there until the test starts a
// StandIn or a server.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("backchannel-client-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    ::chmod(dir_.c_str(), 0700);
    sock_ = dir_ + "/b.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The dialer can be made before the socket exists, since it examines the directory at this
  // point. If that fails, the client gets a null dial function and the test reports the failure
  // instead of dereferencing an error.
  Client Make() {
    base::Result<DialFunc> dial = NewUnixDialer(sock_);
    EXPECT_TRUE(dial) << dial.error().text();
    return Client(dial ? *dial : DialFunc());
  }

  std::string dir_, sock_;
};

// Revision 7 is what permits and fetch headers in the tests below must echo to be accepted.
const authority::ObjectRequest kObject{"cccccccc-0000-4000-8000-000000000001", "abcdefghij012345",
                                       7, "proof"};

TEST_F(ClientTest, JSONAnswerLimitAndMediaType) {
  const std::string entry = EntryJSON(3, "p");
  struct Case {
    std::string answer;
    std::string want_error;  // empty: accepted
  };
  // Blanks after a JSON value are legal, so only the size decides: this padding brings the answer
  // to exactly kJSONLimit, and one blank more is refused.
  const std::size_t pad = kJSONLimit - entry.size();
  for (const Case& c : std::vector<Case>{
           {Answer200("application/json", entry + std::string(pad, ' ')), ""},
           {Answer200("application/json", entry + std::string(pad + 1, ' ')),
            "JSON payload is too large"},
           {Answer200("Application/JSON; charset=utf-8", entry), ""},
           {Answer200("text/plain", entry), "public share backchannel response content type is invalid"},
           {Answer200("application/json", entry + "{}"), "request contains trailing JSON"},
           {Answer200("application/json", "{\"x\":1}"), ""},  // unknown member: decoder's own error
           {Status(404), "public share resource not found"},
           {Status(500), "public share resource not found"},
           {Status(503), "public share resource not found"},
       }) {
    // Each case binds the same path again, which works because the StandIn of the previous round
    // has already been destroyed and cleaned up.
    StandIn authority(sock_, [&](const std::string&, const std::string&) { return c.answer; });
    Client client = Make();
    base::Result<authority::Entry> e = client.Enter(base::Background(), "acme", "photos");
    // This case also has an empty want_error but must fail. It is picked out by its body because
    // the message belongs to the decoder and is not fixed here.
    if (c.answer.find("\"x\"") != std::string::npos) {
      EXPECT_FALSE(e);
      continue;
    }
    if (c.want_error.empty()) {
      ASSERT_TRUE(e) << e.error().text();
      EXPECT_EQ(e->Revision, 3);
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text(), c.want_error);
    }
    EXPECT_EQ(authority.last_target, "/v1/entry");
    // Comparing the whole text fixes the member names, their order and the protocol string that go
    // over the wire.
    EXPECT_EQ(authority.last_body,
              R"({"protocol":"torvex.public-share-backchannel/v1","alias":"acme","slug":"photos"})");
  }
}

TEST_F(ClientTest, NotFoundIsTheAuthoritysSentinel) {
  StandIn authority(sock_, [](const std::string&, const std::string&) { return Status(404); });
  Client client = Make();
  // Compares with the sentinel itself, not its text, so code written for a local authority can
  // handle the remote one's refusal in the same way.
  EXPECT_TRUE(client.Inspect("acme", "photos").error().is(authority::ErrNotFound));
  EXPECT_TRUE(client.Check(base::Background(), kObject).error().is(authority::ErrNotFound));
}

TEST_F(ClientTest, RouteChecks) {
  auto json = [](auto value) { return Answer200("application/json", base::json::EncodeCompact(value).value()); };
  // Upper-case hex digits are accepted in a cache key, and the revision equals the one in kObject.
  authority::ObjectPermit permit{std::string(64, 'A'), "raport.pdf", 7};
  channel::UploadStatus pending;
  pending.UploadID = "dddddddd-0000-4000-8000-000000000001";
  pending.State = "pending";
  // The client only asks for a nonzero expiry, so the exact moment does not matter.
  recipientotp::Grant grant{std::string(64, 'f'), "epoch", base::Time::FromUnix(1'800'000'000)};
  struct Case {
    std::string name;
    std::string answer;
    std::function<base::Error(Client&)> call;
    std::string want_error;
  };
  // These wrappers give the operations one signature, so each row can pair an answer with a call.
  auto enter = [](Client& c) { return ErrOf(c.Enter(base::Background(), "acme", "photos")); };
  auto check = [](Client& c) { return ErrOf(c.Check(base::Background(), kObject)); };
  auto status = [](Client& c) {
    return ErrOf(c.UploadStatus(base::Background(), {"acme", "drop", "inv", "dddddddd-0000-4000-8000-000000000001"}));
  };
  auto code = [](Client& c) { return c.RequestRecipientOTP(base::Background(), {"acme", "photos", "inv", ""}); };
  auto verify = [](Client& c) {
    return ErrOf(c.VerifyRecipientOTP(base::Background(), {"acme", "photos", "inv", "", "12345678"}));
  };
  auto inspect = [](Client& c) { return ErrOf(c.Inspect("acme", "photos")); };
  auto at = [](Client& c) { return ErrOf(c.InspectAt(base::Background(), "acme", "photos", 2)); };
  const std::string kEntry = "public share backchannel entry is invalid";
  const std::string kPermit = "public share backchannel permit is invalid";
  // An empty last field means accepted. Refused rows stay close to an accepted one: "check 63
  // digits" keeps the right revision and a usable name, so the key's length alone fails it, and
  // the 512 and 513-byte names mark both sides of the limit.
  std::vector<Case> cases{
      {"entry", Answer200("application/json", EntryJSON(1, "p")), enter, ""},
      {"entry slug case", Answer200("application/json", EntryJSON(1, "p", "Photos")), enter, kEntry},
      {"entry revision 0", Answer200("application/json", EntryJSON(0, "p")), enter, kEntry},
      {"entry no proof", Answer200("application/json", EntryJSON(2, "")), enter, kEntry},
      {"inspect", json(Share()), inspect, ""},
      {"inspect other slug", json(Share("other")), inspect, "public share backchannel projection is invalid"},
      {"inspect-at other slug", json(Share("other")), at,
       "public share backchannel revision projection is invalid"},
      {"check", json(permit), check, ""},
      {"check other revision", json(authority::ObjectPermit{permit.CacheKey, "a", 8}), check, kPermit},
      {"check 63 digits", json(authority::ObjectPermit{std::string(63, 'a'), "a", 7}), check, kPermit},
      {"check blank name", json(authority::ObjectPermit{permit.CacheKey, " \t", 7}), check, kPermit},
      {"check name with line feed", json(authority::ObjectPermit{permit.CacheKey, "a\nb", 7}), check, kPermit},
      {"check 513-byte name", json(authority::ObjectPermit{permit.CacheKey, std::string(513, 'n'), 7}),
       check, kPermit},
      {"check 512-byte name", json(authority::ObjectPermit{permit.CacheKey, std::string(512, 'n'), 7}),
       check, ""},
      {"status", json(pending), status, ""},
      {"status other upload", Answer200("application/json",
           R"({"upload_id":"dddddddd-0000-4000-8000-000000000002","state":"pending"})"), status,
       "invalid upload status response"},
      {"status invalid", Answer200("application/json",
           R"({"upload_id":"dddddddd-0000-4000-8000-000000000001","state":"odd"})"), status,
       "invalid upload status response"},
      {"code", Answer200("application/json", R"({"status":"accepted"})"), code, ""},
      {"code other", Answer200("application/json", R"({"status":"queued"})"), code,
       "public share recipient OTP response is invalid"},
      {"code empty", Answer200("application/json", "{}"), code,
       "public share recipient OTP response is invalid"},
      {"verify", json(grant), verify, ""},
      {"verify short hash", json(recipientotp::Grant{"abc", "e", grant.ExpiresAt}), verify,
       "public share recipient OTP grant is invalid"},
      {"verify no epoch", json(recipientotp::Grant{grant.InvitationSHA256, "", grant.ExpiresAt}), verify,
       "public share recipient OTP grant is invalid"},
      {"verify zero time", json(recipientotp::Grant{grant.InvitationSHA256, "e", {}}), verify,
       "public share recipient OTP grant is invalid"},
  };
  for (const Case& c : cases) {
    StandIn authority(sock_, [&](const std::string&, const std::string&) { return c.answer; });
    Client client = Make();
    base::Error err = c.call(client);
    EXPECT_EQ(err.text(), c.want_error) << c.name;
  }
  // A code request with a member besides status is refused by the decoder.
  StandIn authority(sock_, [](const std::string&, const std::string&) {
    return Answer200("application/json", R"({"status":"accepted","x":1})");
  });
  Client client = Make();
  // An Error is true when it holds a failure, so this expects a refusal.
  EXPECT_TRUE(code(client));
}

TEST_F(ClientTest, FetchMetadataTable) {
  const std::string name = base::Base64URLEncode("raport roczny.pdf", base::Padding::kWithout);
  // Adds no Content-Length of its own; each case supplies the framing, so the chunked one can
  // leave it out.
  auto fetch = [&](std::string type, std::string headers, std::string body = "bytes") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + headers +
           "Connection: close\r\n\r\n" + body;
  };
  const std::string key = "X-Torvex-Cache-Key: " + std::string(64, 'c') + "\r\n";
  const std::string md5 = "X-Torvex-MD5: " + std::string(32, 'd') + "\r\n";
  const std::string rev = "X-Torvex-Revision: 7\r\n";
  const std::string disp = "X-Torvex-Display-Name: " + name + "\r\n";
  // Five is the size of the default body, "bytes".
  const std::string len = "Content-Length: 5\r\n";
  const std::string kBad = "public share backchannel fetch metadata is invalid";
  struct Case {
    std::string name, answer, want_error;
  };
  // A 503 here means storage unavailable, while the JSON operations above read it as not found.
  // The chunked answer is well formed but carries no Content-Length, and "+7" has the right value
  // but is not digits only, so both are refused as metadata.
  for (const Case& c : std::vector<Case>{
           {"good", fetch("application/octet-stream", len + key + md5 + rev + disp), ""},
           {"503", Status(503), "public download storage unavailable"},
           {"404", Status(404), "public share resource not found"},
           {"500", Status(500), "public share resource not found"},
           {"chunked", fetch("application/octet-stream",
                             "Transfer-Encoding: chunked\r\n" + key + md5 + rev + disp, "5\r\nbytes\r\n0\r\n\r\n"),
            kBad},
           {"type parameter", fetch("application/octet-stream; x=1", len + key + md5 + rev + disp), kBad},
           {"other revision", fetch("application/octet-stream", len + key + md5 + "X-Torvex-Revision: 8\r\n" + disp), kBad},
           {"signed revision", fetch("application/octet-stream", len + key + md5 + "X-Torvex-Revision: +7\r\n" + disp), kBad},
           {"63-digit key", fetch("application/octet-stream",
                                  len + "X-Torvex-Cache-Key: " + std::string(63, 'c') + "\r\n" + md5 + rev + disp), kBad},
           {"short md5", fetch("application/octet-stream",
                               len + key + "X-Torvex-MD5: " + std::string(31, 'd') + "\r\n" + rev + disp), kBad},
           {"padded name", fetch("application/octet-stream",
                                 len + key + md5 + rev + "X-Torvex-Display-Name: YQ==\r\n"), kBad},
           {"name with line feed", fetch("application/octet-stream",
                                         len + key + md5 + rev + "X-Torvex-Display-Name: " +
                                             base::Base64URLEncode("a\nb", base::Padding::kWithout) + "\r\n"), kBad},
           {"513-byte name", fetch("application/octet-stream",
                                   len + key + md5 + rev + "X-Torvex-Display-Name: " +
                                       base::Base64URLEncode(std::string(513, 'n'), base::Padding::kWithout) + "\r\n"), kBad},
       }) {
    StandIn authority(sock_, [&](const std::string&, const std::string&) { return c.answer; });
    Client client = Make();
    base::Result<authority::FetchedLeaf> leaf = client.Fetch(base::Background(), kObject);
    // Checked for refused cases too: the request was sent, so the refusal came from the answer.
    EXPECT_EQ(authority.last_target, "/v1/fetch") << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(leaf) << c.name << ": " << leaf.error().text();
      EXPECT_EQ(leaf->DisplayName, "raport roczny.pdf");
      EXPECT_EQ(leaf->Size, 5);
      EXPECT_EQ(leaf->MD5, std::string(32, 'd'));
      // The body has no descriptor to read from, so it is drained through Read. The bound of 100
      // is well above the five bytes expected.
      EXPECT_EQ(base::ReadAtMost([&](char* b, std::size_t n) { return leaf->Body->Read(b, n); }, 100).value(),
                "bytes");
      EXPECT_FALSE(leaf->Body->Close());
      continue;
    }
    ASSERT_FALSE(leaf) << c.name;
    EXPECT_EQ(leaf.error().text(), c.want_error) << c.name;
    if (c.name == "503") {
      // Callers test for the sentinel, so matching text alone would not be enough.
      EXPECT_TRUE(leaf.error().is(storage::ErrUnavailable));
    }
  }
}

// Against the built server side of the backchannel.
class ClientServerTest : public ClientTest {
 protected:
  // The base class must run first, since it makes the directory that the staging folder and the
  // socket go into. The thread starts last, when the listener and the server it uses are both in
  // place.
  void SetUp() override {
    ClientTest::SetUp();
    fs::create_directories(dir_ + "/staging");
    fake_.staging = dir_ + "/staging";
    base::Result<Listening> l = ListenUnix(sock_, "");
    ASSERT_TRUE(l) << l.error().text();
    listening_.emplace(std::move(*l));
    // The set holds this process's own user, because client and server run in the same process.
    http_.emplace(Guarded(activity_, server_), HTTPLimits{}, std::set<uid_t>{::geteuid()});
    thread_ = std::thread([this] { (void)http_->Serve(*listening_->listener); });
  }
  // Undoes SetUp in reverse: closing the server lets Serve return, the join waits for that, and
  // only then are the socket and the directory removed.
  void TearDown() override {
    http_->Close();
    thread_.join();
    listening_->cleanup();
    ClientTest::TearDown();
  }

  // The server keeps pointers to fake_ and slots_, so they are declared before it and destroyed
  // after it.
  testing::FakeAuthority fake_;
  FetchSlots slots_{64};  // the client's own bound is what is tested
  Server server_{&fake_, &slots_};
  storage::Activity activity_;
  std::optional<Listening> listening_;
  std::optional<HTTPServer> http_;
  std::thread thread_;
};

TEST_F(ClientServerTest, ChecksAndFetchesThroughTheServer) {
  Client client = Make();
  base::Result<authority::ObjectPermit> permit = client.Check(base::Background(), kObject);
  ASSERT_TRUE(permit) << permit.error().text();
  EXPECT_EQ(permit->DisplayName, fake_.display);
  // Decoding read the answer to its end, so the connection went back to the pool instead of being
  // dropped.
  EXPECT_EQ(client.transport().idle(), 1u);
  base::Result<authority::ObjectPermit> again = client.Check(base::Background(), kObject);
  ASSERT_TRUE(again);
  EXPECT_EQ(client.transport().idle(), 1u);  // the one connection reused

  authority::ObjectRequest missing = kObject;
  missing.PublicID = "missing";
  EXPECT_TRUE(client.Check(base::Background(), missing).error().is(authority::ErrNotFound));

  base::Result<authority::FetchedLeaf> leaf = client.Fetch(base::Background(), kObject);
  ASSERT_TRUE(leaf) << leaf.error().text();
  // The name has a semicolon and Polish letters, so this also proves the base64url encoding in
  // both directions.
  EXPECT_EQ(leaf->DisplayName, fake_.display);
  EXPECT_EQ(leaf->Size, static_cast<std::int64_t>(fake_.content.size()));
  EXPECT_EQ(base::ReadAtMost([&](char* b, std::size_t n) { return leaf->Body->Read(b, n); }, 1 << 20).value(),
            fake_.content);
  EXPECT_FALSE(leaf->Body->Close());
}

TEST_F(ClientServerTest, AThirdFetchIsUnavailableUnsent) {
  Client client = Make();
  base::Result<authority::FetchedLeaf> a = client.Fetch(base::Background(), kObject);
  base::Result<authority::FetchedLeaf> b = client.Fetch(base::Background(), kObject);
  ASSERT_TRUE(a && b);
  // Both places are now taken by unread bodies. The count is kept on the server's side, so if it
  // is the same after the third call, that call was refused before anything was sent.
  const int seen = fake_.calls;
  base::Result<authority::FetchedLeaf> c = client.Fetch(base::Background(), kObject);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(storage::ErrUnavailable)) << c.error().text();
  EXPECT_EQ(fake_.calls, seen);
  EXPECT_EQ(seen, 2);
  // Closing the first body frees a place, which lets the fourth fetch through and brings the count
  // to three.
  EXPECT_FALSE(a->Body->Close());
  base::Result<authority::FetchedLeaf> d = client.Fetch(base::Background(), kObject);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(fake_.calls, 3);
}

TEST_F(ClientServerTest, ACanceledContextEndsTheExchange) {
  // Set before the client sends anything, since the flag is a plain bool that the server's thread
  // reads.
  fake_.hold_fetch = true;
  Client client = Make();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  base::Result<authority::FetchedLeaf> leaf = client.Fetch(ctx, kObject);
  ASSERT_FALSE(leaf);
  EXPECT_TRUE(leaf.error().is(base::ErrDeadlineExceeded)) << leaf.error().text();
  // The fake would hold the fetch for up to 20 seconds and the deadline is 300 ms. The bound of 10
  // seconds lies between them, so it fails if the client waits for the authority, yet tolerates a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Called after the checks, so it is the deadline and not this call that ended the exchange.
  cancel();
}

TEST_F(ClientServerTest, ASwappedSocketIsRefusedAtTheNextConnection) {
  Client client = Make();
  // The open body keeps its connection busy, so the Check below must dial and meet the changed
  // socket.
  base::Result<authority::FetchedLeaf> held = client.Fetch(base::Background(), kObject);
  ASSERT_TRUE(held) << held.error().text();
  // The socket replaced by a link: a new connection is refused, the open one goes on.
  ASSERT_EQ(::rename(sock_.c_str(), (dir_ + "/real.sock").c_str()), 0);
  // The link leads to the working socket, so a plain connect would succeed; the refusal comes from
  // the check on the path itself.
  ASSERT_EQ(::symlink((dir_ + "/real.sock").c_str(), sock_.c_str()), 0);
  base::Result<authority::ObjectPermit> refused = client.Check(base::Background(), kObject);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "backchannel socket ownership or permissions differ from its protected directory");
  EXPECT_EQ(base::ReadAtMost([&](char* b, std::size_t n) { return held->Body->Read(b, n); }, 1 << 20).value(),
            fake_.content);
  EXPECT_FALSE(held->Body->Close());
  // So is one granting others access.
  ASSERT_EQ(::unlink(sock_.c_str()), 0);
  ASSERT_EQ(::rename((dir_ + "/real.sock").c_str(), sock_.c_str()), 0);
  ASSERT_EQ(::chmod(sock_.c_str(), 0606), 0);
  // The held body was read to its end before it was closed, so its connection is idle and ready
  // for use.
  EXPECT_EQ(client.transport().idle(), 1u);
  // Takes the one pooled connection without dialing, which leaves the Check that follows no choice
  // but to dial and be refused over mode 0606.
  base::Result<authority::FetchedLeaf> pooled = client.Fetch(base::Background(), kObject);
  ASSERT_TRUE(pooled) << pooled.error().text();  // an open connection goes on
  EXPECT_FALSE(client.Check(base::Background(), kObject));
  // Closed unread, so this connection is dropped and the last Check has to dial again, now with
  // the mode put right.
  EXPECT_FALSE(pooled->Body->Close());
  ASSERT_EQ(::chmod(sock_.c_str(), 0600), 0);
  EXPECT_TRUE(client.Check(base::Background(), kObject));
}

TEST_F(ClientServerTest, IdleConnectionsAreReusedUntilTheirTimeIsUp) {
  base::Result<DialFunc> real = NewUnixDialer(sock_);
  ASSERT_TRUE(real);
  std::atomic<int> dials{0};
  // Wraps the real dialer to count connections. The 200 ms idle time is short enough for the 300
  // ms sleep below to outlast it.
  Client client(
      [&](const base::Context& ctx) {
        ++dials;
        return (*real)(ctx);
      },
      std::string(kBaseURL), TransportLimits{8, 200ms, std::chrono::minutes(30)});
  ASSERT_TRUE(client.Check(base::Background(), kObject));
  ASSERT_TRUE(client.Check(base::Background(), kObject));
  EXPECT_EQ(dials, 1);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(client.Check(base::Background(), kObject));
  EXPECT_EQ(dials, 2);
  // The expired connection is gone and only the new one is counted.
  EXPECT_EQ(client.transport().idle(), 1u);
}

TEST_F(ClientServerTest, AtMostEightIdleConnections) {
  // Uses the transport directly because Client::Check reads and closes its answer before
  // returning, so calls made in turn would share one connection.
  Transport transport(*NewUnixDialer(sock_));
  const std::string body = base::json::EncodeCompact(objectRequest{std::string(kProtocol), kObject}).value();
  std::vector<std::unique_ptr<Answer>> open;
  for (int i = 0; i < 10; ++i) {
    base::Result<std::unique_ptr<Answer>> a =
        transport.Post(base::Background(), "public-authority.invalid", "/v1/check", body);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ((*a)->status(), 200);
    open.push_back(std::move(*a));
  }
  // Ten answers are open at once, each on its own connection, so none is idle.
  EXPECT_EQ(transport.idle(), 0u);
  // One closed before its body's end is dropped, not pooled.
  open.front()->Close();
  EXPECT_EQ(transport.idle(), 0u);
  // A closed answer can no longer be read.
  EXPECT_FALSE(base::ReadAtMost(open.front()->Source(), 1));
  // Nine answers are read to the end and closed, but only eight connections are kept; the ninth is
  // dropped.
  for (std::size_t i = 1; i < open.size(); ++i) {
    EXPECT_TRUE(base::ReadAtMost(open[i]->Source(), kJSONLimit));
    open[i]->Close();
  }
  EXPECT_EQ(transport.idle(), 8u);
}

TEST(FetchMetadataTest, NeedsEveryHeader) {
  // A set of headers that passes, at the edges of what is allowed: a length of 0 for an empty file
  // and a cache key in upper case.
  std::map<std::string, std::string> h{
      {"Content-Length", "0"},
      {"Content-Type", "application/octet-stream"},
      {"X-Torvex-Revision", "3"},
      {"X-Torvex-Display-Name", "YQ"},
      {"X-Torvex-Cache-Key", std::string(64, 'C')},
      {"X-Torvex-MD5", std::string(32, 'e')},
  };
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = h.find(std::string(name));
    if (it == h.end()) return std::nullopt;
    return it->second;
  };
  base::Result<authority::FetchedLeaf> leaf = fetchMetadata(lookup, 3);
  ASSERT_TRUE(leaf) << leaf.error().text();
  EXPECT_EQ(leaf->DisplayName, "a");
  EXPECT_EQ(leaf->Size, 0);
  // The headers say revision 3, so asking for 4 must fail.
  EXPECT_TRUE(fetchMetadata(lookup, 4).error().is(ErrFetchMetadata));
  // Walks over a copy, because the body erases from h and would otherwise invalidate the iterator
  // it stands on.
  for (const auto& [name, value] : std::map<std::string, std::string>(h)) {
    h.erase(name);
    EXPECT_TRUE(fetchMetadata(lookup, 3).error().is(ErrFetchMetadata)) << name;
    h[name] = value;
  }
  // Each value replaces one good header. "-1" and " 1" fail the digits-only rule, and the MD5 of
  // 'g' characters has the right length but is not hex.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Length", "-1"}, {"Content-Length", " 1"}, {"X-Torvex-Revision", ""},
           {"X-Torvex-Display-Name", "YR"}, {"X-Torvex-Display-Name", ""},
           {"X-Torvex-Display-Name", "IA"}, {"X-Torvex-MD5", std::string(32, 'g')}}) {
    const std::string kept = h[name];
    h[name] = value;
    EXPECT_TRUE(fetchMetadata(lookup, 3).error().is(ErrFetchMetadata)) << name << "=" << value;
    h[name] = kept;
  }
}

TEST_F(ClientTest, DialerChecksTheDirectoryOnce) {
  // Mode 0705 lets other accounts read and enter the directory, which is enough for a refusal.
  ASSERT_EQ(::chmod(dir_.c_str(), 0705), 0);
  base::Result<DialFunc> dial = NewUnixDialer(sock_);
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().text(),
            "backchannel directory must be private or restricted to the socket group: " + dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  EXPECT_FALSE(NewUnixDialer("relative/b.sock"));
  // An ancestor writable by everyone passes only when sticky (and root's).
  const std::string open = dir_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((open + "/private").c_str(), 0700), 0);
  // The socket's own directory stays at 0700, but whoever may write to its parent could rename it
  // and put another in its place, so ancestors are checked too.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  base::Result<DialFunc> under_open = NewUnixDialer(open + "/private/b.sock");
  ASSERT_FALSE(under_open);
  EXPECT_EQ(under_open.error().text(), "backchannel directory is writable by other accounts: " + open);
  // The sticky bit stops other accounts from renaming or removing entries they do not own, which
  // closes that way in.
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  EXPECT_TRUE(NewUnixDialer(open + "/private/b.sock"));
  // Construction succeeds without a dial function; the error appears at the first exchange.
  Client none{DialFunc()};
  EXPECT_EQ(none.Check(base::Background(), kObject).error().text(),
            "backchannel requires a validated Unix directory");
  // The scheme is checked in post before the transport is called, so this needs no listener.
  Client bad_url(*NewUnixDialer(sock_), "ftp://x");
  EXPECT_EQ(bad_url.Check(base::Background(), kObject).error().text(),
            "public share backchannel base URL is invalid");
}

}  // namespace
}  // namespace torvex::publicshares::backchannel
