// The FastCGI responder of torvex-links in process, over a Unix socket: a
// 64 MiB body read back by a FastCGI client against the same bytes written
// raw over a Unix socket ("body_x_raw"; libfcgi's records carry at most
// 8 KiB each), and small requests on one kept connection against a raw
// request-answer round trip ("request_x_raw").
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "public-shares/linkservice/listeners.hpp"
#include "tests/links_service_fcgi_client.hpp"

namespace {

namespace ls = torvex::publicshares::linkservice;
namespace base = torvex::base;

// The body is 1024 chunks of 64 KiB. The size must stay a multiple of kChunk, as both writers send
// whole chunks.
constexpr std::size_t kBody = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

// Runs the responder on a thread of its own for the whole process. The constructor returns early
// on any failure and leaves listening empty, which is what the cases test before they connect.
struct Service {
  std::string dir;
  std::string socket;
  std::optional<ls::Listening> listening;
  std::thread server;

  Service() {
    if (ls::InitFastCGI()) return;
    base::Result<std::string> d = base::MakeTempDir("links-bench-", "/tmp");
    if (!d) return;
    // Stored before listening is tried, so the destructor can remove the directory even when the
    // listener fails.
    dir = *d;
    socket = dir + "/links.sock";
    ls::Runtime rt;
    rt.Config.fastcgi = {"unix", socket, ""};
    base::Result<ls::Listening> l = ls::ListenFastCGI(rt);
    if (!l) return;
    listening = std::move(*l);
    const std::string chunk(kChunk, 'x');
    // The listener and the chunk are captured by value because the thread outlives the constructor
    // and its local variables.
    server = std::thread([listener = listening->listener, chunk] {
      (void)ls::ServeFastCGI(listener, [chunk](base::HTTPRequest& r, base::HTTPResponse& w) {
        // Every path except /body gets the short answer, which is what BM_Request measures.
        if (r.path != "/body") {
          (void)w.Write("ok\n");
          return;
        }
        for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) (void)w.Write(chunk);
      });
    });
  }
  ~Service() {
    // The cleanup has to come before the join, which waits until ServeFastCGI returns. The
    // directory goes last because rmdir removes only an empty one.
    if (listening) listening->cleanup();
    if (server.joinable()) server.join();
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

Service& service() {
  // Both cases share one service, started on first use and stopped when the process exits.
  static Service s;
  return s;
}

// The raw baseline: a writer thread on one end of a Unix socket pair.
double rawBodyNs() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const std::string chunk(kChunk, 'x');
  std::string buffer(kChunk, '\0');
  // The clock covers starting the writer thread, the transfer, the join and the closing of both
  // ends.
  const auto start = std::chrono::steady_clock::now();
  // A second thread is needed because the socket buffers hold far less than 64 MiB; a single
  // thread would block in the write with nobody reading.
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) (void)base::WriteAll(fds[0], chunk);
  });
  std::size_t got = 0;
  while (got < kBody) {
    const ssize_t n = ::read(fds[1], buffer.data(), buffer.size());
    if (n <= 0) break;
    // A read on a stream may return less than the buffer holds, so progress is counted in bytes
    // and not in calls.
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_Body(benchmark::State& state) {
  Service& s = service();
  if (!s.listening) {
    state.SkipWithError("service did not start");
    return;
  }
  double raw = 0;
  // The raw transfer is averaged over three runs, outside the benchmark loop.
  for (int i = 0; i < 3; ++i) raw += rawBodyNs();
  raw /= 3;
  // The client connects once, so connection setup is not part of the measured requests.
  torvex::base::Result<torvex::tests::FCGIClient> c = torvex::tests::FCGIClient::Dial(s.socket);
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  const double per = torvex::bench::MeasureAgainst(state, raw, [&] {
    base::Result<torvex::tests::FCGIAnswer> a = c->Get("/body");
    // The comparison is strict because the output stream carries the response headers as well:
    // exactly kBody bytes would mean that part of the body is absent.
    return a && a->ended && a->stdout_data.size() > kBody;
  });
  if (per > 0) {
    // per is in nanoseconds for 64 MiB; 32,000,000 ns, for example, gives 64 / 0.032 = 2000 MiB/s.
    state.counters["fastcgi_MiB_s"] = 64.0 / (per / 1e9);
    state.counters["raw_MiB_s"] = 64.0 / (raw / 1e9);
  }
}
BENCHMARK(BM_Body)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Request(benchmark::State& state) {
  Service& s = service();
  if (!s.listening) {
    state.SkipWithError("service did not start");
    return;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // Sends back whatever arrives until its read reports the end of the stream.
  std::thread echo([&] {
    char b[512];
    for (;;) {
      const ssize_t n = ::read(fds[1], b, sizeof b);
      if (n <= 0) return;
      (void)base::WriteAll(fds[1], std::string_view(b, static_cast<std::size_t>(n)));
    }
  });
  const std::string request(200, 'r');
  const double raw = torvex::bench::TimeNs([&] {
    (void)base::WriteAll(fds[0], request);
    std::size_t got = 0;
    char b[512];
    // The 200 bytes may come back in several pieces, so one round trip ends only when all of them
    // have been read.
    while (got < request.size()) {
      const ssize_t n = ::read(fds[0], b, sizeof b);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  });
  ::shutdown(fds[0], SHUT_RDWR);
  // The shutdown above makes the echo thread's read return 0; without it this join would wait
  // forever. The descriptors are closed only afterwards, when the thread no longer uses them.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  torvex::base::Result<torvex::tests::FCGIClient> c = torvex::tests::FCGIClient::Dial(s.socket);
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  // Uses the client's one connection for all requests, to match the raw round trip on an open
  // socket pair.
  const double per = torvex::bench::MeasureAgainst(state, raw, [&] {
    base::Result<torvex::tests::FCGIAnswer> a = c->Get("/");
    return a && a->ended;
  });
  if (per > 0) state.counters["requests_s"] = 1e9 / per;
}
BENCHMARK(BM_Request)->Unit(benchmark::kMicrosecond);

}  // namespace
