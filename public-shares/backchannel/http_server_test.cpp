/*
 * Runs the HTTP server on a real Unix socket in a temporary directory and drives it with raw
 * client sockets, while a fake authority stages its files in a directory beside the socket. Serve
 * listens and starts a thread that stays in the server until it is closed; Stop closes, joins and
 * cleans up in that order. The tests judge by what the clients read, how many staged files exist,
 * whether slots can be taken, and how often the authority was called. Client reads poll against a
 * deadline, so a silent server fails an expectation instead of blocking the read.
 */
#include "public-shares/backchannel/http_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "base/files.hpp"
#include "public-shares/backchannel/authority_testing.hpp"

namespace torvex::publicshares::backchannel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kObject =
    R"({"protocol":"torvex.public-share-backchannel/v1","object":{"channel_id":"c","public_id":"p","revision":3,"zizuz_proof":"z"}})";

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size - 1 bytes are copied, so the path stays terminated
  // even when it is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Content-Length is taken from kObject, so the two cannot drift apart. Without `close` the
// connection stays open for another request, and a reader must stop by count or time rather than
// wait for the end.
std::string Fetch(bool close = false) {
  return "POST /v1/fetch HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n" +
         std::string(close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(kObject.size()) + "\r\n\r\n" + kObject;
}

// Reads whatever arrives within `bound` until `enough` bytes or the end.
std::string ReadSome(int fd, std::size_t enough, std::chrono::milliseconds bound = 5000ms) {
  std::string out;
  // The deadline is fixed once, so each poll gets only what is left: with 5000 ms, data arriving
  // after 3000 ms leaves 2000 ms for the next wait.
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[65536];
  while (out.size() < enough) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // The cap leaves bytes past `enough` in the socket. Asking for 100 bytes of a download
    // therefore keeps the server stalled on the rest of the body.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, enough - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends what the server takes: a server that drops the connection may
// already have closed it, and that must not end the test with SIGPIPE.
void SendUntilClosed(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether the peer closed: EOF within `bound`.
bool ClosedWithin(int fd, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Bytes still queued are read and dropped, because the end only shows after them. A failed
    // read, such as a reset connection, counts as closed too.
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
}

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("backchannel-http-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    ::chmod(dir_.c_str(), 0700);
    fs::create_directories(dir_ + "/staging");
    fake_.staging = dir_ + "/staging";
    // 16 << 20 is 16777216 bytes, far more than a socket normally buffers, so a download cannot
    // finish while its client is not reading.
    fake_.content = std::string(16 << 20, 'x');
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }
  void Serve(std::set<uid_t> peers, HTTPLimits limits = {}) {
    base::Result<Listening> l = ListenUnix(dir_ + "/b.sock", "");
    ASSERT_TRUE(l) << l.error().text();
    listening_.emplace(std::move(*l));
    http_.emplace(Guarded(activity_, server_), limits, std::move(peers));
    // The thread writes served_, so a test may read it only after joining. It also uses http_ and
    // listening_, which must stay in place until then.
    thread_ = std::thread([this] { served_ = http_->Serve(*listening_->listener); });
  }
  // Closing makes Serve return, and the join waits for that before the listener is cleaned up
  // under it. TearDown calls this again after a test's own Stop, which the checks on http_,
  // thread_ and listening_ allow for.
  void Stop() {
    if (http_) http_->Close();
    if (thread_.joinable()) thread_.join();
    if (listening_) listening_->cleanup();
  }
  // The empty braces make a default directory iterator, which is the end, so the distance is the
  // number of entries.
  std::size_t Staged() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ + "/staging"), {}));
  }

  std::string dir_;
  testing::FakeAuthority fake_;
  // Two slots, so a third download at the same time is refused. Declared before server_ and http_,
  // which reach it by pointer and are destroyed first.
  FetchSlots slots_{2};
  Server server_{&fake_, &slots_};
  storage::Activity activity_;
  std::optional<Listening> listening_;
  std::optional<HTTPServer> http_;
  std::thread thread_;
  base::Error served_;
};

