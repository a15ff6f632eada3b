#include "pkg/smtpsubmit/conn.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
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

// What the parent hands the test it runs in a private mount namespace.
constexpr char kFixtureEnv[] = "TORVEX_RESOLVER_FIXTURE";
constexpr char kTransportEnv[] = "TORVEX_RESOLVER_TRANSPORT";
constexpr char kParentNamespaceEnv[] = "TORVEX_RESOLVER_PARENT_MNT";

// The child's steps take about a second each; without a bound on the lookup
// they would take minutes.
constexpr base::Duration kChildBound = seconds(30);
constexpr char kChildTest[] = "ResolverInNamespace.DISABLED_SilentNameServer";

ino_t MountNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

// A name server on 127.x.y.z:53, UDP and TCP, that takes queries and never
// answers.
class SilentNameServer {
 public:
  bool start() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50; ++attempt) {
      const std::string address =
          fmt::format("127.{}.{}.{}", random() % 254 + 1, random() % 254 + 1, random() % 253 + 2);
      if (bind_both(address)) {
        address_ = address;
        return true;
      }
    }
    return false;
  }

  [[nodiscard]] const std::string& address() const { return address_; }

  // Takes what has arrived so far (datagrams read, connections accepted and
  // kept open), so that the next wait sees only new queries.
  void drain() {
    char buf[512];
    while (::recv(udp_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    for (;;) {
      const int fd = ::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      kept_.emplace_back(fd);
    }
  }

  // Whether a query arrives within `timeout`.
  bool wait_for_query(std::chrono::milliseconds timeout) const {
    pollfd fds[2] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
    return ::poll(fds, 2, static_cast<int>(timeout.count())) > 0;
  }

 private:
  bool bind_both(const std::string& address) {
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
    return true;
  }

  std::string address_;
  base::Fd udp_;
  base::Fd tcp_;
  std::vector<base::Fd> kept_;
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

// Runs in a mount namespace of its own (ResolverTest starts it under
// unshare): the resolver configuration, hosts file and name service switch
// are the fixture's, bind-mounted over the machine's, and the only name
// server never answers. The resolver's own patience (30 s, 5 attempts) far
// exceeds every bound here, so only the submission's deadline or its
// context can end the lookup.
TEST(ResolverInNamespace, DISABLED_SilentNameServer) {
  const char* fixture = std::getenv(kFixtureEnv);
  const char* transport = std::getenv(kTransportEnv);
  const char* parent = std::getenv(kParentNamespaceEnv);
  if (fixture == nullptr || transport == nullptr || parent == nullptr) {
    GTEST_SKIP() << "started by ResolverTest in a private mount namespace";
  }
  // Never bind-mount over the machine's /etc in the test's own namespace.
  ASSERT_NE(std::to_string(MountNamespace()), parent) << "not in a private mount namespace";

  SilentNameServer server;
  ASSERT_TRUE(server.start()) << "no free 127.x.y.z:53";
  const std::string dir = fixture;
  const std::string options = std::string("options timeout:30 attempts:5") +
                              (std::strcmp(transport, "tcp") == 0 ? " use-vc" : "");
  const struct {
    const char* file;
    std::string text;
  } files[] = {
      {"resolv.conf", "nameserver " + server.address() + "\n" + options + "\n"},
      {"hosts", "127.0.0.1 localhost\n::1 localhost\n"},
      {"nsswitch.conf", "passwd: files\ngroup: files\nhosts: dns\n"},
  };
  for (const auto& f : files) {
    const std::string source = dir + "/" + f.file;
    const std::string target = std::string("/etc/") + f.file;
    ASSERT_TRUE(base::testing::WriteText(source, f.text, 0644)) << source;
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << "bind " << source << " over " << target << ": " << std::strerror(errno);
  }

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
    EXPECT_TRUE(server.wait_for_query(std::chrono::milliseconds(0)))
        << "no query reached the silent name server";
  }
  {
    Step("a lookup ended by its context");
    server.drain();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Clock::time_point cancelled{};
    bool saw_query = false;
    std::thread canceller([&, cancel = cancel] {
      saw_query = server.wait_for_query(std::chrono::milliseconds(10'000));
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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private mount namespace and port 53";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* transport : {"udp", "tcp"}) {
    base::Result<std::string> dir = base::MakeTempDir("smtp-resolver-");
    ASSERT_TRUE(dir) << dir.error().text();
    base::Command cmd;
    cmd.path = "/usr/bin/unshare";
    cmd.args = {"--mount",
                "--propagation",
                "private",
                "--",
                self,
                std::string("--gtest_filter=") + kChildTest,
                "--gtest_also_run_disabled_tests"};
    cmd.env = {std::string(kFixtureEnv) + "=" + *dir, std::string(kTransportEnv) + "=" + transport,
               std::string(kParentNamespaceEnv) + "=" + std::to_string(MountNamespace()),
               "PATH=/usr/bin:/bin"};
    cmd.stdout_to = base::Output::Capture(1 << 20);
    cmd.stderr_to = base::Output::Capture(1 << 20);
    cmd.own_process_group = true;
    cmd.wait_delay = seconds(2);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kChildBound);
    base::Result<base::CommandResult> run = cmd.run(ctx);
    cancel();
    std::filesystem::remove_all(*dir);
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
