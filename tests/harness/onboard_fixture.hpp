// The onboarding account of a real sshd in front of the built admission,
// bootstrap and mail programs, the store owned by the state account and
// aiosmtpd receiving the mails; the programs also run directly as the state
// account. Tests of later doors of the same server build on it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/json.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/invitation.hpp"
#include "pkg/serverconfig/config.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kOnboardLogin = "_torvex-onboard";
inline constexpr const char* kHostAlias = "[files.example.org]:2222";
inline constexpr const char* kRealmID = "5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6b";
inline constexpr const char* kUID = "0f0e0d0c-0b0a-4909-8807-060504030201";
inline constexpr const char* kAnn = "ann@example.org";
// The fixture's pepper file holds base64 of these 32 bytes.
inline constexpr const char* kPepper = "pppppppppppppppppppppppppppppppp";
inline constexpr int kFirstPort = 20000;

using base::testing::ReadText;

// The number is padded to the twelve digits of a UUID's last group: 7 gives
// 1a2b3c4d-0000-4000-8000-000000000007.
inline std::string RequestID(int n) { return fmt::format("1a2b3c4d-0000-4000-8000-{:012d}", n); }

// The arguments are pasted in without JSON escaping, here and in V2 and Demo, so a quote or
// backslash in one of them changes the request itself.
inline std::string V1(const std::string& email, const std::string& id) {
  return R"({"schema":"torvex.onboard-request/v1","email":")" + email +
         R"(","onboarding_request_id":")" + id + "\"}\n";
}
inline std::string V2(const std::string& token, const std::string& id,
                      const std::string& realm = kRealmID) {
  return R"({"schema":"torvex.onboard-request/v2","invitation_token":")" + token +
         R"(","proposed_realm_id":")" + realm + R"(","onboarding_request_id":")" + id + "\"}\n";
}
inline std::string Demo(const std::string& email, const std::string& uid, const std::string& id) {
  return R"({"schema":"torvex.onboard-request/demo-v1","email":")" + email +
         R"(","installation_uid":")" + uid + R"(","onboarding_request_id":")" + id + "\"}\n";
}

