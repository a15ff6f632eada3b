#include "pkg/smtpsubmit/conn.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "base/command.hpp"
#include "base/duration.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "pkg/smtpsubmit/submit.hpp"

namespace torvex::smtpsubmit {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// What the parent hands the test it runs in private namespaces.
constexpr char kTransportEnv[] = "TORVEX_RESOLVER_TRANSPORT";
constexpr char kParentMountEnv[] = "TORVEX_RESOLVER_PARENT_MNT";
constexpr char kParentNetworkEnv[] = "TORVEX_RESOLVER_PARENT_NET";

// The child's steps take about a second each; without a bound on the lookup
// they would take minutes.
constexpr base::Duration kChildBound = seconds(30);
constexpr char kChildTest[] = "ResolverInNamespace.DISABLED_SilentNameServer";

// Which namespace of `kind` ("mnt", "net") this process is in.
std::string Namespace(const std::string& kind) {
  struct stat st {};
  return ::stat(("/proc/self/ns/" + kind).c_str(), &st) == 0 ? std::to_string(st.st_ino) : "?";
}

// A fresh network namespace has its loopback interface down.
bool LoopbackUp() {
  base::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!sock.valid() || ::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP;
  return ::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// The name a DNS query asks for, lower-cased; empty when `msg` is not one.
std::string QueryName(std::string_view msg) {
  std::string name;
  std::size_t at = 12;  // past the header
  while (at < msg.size()) {
    const auto len = static_cast<unsigned char>(msg[at++]);
    if (len == 0) return name;
    if (len > 63 || at + len > msg.size()) return {};
    if (!name.empty()) name += '.';
    for (char c : msg.substr(at, len))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    at += len;
  }
  return {};
}

// A name server on port 53, UDP and TCP, that reads queries and never
// answers.
class SilentNameServer {
 public:
  bool start(const std::string& address) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    if (::inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) return false;
    const auto* sa = reinterpret_cast<const sockaddr*>(&sin);
    base::Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    base::Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!udp.valid() || !tcp.valid()) return false;
    if (::bind(udp.get(), sa, sizeof sin) != 0 || ::bind(tcp.get(), sa, sizeof sin) != 0 ||
        ::listen(tcp.get(), 16) != 0) {
      return false;
    }
    udp_ = std::move(udp);
    tcp_ = std::move(tcp);
    address_ = address;
    return true;
  }

  [[nodiscard]] const std::string& address() const { return address_; }

  // Whether a query for `name` arrives within `timeout`; queries for other
  // names (a lookup left running by an earlier step) are read and passed
  // over. Connections stay open, so that no client sees its query refused.
  bool wait_for_query(const std::string& name, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      std::vector<pollfd> fds = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      for (const Stream& s : streams_) fds.push_back({s.fd.get(), POLLIN, 0});
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const int n =
          ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(left.count(), 0)));
      if (n < 0 && errno != EINTR) return false;
      bool seen = false;
      if ((fds[0].revents & POLLIN) != 0) {
        char buf[512];
        const ssize_t got = ::recv(udp_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0 && QueryName({buf, static_cast<std::size_t>(got)}) == name) seen = true;
      }
      for (std::size_t i = 0; i < streams_.size(); ++i) {
        if ((fds[2 + i].revents & POLLIN) != 0 && streams_[i].read_query() == name) seen = true;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        const int fd = ::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) streams_.push_back(Stream{base::Fd(fd), {}});
      }
      if (seen) return true;
      if (n == 0 && Clock::now() >= deadline) return false;
    }
  }

 private:
  // A TCP client: each query comes with a two-byte length.
  struct Stream {
    base::Fd fd;
    std::string pending;

    // The name of the query completed by what arrived, if any.
    std::string read_query() {
      char buf[1024];
      const ssize_t got = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) return {};
      pending.append(buf, static_cast<std::size_t>(got));
      std::string name;
      while (pending.size() >= 2) {
        const std::size_t len =
            (static_cast<unsigned char>(pending[0]) << 8) | static_cast<unsigned char>(pending[1]);
        if (pending.size() < 2 + len) break;
        name = QueryName(std::string_view(pending).substr(2, len));
        pending.erase(0, 2 + len);
      }
      return name;
    }
  };

  std::string address_;
  base::Fd udp_;
  base::Fd tcp_;
  std::vector<Stream> streams_;
};

Config RelayNamed(const std::string& host, base::Duration connect_timeout) {
  Config c;
  c.Address = host + ":25";
  c.ServerName = host;
  c.TLSMode = "starttls";
  c.ConnectTimeout = connect_timeout;
  c.CommandTimeout = seconds(5);
  return c;
}

Request Mail() { return Request{"torvex@example.org", "user@example.net", "Subject: hi\r\n\r\n"}; }

// Printed as it happens, so that a child killed at its bound shows where it
// was.
void Step(std::string_view what) { std::cout << "step: " << what << std::endl; }

std::string Stage(const base::Error& err) {
  const Error* e = err.as<Error>();
  return e != nullptr ? e->Stage : "(not an smtpsubmit error)";
}

