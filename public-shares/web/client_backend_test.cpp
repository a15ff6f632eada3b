/*
 * Checks that each Backend method reaches its own route on the authority. A small HTTP server on a
 * Unix socket records the path of each request and answers 404, while a real client and dialer
 * connect to it. A table then calls the methods one by one and compares the recorded path, which
 * would expose two methods wired to the same client operation.
 */
#include "public-shares/web/client_backend.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "public-shares/backchannel/socket.hpp"
#include "public-shares/backchannel/unix_dialer.hpp"

namespace torvex::publicshares::web {
namespace {

// Refuses every request with 404 and keeps the route it was sent to.
class RouteRecorder {
 public:
  // The socket is listening before the thread starts and before the constructor returns, so a
  // client may connect at once.
  explicit RouteRecorder(const std::string& path) {
    base::Result<backchannel::Listening> l = backchannel::ListenUnix(path, "");
    EXPECT_TRUE(l) << l.error().text();
    listening_ = std::move(*l);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: shutting the listener down makes accept fail, which ends the loop, and the
  // thread is joined before the listener is cleaned up.
  ~RouteRecorder() {
    stop_ = true;
    listening_.listener->Shutdown();
    thread_.join();
    listening_.cleanup();
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void loop() {
    while (!stop_) {
      const int fd = ::accept4(listening_.listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      base::Fd conn(fd);
      std::string in;
      char buf[4096];
      // Reads until the blank line that ends the headers, since one read may bring only part of
      // them. A peer that is silent for 5 seconds or closes ends the wait.
      while (in.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // The path lies between the first two spaces. In "POST /v1/check HTTP/1.1" they are at 4 and
      // 14, so 14 - 4 - 1 = 9 characters are taken from position 5.
      const std::size_t sp = in.find(' ');
      {
        // Stored before the reply is written, so once a call has returned, last() already shows
        // its route.
        std::lock_guard lock(mu_);
        last_ = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
      }
      (void)base::WriteAll(fd,
                           "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 10\r\nConnection: close\r\n\r\nnot found\n");
    }
  }

  backchannel::Listening listening_;
  std::thread thread_;
  // Set by the destroying thread while the loop reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards last_
  std::string last_;
};

// The two types read in opposite ways: an Error is true when something failed, a Result is true
// when it holds a value.
template <class R>
bool Failed(const R& result) {
  if constexpr (std::is_same_v<R, base::Error>) {
    return static_cast<bool>(result);
  } else {
    return !result;
  }
}

TEST(ClientBackendTest, EachMethodIsTheClientsOwnOperation) {
  base::Result<std::string> dir = base::MakeTempDir("web-client-backend-");
  ASSERT_TRUE(dir);
  ::chmod(dir->c_str(), 0700);
  const std::string sock = *dir + "/b.sock";
  {
    // Lives in the inner block, so the server is stopped before the directory with its socket is
    // removed.
    RouteRecorder authority(sock);
    base::Result<backchannel::DialFunc> dial = backchannel::NewUnixDialer(sock);
    ASSERT_TRUE(dial) << dial.error().text();
    const ClientBackend backend(std::make_shared<backchannel::Client>(*dial));
    // Calls go through the interface, so the overrides are tested as the pages use them.
    const Backend& b = backend;
    const base::Context ctx = base::Background();
    const authority::ObjectRequest object{"c", "p", 1, "z"};

    struct Case {
      std::string route;
      std::function<bool()> call;
    } cases[] = {
        {"/v1/check", [&] { return Failed(b.Check(ctx, object)); }},
        {"/v1/entry", [&] { return Failed(b.Enter(ctx, "a", "s")); }},
        {"/v1/fetch", [&] { return Failed(b.Fetch(ctx, object)); }},
        {"/v1/inspect", [&] { return Failed(b.Inspect("a", "s")); }},
        {"/v1/upload/inspect", [&] { return Failed(b.InspectUpload("a", "s")); }},
        {"/v1/recipient/request", [&] { return Failed(b.RequestRecipientOTP(ctx, {})); }},
        {"/v1/recipient/verify", [&] { return Failed(b.VerifyRecipientOTP(ctx, {})); }},
        {"/v1/inspect-at", [&] { return Failed(b.InspectAt(ctx, "a", "s", 3)); }},
        {"/v1/upload/status", [&] { return Failed(b.UploadStatus(ctx, {})); }},
    };
    for (const Case& c : cases) {
      // The 404 must come back as a failure, which also shows that the client does not take the
      // refusal for an answer.
      EXPECT_TRUE(c.call()) << c.route;
      EXPECT_EQ(authority.last(), c.route);
    }
  }
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::publicshares::web