// Requires exactly one line, by checking that the first newline is also the last character. For
// empty output that second check passes, because npos equals 0 - 1, and the ends_with check is the
// one that reports it. The expectations are not fatal, so after a failure the caller still gets a
// response.
inline onboarding::OnboardResponse Answer(const std::string& out) {
  onboarding::OnboardResponse r;
  EXPECT_TRUE(out.ends_with("\n")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  base::Error err = base::json::Decode(out, r);
  EXPECT_FALSE(err) << err.text() << ": " << out;
  return r;
}

// The code of a code mail, or "".
inline std::string CodeIn(const std::string& mail) {
  // The classes are the base32 alphabet, so a match is 8 characters, a hyphen and 16 more. Only
  // the first match in the mail counts.
  static const std::regex code(R"(([A-Z2-7]{8}-[A-Z2-7]{16}))");
  std::smatch m;
  return std::regex_search(mail, m, code) ? m[1].str() : "";
}

// What a connection to 127.0.0.1:<port> receives before it closes (at
// most 5 s, 64 bytes).
inline std::string ThroughForward(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    // A single recv takes what arrives first. A refused connection, the timeout and a close
    // without data all leave the result empty.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// SetUp builds the store, keys, mail sink, server.json and sshd in that dependency order. Tests
// then reach the programs in two ways: Take and MailSend run them directly as the state account,
// while Onboard goes through ssh and the forced command. The test process itself is root, so
// whatever it writes into the store has to be handed over with GiveBack before those programs use
// it.
class OnboardE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    // Both skips come before the base SetUp, so nothing is built on a machine that cannot run the
    // tests. TearDown still runs after a skip, which is why it has to cope with an empty sink_ and
    // sshd_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for sshd and the accounts";
    base::Result<StateAccount> account = EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    WorkerE2E::SetUp();
    // A fatal failure or skip inside the base SetUp ends only that function, so it has to be
    // checked here before going on.
    if (HasFatalFailure() || IsSkipped()) return;

    // What sshd and the tests run as the state account, reachable by it.
    for (const char* program : {TORVEX_ONBOARD_PATH, TORVEX_MAIL_PATH, TORVEX_BOOTSTRAP_PATH}) {
      StageProgram(program);
    }
    const std::string store = dir_ + "/onboarding";
    for (const char* area : {"", "/tickets", "/operations", "/audit"}) {
      fs::create_directories(store + area);
      // The mode is set explicitly because create_directories applies the umask. The empty area is
      // the store directory itself.
      ASSERT_EQ(::chmod((store + area).c_str(), 0700), 0);
    }
    WriteText(store + "/.toolchain.lock", "", 0600);
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/secrets/worker"});
    worker_key_ = ReadText(dir_ + "/secrets/worker.pub");
    // Cuts at the second space and so drops the key comment: "ssh-ed25519 AAAA root@host" becomes
    // "ssh-ed25519 AAAA". The host key below is cut in the same way.
    worker_key_ = worker_key_.substr(0, worker_key_.find(' ', worker_key_.find(' ') + 1));
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/hostkey"});
    const std::string host_pub = ReadText(dir_ + "/hostkey.pub");
    known_host_ = std::string(kHostAlias) + " " +
                  host_pub.substr(0, host_pub.find(' ', host_pub.find(' ') + 1));

    sink_dir_ = dir_ + "/sink";
    fs::create_directories(sink_dir_);
    base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(sink_dir_, {});
    ASSERT_TRUE(sink) << sink.error().text();
    sink_.emplace(*std::move(sink));
    // Needs sink_ and known_host_, as both go into server.json, so it cannot move further up.
    Configure("");

    // Runs before the ownership change, so that files an override adds to the trees below also end
    // up with the state account, and before sshd starts.
    Prepare();
    if (HasFatalFailure()) return;
    for (const char* owned : {"act", "results", "repos", "secrets", "onboarding"}) {
      ChownTree(dir_ + "/" + owned, account_);
    }
    // Global settings stand before the first Match, because a Match block extends to the next
    // Match line or the end of the file. For the same reason the text from MatchBlocks() must open
    // with its own Match line, or its settings would apply to _torvex-onboard.
    sshd_.emplace(dir_,
                  "AuthorizedKeysFile none\nStrictModes yes\nUsePAM yes\n"
                  "PasswordAuthentication no\nKbdInteractiveAuthentication yes\n"
                  "PubkeyAuthentication no\nPermitUserEnvironment no\nPermitRootLogin no\n"
                  "DenyUsers _torvex-state\n"
                  "Match User _torvex-onboard\n"
                  "  ForceCommand /usr/local/libexec/torvex/torvex-bootstrap-entry\n"
                  "  PermitTTY no\n  AllowTcpForwarding no\n  AllowAgentForwarding no\n"
                  "  AllowStreamLocalForwarding no\n  X11Forwarding no\n  PermitTunnel no\n"
                  "  PermitListen none\n  PermitOpen none\n" +
                      MatchBlocks());
    ASSERT_TRUE(sshd_->running());
  }

  // What a fixture built on this one adds: files and programs before the
  // state account takes the tree over, the PAM service of sshd, and more
  // Match blocks.
  virtual void Prepare() {
    // No secret on the onboarding account: PAM lets exactly that name in.
    WriteText(dir_ + "/pam.d/sshd",
              "auth [success=done ignore=ignore default=die] pam_succeed_if.so user = "
              "_torvex-onboard\n"
              "auth required pam_permit.so\n"
              "account required pam_permit.so\n"
              "session required pam_permit.so\n"
              "password requisite pam_deny.so\n");
  }
  virtual std::string MatchBlocks() const { return ""; }

  void TearDown() override {
    // sshd goes first, so that no new session starts while the sink and the fixture directory are
    // being taken down.
    sshd_.reset();
    if (sink_) (void)sink_->stop();
    WorkerE2E::TearDown();
  }

  // server.json for this fixture: the relay, the worker key, the pinned host
  // key, and `extra` members; root-owned, readable through _torvex-public.
  void Configure(const std::string& extra, const std::string& repos_root = "") {
    // The members are joined as plain text and each brings its own leading comma, so a non-empty
    // `extra` must start with one too.
    WriteConfig(repos_root.empty() ? dir_ + "/repos" : repos_root,
                ",\n\"worker_public_key_file\": \"" + dir_ + "/secrets/worker.pub\"" +
                    ",\n\"smtp\": {\"address\": \"" + sink_->address() +
                    "\", \"from\": \"noreply@example.org\", \"tls\": \"none\", "
                    "\"message_id_domain\": \"mail.example.org\"}" +
                    ",\n\"invitation\": {\"server_id\": \"files-example\", \"server_address\": "
                    "\"files.example.org:2222\", \"known_host\": \"" +
                    known_host_ + "\"}" + extra);
    struct group* g = ::getgrnam("_torvex-public");
    ASSERT_NE(g, nullptr);
    for (const std::string& p : {dir_ + "/etc", dir_ + "/etc/server.json"}) {
      ASSERT_EQ(::chown(p.c_str(), 0, g->gr_gid), 0);
    }
    // The group needs search permission on the directory as well as read permission on the file.
    // Other accounts get neither.
    ASSERT_EQ(::chmod((dir_ + "/etc").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((dir_ + "/etc/server.json").c_str(), 0640), 0);
  }
  std::string Config() const { return dir_ + "/etc/server.json"; }

  onboarding::Files Store() {
    // The configuration is loaded again on each call, so a Configure between two calls takes
    // effect in the next Store().
    base::Result<serverconfig::Config> config =
        serverconfig::LoadFor(Config(), serverconfig::SecretOTP);
    EXPECT_TRUE(config) << config.error().text();
    base::Result<onboarding::Files> f = onboarding::OpenPrepared(
        config->Root, {.Areas = onboarding::AreaAll, .NeedOTP = true}, config->Onboarding);
    EXPECT_TRUE(f) << f.error().text();
    return *std::move(f);
  }
  // Files the test wrote as root go back to the state account.
  void GiveBack() { ChownTree(dir_ + "/onboarding", account_); }

  // A ticket as the operator files it, with its invitation mail pending.
  onboarding::Ticket File(const std::string& email, const std::string& realm = "") {
    // These values repeat the "invitation" member that Configure writes, and the two must be kept
    // in step.
    onboarding::Invitation profile;
    profile.ServerID = "files-example";
    profile.ServerAddress = "files.example.org:2222";
    profile.KnownHost = known_host_;
    base::Result<onboarding::Ticket> t = Store().CreateInvitationTicket(email, 1h, realm, profile);
    EXPECT_TRUE(t) << t.error().text();
    // The ticket was created by the root test process, so its files must change owner before a
    // program running as the state account opens them.
    GiveBack();
    return t ? *t : onboarding::Ticket{};
  }

  // A program as the state account under `login`, with `env` added.
  Outcome AsState(const std::vector<std::string>& argv, const std::string& input,
                  const std::vector<std::string>& env = {},
                  const std::string& login = kOnboardLogin) {
    base::Command cmd = AsStateCommand(argv, env, login);
    cmd.stdin_from = base::Input::Bytes(input);
    return RunCommand(cmd);
  }
  base::Command AsStateCommand(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env = {},
                               const std::string& login = kOnboardLogin) const {
    std::vector<std::string> prefix = AsStateAccount(login);
    // The final order is the account prefix, then `env`, then `argv`. With env {"A=1"} and argv
    // {"/x", "take"} the command line ends in A=1 /x take, so each entry of `env` must have the
    // NAME=value form.
    prefix.insert(prefix.end(), env.begin(), env.end());
    base::Command cmd;
    cmd.path = prefix.front();
    cmd.args.assign(prefix.begin() + 1, prefix.end());
    cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
    return cmd;
  }
  std::string Program(const std::string& name) const { return dir_ + "/libexec/" + name; }
  Outcome Take(const std::string& input, const std::vector<std::string>& env = {}) {
    return AsState({Program("torvex-onboard"), "-config", Config(), "take"}, input, env);
  }
  Outcome MailSend() { return AsState({Program("torvex-mail"), "-config", Config(), "send"}, ""); }

  // ssh to the onboarding account with the host key pinned as the
  // invitation gives it.
  base::Command Ssh(const std::vector<std::string>& options, const std::string& command = "",
                    const std::string& user = kOnboardLogin) const {
    WriteText(dir_ + "/known_hosts", known_host_ + "\n", 0644);
    base::Command cmd;
    cmd.path = "/usr/bin/ssh";
    // An empty -F file keeps the machine's own ssh configuration out. Strict checking turns an
    // unknown or changed host key into a failure instead of a prompt, and ExitOnForwardFailure
    // does the same for a forwarding that cannot be set up.
    cmd.args = {"-F", "/dev/null",
                "-p", std::to_string(sshd_->port()),
                "-o", "NumberOfPasswordPrompts=1",
                "-o", "PreferredAuthentications=keyboard-interactive",
                "-o", "PubkeyAuthentication=no",
                "-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts",
                "-o", std::string("HostKeyAlias=") + kHostAlias,
                "-o", "LogLevel=ERROR",
                "-o", "ExitOnForwardFailure=yes"};
    // Options must precede the destination, since ssh takes the words after it as the remote
    // command.
    cmd.args.insert(cmd.args.end(), options.begin(), options.end());
    cmd.args.push_back(user + "@127.0.0.1");
    if (!command.empty()) cmd.args.push_back(command);
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_};
    return cmd;
  }
  Outcome Onboard(const std::string& input, const std::vector<std::string>& options = {"-T"},
                  const std::string& command = "") {
    base::Command cmd = Ssh(options, command);
    cmd.stdin_from = base::Input::Bytes(input);
    Outcome r = RunCommand(cmd);
    constexpr std::string_view kNoHome = "Could not chdir to home directory ";
    // Drops ssh's notice about the missing home directory, so that tests see only the program's
    // own stderr. Without a newline, npos + 1 wraps to 0 and nothing is erased.
    if (r.err.starts_with(kNoHome)) r.err.erase(0, r.err.find('\n') + 1);
    // ssh's own failure: sshd's log tells why.
    if (r.status == 255) r.err += "sshd.log:\n" + ReadText(dir_ + "/sshd.log");
    return r;
  }

  std::vector<testing::ReceivedMessage> Mails() {
    base::Result<std::vector<testing::ReceivedMessage>> got = sink_->messages();
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<testing::ReceivedMessage>{};
  }
  std::vector<std::string> Operations() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/onboarding/operations")) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to make them comparable.
    // They keep their extension, whereas Bundle() takes the id without ".json".
    std::sort(out.begin(), out.end());
    return out;
  }
  onboarding::Bundle Bundle(const std::string& id) {
    onboarding::Files f = Store();
    base::Result<onboarding::Bundle> b = onboarding::FilesInternal(f).readBundlePathLocked(
        dir_ + "/onboarding/operations/" + id + ".json");
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : onboarding::Bundle{};
  }
  // A tree listing with contents, to see that nothing changed.
  std::string Snapshot() {
    // Covers paths and file contents only. A change of mode, owner or timestamp does not show up
    // here.
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/onboarding")) {
      out += e.path().string() + "\n";
      if (e.is_regular_file()) out += ReadText(e.path().string());
    }
    return out;
  }
  static std::string Hmac(const std::string& code) {
    base::Command cmd;
    cmd.path = "/usr/bin/openssl";
    // openssl computes the value independently of the code under test. It takes the key as literal
    // text, which is the 32 bytes that the pepper file holds in base64. The 32-byte digest becomes
    // 43 characters of unpadded base64url.
    cmd.args = {"dgst", "-sha256", "-hmac", kPepper, "-binary"};
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stdin_from = base::Input::Bytes(code);
    Outcome r = RunCommand(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    return base::Base64URLEncode(r.out, base::Padding::kWithout);
  }
  // The invitation in an invitation mail.
  static onboarding::Invitation InvitationIn(const std::string& mail) {
    // The token is unpadded base64url around JSON, so the match ends at the first character
    // outside that alphabet.
    static const std::regex text(R"(torvex-invite:v1:([A-Za-z0-9_-]+))");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(mail, m, text)) << mail;
    onboarding::Invitation inv;
    if (m.empty()) return inv;
    base::Result<std::string> json = base::Base64URLDecode(m[1].str(), base::Padding::kWithout);
    EXPECT_TRUE(json);
    if (json) {
      // Decode returns an error object that is false on success, hence EXPECT_FALSE.
      EXPECT_FALSE(base::json::Decode(*json, inv));
    }
    return inv;
  }

  StateAccount account_;
  std::string worker_key_;
  std::string known_host_;
  std::string sink_dir_;
  // Optional, as is sshd_, because both are started partway through SetUp and stay empty if it
  // stops earlier.
  std::optional<testing::SmtpSink> sink_;
  std::optional<Sshd> sshd_;
};

}  // namespace torvex::e2e