// Runs in mount and network namespaces of its own (ResolverTest starts it under
// unshare), over a tmpfs /etc that holds only the fixture's resolver
// configuration, hosts file and name service switch, whatever the machine's
// /etc holds or lacks; the only name server never answers. The resolver's own
// patience (30 s, 5 attempts) far exceeds every bound here, so only the
// submission's deadline or its context can end the lookup.
TEST(ResolverInNamespace, DISABLED_SilentNameServer) {
  const char* transport = std::getenv(kTransportEnv);
  const char* parent_mnt = std::getenv(kParentMountEnv);
  const char* parent_net = std::getenv(kParentNetworkEnv);
  if (transport == nullptr || parent_mnt == nullptr || parent_net == nullptr) {
    GTEST_SKIP() << "started by ResolverTest in private namespaces";
  }
  // Never mount over the machine's /etc, nor take its port 53, in the
  // test's own namespaces.
  ASSERT_NE(Namespace("mnt"), parent_mnt) << "not in a private mount namespace";
  ASSERT_NE(Namespace("net"), parent_net) << "not in a private network namespace";
  ASSERT_TRUE(LoopbackUp()) << "bring up lo: " << std::strerror(errno);

  SilentNameServer server;
  ASSERT_TRUE(server.start("127.0.0.1")) << "bind 127.0.0.1:53: " << std::strerror(errno);
  const std::string options = std::string("options timeout:30 attempts:5") +
                              (std::strcmp(transport, "tcp") == 0 ? " use-vc" : "");
  ASSERT_EQ(::mount("tmpfs", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
      << "tmpfs over /etc: " << std::strerror(errno);
  const struct {
    const char* file;
    std::string text;
  } files[] = {
      {"/etc/resolv.conf", "nameserver " + server.address() + "\n" + options + "\n"},
      {"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"},
      {"/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: dns\n"},
  };
  for (const auto& f : files) ASSERT_TRUE(base::testing::WriteText(f.file, f.text, 0644)) << f.file;

  {
    Step("a lookup bounded by the connect time-out");
    const Clock::time_point start = Clock::now();
    base::Error err =
        Submit(base::Background(), RelayNamed("relay.torvex.test", seconds(1)), Mail());
    const auto took = Clock::now() - start;
    EXPECT_EQ(Stage(err), "connect") << err.text();
    EXPECT_TRUE(IsTemporary(err)) << err.text();
    EXPECT_EQ(err.text(),
              "SMTP connect: dial tcp relay.torvex.test:25: lookup relay.torvex.test: i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, seconds(10)) << "the lookup outlived the connect time-out";
    EXPECT_TRUE(server.wait_for_query("relay.torvex.test", std::chrono::milliseconds(5'000)))
        << "no query for relay.torvex.test reached the silent name server";
  }
  {
    Step("a lookup ended by its context");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Clock::time_point cancelled{};
    bool saw_query = false;
    std::thread canceller([&, cancel = cancel] {
      saw_query = server.wait_for_query("other.torvex.test", std::chrono::milliseconds(10'000));
      cancelled = Clock::now();
      cancel();
    });
    base::Error err = Submit(ctx, RelayNamed("other.torvex.test", std::chrono::hours(1)), Mail());
    const Clock::time_point ended = Clock::now();
    canceller.join();
    EXPECT_TRUE(saw_query) << "the lookup never reached the name server";
    EXPECT_EQ(Stage(err), "connect") << err.text();
    EXPECT_TRUE(IsTemporary(err)) << err.text();
    EXPECT_TRUE(err.is(base::ErrCanceled)) << err.text();
    EXPECT_LT(ended - cancelled, seconds(5)) << "the lookup outlived its context";
  }
}

TEST(ResolverTest, SilentNameServerEndsWithTheConnectTimeoutOrTheContext) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: private mount and network namespaces";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* transport : {"udp", "tcp"}) {
    base::Command cmd;
    cmd.path = "/usr/bin/unshare";
    cmd.args = {"--mount",
                "--net",
                "--propagation",
                "private",
                "--",
                self,
                std::string("--gtest_filter=") + kChildTest,
                "--gtest_also_run_disabled_tests"};
    cmd.env = {std::string(kTransportEnv) + "=" + transport,
               std::string(kParentMountEnv) + "=" + Namespace("mnt"),
               std::string(kParentNetworkEnv) + "=" + Namespace("net"), "PATH=/usr/bin:/bin"};
    cmd.stdout_to = base::Output::Capture(1 << 20);
    cmd.stderr_to = base::Output::Capture(1 << 20);
    cmd.own_process_group = true;
    cmd.wait_delay = seconds(2);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kChildBound);
    base::Result<base::CommandResult> run = cmd.run(ctx);
    cancel();
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_TRUE(run->state.success() &&
                run->stdout_data.find("[  PASSED  ] 1 test.") != std::string::npos)
        << transport << ": " << base::ExitStatus(run->state) << " (bound "
        << base::FormatDuration(kChildBound) << ")\n"
        << run->stdout_data << run->stderr_data;
  }
}

}  // namespace
}  // namespace torvex::smtpsubmit