TEST_F(HTTPServerTest, ThirdDownloadIsUnavailableAndAGoneClientFreesItsSlot) {
  // Client and server are one process, so the peer's user id is this process's own.
  Serve({::geteuid()});
  const std::string path = dir_ + "/b.sock";
  int first = Connect(path);
  int second = Connect(path);
  ASSERT_FALSE(base::WriteAll(first, Fetch()));
  ASSERT_FALSE(base::WriteAll(second, Fetch()));
  // Both are sending: their headers arrive, the bodies stall unread.
  EXPECT_NE(ReadSome(first, 100).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(ReadSome(second, 100).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(Staged(), 2u);
  int third = Connect(path);
  ASSERT_FALSE(base::WriteAll(third, Fetch()));
  // Twelve bytes are exactly the version, a space and the three-digit status.
  const std::string refused = ReadSome(third, 12);
  EXPECT_EQ(refused, "HTTP/1.1 503");
  ::close(third);
  // The first client goes away mid-copy: its file goes, its slot comes back.
  ::close(first);
  // One deadline covers both waits below, for the file and then for the slot.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Staged() != 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Staged(), 1u);
  // The slot comes back just after the file is gone.
  bool freed = false;
  while (!freed && std::chrono::steady_clock::now() < until) {
    // The second download still holds its slot, so a successful take proves that the first one's
    // came back. It is released below for the fourth client.
    freed = slots_.try_acquire();
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(freed);
  slots_.release();
  int fourth = Connect(path);
  ASSERT_FALSE(base::WriteAll(fourth, Fetch(true)));
  // The count exceeds body and headers together, so reading ends when the server closes, and
  // surplus bytes would show in the size check.
  const std::string whole = ReadSome(fourth, (16u << 20) + 1000, 20000ms);
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK")) << whole.substr(0, 100);
  EXPECT_EQ(whole.size() - whole.find("\r\n\r\n") - 4, 16u << 20);
  ::close(fourth);
  ::close(second);
}

TEST_F(HTTPServerTest, CloseDropsEveryConnectionAtOnce) {
  Serve({::geteuid()});
  int idle = Connect(dir_ + "/b.sock");
  int busy = Connect(dir_ + "/b.sock");
  ASSERT_FALSE(base::WriteAll(busy, Fetch()));
  EXPECT_FALSE(ReadSome(busy, 100).empty());
  // Gives the server time to accept the idle connection, which sends nothing that could confirm
  // it.
  std::this_thread::sleep_for(50ms);
  http_->Close();
  EXPECT_TRUE(ClosedWithin(idle, 2000ms));
  EXPECT_TRUE(ClosedWithin(busy, 2000ms));
  thread_.join();
  // An empty error means that Serve ended because of Close, not because accepting failed.
  EXPECT_FALSE(served_) << served_.text();
  ::close(idle);
  ::close(busy);
  EXPECT_EQ(Staged(), 0u);
}

TEST_F(HTTPServerTest, UnlistedPeersAndSlowHeadersAreDroppedUnanswered) {
  // An empty set admits no user id, not even this process's own.
  Serve({}, HTTPLimits{200ms, 1s, 1s});
  int stranger = Connect(dir_ + "/b.sock");
  SendUntilClosed(stranger, Fetch());
  EXPECT_TRUE(ClosedWithin(stranger, 2000ms));
  EXPECT_EQ(fake_.calls, 0);
  ::close(stranger);
  Stop();
  // The server goes before the listener it was serving from; the next Serve then builds both again
  // on the same path.
  http_.reset();
  listening_.reset();

  Serve({::geteuid()}, HTTPLimits{200ms, 1s, 1s});
  int slow = Connect(dir_ + "/b.sock");
  // The blank line that ends the headers never comes, so the 200 ms header limit applies, counted
  // from the first byte.
  SendUntilClosed(slow, "POST /v1/fetch HTTP/1.1\r\n");
  EXPECT_TRUE(ClosedWithin(slow, 2000ms));
  ::close(slow);
  // This client sends nothing at all, so the one-second idle limit ends it instead.
  int idle = Connect(dir_ + "/b.sock");
  EXPECT_TRUE(ClosedWithin(idle, 3000ms));
  ::close(idle);
}

TEST_F(HTTPServerTest, AClientGoneEndsItsRequestsContext) {
  // Set before the server starts, because the fetch runs on a server thread.
  fake_.hold_fetch = true;
  Serve({::geteuid()});
  int fd = Connect(dir_ + "/b.sock");
  ASSERT_FALSE(base::WriteAll(fd, Fetch()));
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Hanging up before the authority is inside the fetch would leave no running request whose
  // context could end.
  while (fake_.calls == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fake_.calls, 1);
  const auto gone = std::chrono::steady_clock::now();
  ::close(fd);
  while (!fake_.fetch_ended_by_context && std::chrono::steady_clock::now() < gone + 10s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(fake_.fetch_ended_by_context);
  // Five seconds is well under the default 30-second request limit, so a pass means the hang-up
  // ended the request and not the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 5s);
  // A slot was taken and is back.
  Stop();
  // Stop has waited for the connection threads, so both permits must be free at once; a leaked one
  // would fail the second take.
  EXPECT_TRUE(slots_.try_acquire());
  EXPECT_TRUE(slots_.try_acquire());
  slots_.release(2);
}

TEST_F(HTTPServerTest, StoppedGuardAnswersServiceStoppingWithoutCacheControl) {
  Serve({::geteuid()});
  // Only the guard is stopped: the HTTP server still accepts and reads the request.
  activity_.StopAndWait();
  int fd = Connect(dir_ + "/b.sock");
  ASSERT_FALSE(base::WriteAll(fd, Fetch(true)));
  const std::string answer = ReadSome(fd, 1000, 2000ms);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nservice stopping\n")) << answer;
  // The server's own answers carry Cache-Control, so its absence shows that the guard answered in
  // its place.
  EXPECT_EQ(answer.find("Cache-Control"), std::string::npos);
  EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(fake_.calls, 0);
}

}  // namespace
}  // namespace torvex::publicshares::backchannel
