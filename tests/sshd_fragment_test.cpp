// The sshd fragment the release ships, read by the real sshd of this host:
// a configuration that includes it passes `sshd -t`, every login name of
// the state account gets its pinned door from `sshd -T`, and accounts of
// the host keep what the host configured. The fragment is included where
// the installer puts it (after "Match all" at the end) and where a stock
// Debian configuration does (first line).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "base/files.hpp"
#include "tests/harness/release_build.hpp"
#include "tests/harness/release_repository.hpp"

namespace torvex {
namespace {

// A host that allows what the fragment must take away.
constexpr char kHost[] =
    "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
    "PermitTTY yes\nAllowTcpForwarding yes\nAllowAgentForwarding yes\nX11Forwarding yes\n"
    "AllowStreamLocalForwarding yes\nPermitTunnel yes\nGatewayPorts clientspecified\n";

struct Door {
  const char* user;
  const char* forcecommand;
  const char* allowtcpforwarding;
  const char* kbdinteractiveauthentication;
  const char* authenticationmethods;
  const char* authorizedkeysfile;
  const char* authorizedkeyscommand;
};

constexpr Door kDoors[] = {
    {"_torvex-client", "none", "no", "no", "publickey", "/var/torvex/activation/authorized_keys", "none"},
    {"_torvex-data", "none", "no", "no", "publickey", "/var/torvex/activation/authorized_keys", "none"},
    {"_torvex-tunnel", "/usr/local/libexec/torvex/torvex-entry", "remote", "yes", "keyboard-interactive",
     "none", "none"},
    {"_torvex-onboard", "/usr/local/libexec/torvex/torvex-bootstrap-entry", "no", "yes",
     "keyboard-interactive", "none", "none"},
    {"_torvex-recovery", "none", "no", "no", "publickey", "none",
     "/usr/local/libexec/torvex/torvex-recovery-entry authorize %t %k"},
};

class SshdFragmentTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::mkdir("/run/sshd", 0755);
    base::Result<std::unique_ptr<e2e::TempTree>> tree = e2e::TempTree::Make("sshd-fragment-");
    ASSERT_TRUE(tree) << tree.error().text();
    tree_ = std::move(*tree);
    const std::string key = *tree_ / "host_key";
    base::Result<std::string> made = e2e::Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key});
    ASSERT_TRUE(made) << made.error().text();
    base::Result<std::string> fragment = e2e::SshdFragment();
    ASSERT_TRUE(fragment) << fragment.error().text();
    Write("torvex.conf", *fragment);
    const std::string host = "HostKey " + key + "\n" + kHost;
    const std::string include = "Include " + *tree_ / "torvex.conf" + "\n";
    Write("host_config", host);
    Write("config", GetParam() ? include + host : host + "\nMatch all\n" + include);
  }
  void Write(const std::string& name, const std::string& text) {
    base::Result<base::Fd> fd = base::OpenFile(*tree_ / name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_FALSE(base::WriteAll(fd->get(), text));
  }
  // The effective settings sshd -T prints for a connection of `user`.
  std::map<std::string, std::string> Effective(const std::string& config, const std::string& user) {
    base::Result<std::string> out = e2e::Tool(
        "/usr/sbin/sshd", {"-T", "-f", *tree_ / config, "-C", "user=" + user + ",host=x,addr=127.0.0.1"});
    EXPECT_TRUE(out) << out.error().text();
    std::map<std::string, std::string> settings;
    std::istringstream lines(out ? *out : "");
    for (std::string line; std::getline(lines, line);) {
      const std::size_t blank = line.find(' ');
      settings.emplace(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return settings;
  }
  std::unique_ptr<e2e::TempTree> tree_;
};

TEST_P(SshdFragmentTest, ConfigurationTestAcceptsTheInclude) {
  base::Result<std::string> out = e2e::Tool("/usr/sbin/sshd", {"-t", "-f", *tree_ / "config"});
  EXPECT_TRUE(out) << out.error().text();
}

TEST_P(SshdFragmentTest, EachLoginNameGetsItsPinnedDoor) {
  for (const Door& d : kDoors) {
    SCOPED_TRACE(d.user);
    std::map<std::string, std::string> s = Effective("config", d.user);
    EXPECT_EQ(s["forcecommand"], d.forcecommand);
    EXPECT_EQ(s["allowtcpforwarding"], d.allowtcpforwarding);
    EXPECT_EQ(s["kbdinteractiveauthentication"], d.kbdinteractiveauthentication);
    EXPECT_EQ(s["authenticationmethods"], d.authenticationmethods);
    EXPECT_EQ(s["authorizedkeysfile"], d.authorizedkeysfile);
    EXPECT_EQ(s["authorizedkeyscommand"], d.authorizedkeyscommand);
    EXPECT_EQ(s["authorizedkeyscommanduser"],
              std::string(d.authorizedkeyscommand) == "none" ? "none" : "_torvex-state");
    EXPECT_EQ(s["passwordauthentication"], "no");
    for (const char* off : {"permittty", "x11forwarding", "allowagentforwarding", "allowstreamlocalforwarding",
                            "permittunnel", "permituserrc"}) {
      EXPECT_EQ(s[off], "no") << off;
    }
    EXPECT_EQ(s["permitopen"], "none");
    // Only the tunnel listens, for the worker's way back to the client.
    if (std::string(d.allowtcpforwarding) == "no") {
      EXPECT_EQ(s["permitlisten"], "none");
    } else {
      EXPECT_EQ(s["gatewayports"], "no");
    }
    // A key line's own command= is the pin where no ForceCommand is set:
    // such a door takes keys only from the generated file or the recovery
    // entry, never from a home directory.
    if (std::string(d.forcecommand) == "none") {
      EXPECT_EQ(s["authenticationmethods"], "publickey");
      EXPECT_NE(std::string(d.authorizedkeysfile) == "none", std::string(d.authorizedkeyscommand) == "none");
    }
  }
}

TEST_P(SshdFragmentTest, OtherAccountsKeepTheHostsSettings) {
  for (const char* user : {"root", "alice", "_torvex-state", "_torvex-links", "_torvex-clientx"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(Effective("config", user), Effective("host_config", user));
  }
}

INSTANTIATE_TEST_SUITE_P(Placement, SshdFragmentTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "FirstLine" : "AfterMatchAll";
                         });

}  // namespace
}  // namespace torvex
