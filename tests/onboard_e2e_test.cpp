// Onboarding admission end to end: the onboarding account of a real sshd
// (no secret, the bootstrap entry as its forced command) in front of the
// built torvex-onboard and torvex-mail, the store owned by the state
// account, and aiosmtpd receiving the mails. The program tables run
// torvex-onboard directly as the state account with -config.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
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
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOnboardLogin = "_torvex-onboard";
constexpr const char* kHostAlias = "[files.example.org]:2222";
constexpr const char* kRealmID = "5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6b";
constexpr const char* kUID = "0f0e0d0c-0b0a-4909-8807-060504030201";
constexpr const char* kAnn = "ann@example.org";
// The fixture's pepper file holds base64 of these 32 bytes.
constexpr const char* kPepper = "pppppppppppppppppppppppppppppppp";
constexpr int kFirstPort = 20000;

using base::testing::ReadText;

std::string RequestID(int n) { return fmt::format("1a2b3c4d-0000-4000-8000-{:012d}", n); }

std::string V1(const std::string& email, const std::string& id) {
  return R"({"schema":"torvex.onboard-request/v1","email":")" + email +
         R"(","onboarding_request_id":")" + id + "\"}\n";
}
std::string V2(const std::string& token, const std::string& id, const std::string& realm = kRealmID) {
  return R"({"schema":"torvex.onboard-request/v2","invitation_token":")" + token +
         R"(","proposed_realm_id":")" + realm + R"(","onboarding_request_id":")" + id + "\"}\n";
}
std::string Demo(const std::string& email, const std::string& uid, const std::string& id) {
  return R"({"schema":"torvex.onboard-request/demo-v1","email":")" + email +
         R"(","installation_uid":")" + uid + R"(","onboarding_request_id":")" + id + "\"}\n";
}

onboarding::OnboardResponse Answer(const std::string& out) {
  onboarding::OnboardResponse r;
  EXPECT_TRUE(out.ends_with("\n")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  base::Error err = base::json::Decode(out, r);
  EXPECT_FALSE(err) << err.text() << ": " << out;
  return r;
}

// The code of a code mail, or "".
std::string CodeIn(const std::string& mail) {
  static const std::regex code(R"(([A-Z2-7]{8}-[A-Z2-7]{16}))");
  std::smatch m;
  return std::regex_search(mail, m, code) ? m[1].str() : "";
}

// What a connection to 127.0.0.1:<port> receives before it closes (at
// most 5 s, 64 bytes).
std::string ThroughForward(int port) {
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
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

class OnboardE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for sshd and the accounts";
    base::Result<StateAccount> account = EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    WorkerE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

    const std::string lib = dir_ + "/libexec";
    fs::create_directories(lib);
    for (const char* program : {TORVEX_ONBOARD_PATH, TORVEX_MAIL_PATH, TORVEX_BOOTSTRAP_PATH}) {
      fs::copy_file(program, lib + "/" + fs::path(program).filename().string());
    }
    const std::string store = dir_ + "/onboarding";
    for (const char* area : {"", "/tickets", "/operations", "/audit"}) {
      fs::create_directories(store + area);
      ASSERT_EQ(::chmod((store + area).c_str(), 0700), 0);
    }
    WriteText(store + "/.toolchain.lock", "", 0600);
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/secrets/worker"});
    worker_key_ = ReadText(dir_ + "/secrets/worker.pub");
    worker_key_ = worker_key_.substr(0, worker_key_.find(' ', worker_key_.find(' ') + 1));
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/hostkey"});
    const std::string host_pub = ReadText(dir_ + "/hostkey.pub");
    known_host_ = std::string(kHostAlias) + " " + host_pub.substr(0, host_pub.find(' ', host_pub.find(' ') + 1));

    sink_dir_ = dir_ + "/sink";
    fs::create_directories(sink_dir_);
    base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(sink_dir_, {});
    ASSERT_TRUE(sink) << sink.error().text();
    sink_.emplace(*std::move(sink));
    Configure("");

    // No secret on the onboarding account: PAM lets exactly that name in.
    WriteText(dir_ + "/pam.d/sshd",
              "auth [success=done ignore=ignore default=die] pam_succeed_if.so user = "
              "_torvex-onboard\n"
              "auth required pam_permit.so\n"
              "account required pam_permit.so\n"
              "session required pam_permit.so\n"
              "password requisite pam_deny.so\n");
    for (const char* owned : {"act", "results", "repos", "secrets", "onboarding"}) {
      ChownTree(dir_ + "/" + owned, account_);
    }
    sshd_.emplace(dir_,
                  "AuthorizedKeysFile none\nStrictModes yes\nUsePAM yes\n"
                  "PasswordAuthentication no\nKbdInteractiveAuthentication yes\n"
                  "PubkeyAuthentication no\nPermitUserEnvironment no\nPermitRootLogin no\n"
                  "DenyUsers _torvex-state\n"
                  "Match User _torvex-onboard\n"
                  "  ForceCommand /usr/local/libexec/torvex/torvex-bootstrap-entry\n"
                  "  PermitTTY no\n  AllowTcpForwarding no\n  AllowAgentForwarding no\n"
                  "  AllowStreamLocalForwarding no\n  X11Forwarding no\n  PermitTunnel no\n"
                  "  PermitListen none\n  PermitOpen none\n");
    ASSERT_TRUE(sshd_->running());
  }

  void TearDown() override {
    sshd_.reset();
    if (sink_) (void)sink_->stop();
    WorkerE2E::TearDown();
  }

  // server.json for this fixture: the relay, the worker key, the pinned host
  // key, and `extra` members; root-owned, readable through _torvex-public.
  void Configure(const std::string& extra, const std::string& repos_root = "") {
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
    ASSERT_EQ(::chmod((dir_ + "/etc").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((dir_ + "/etc/server.json").c_str(), 0640), 0);
  }
  std::string Config() const { return dir_ + "/etc/server.json"; }

  onboarding::Files Store() {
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
    onboarding::Invitation profile;
    profile.ServerID = "files-example";
    profile.ServerAddress = "files.example.org:2222";
    profile.KnownHost = known_host_;
    base::Result<onboarding::Ticket> t = Store().CreateInvitationTicket(email, 1h, realm, profile);
    EXPECT_TRUE(t) << t.error().text();
    GiveBack();
    return t ? *t : onboarding::Ticket{};
  }

  // A program as the state account under `login`, with `env` added.
  Outcome AsState(const std::vector<std::string>& argv, const std::string& input,
                  const std::vector<std::string>& env = {}, const std::string& login = kOnboardLogin) {
    base::Command cmd = AsStateCommand(argv, env, login);
    cmd.stdin_from = base::Input::Bytes(input);
    return RunCommand(cmd);
  }
  base::Command AsStateCommand(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env = {},
                               const std::string& login = kOnboardLogin) const {
    std::vector<std::string> prefix = AsStateAccount(login);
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
  base::Command Ssh(const std::vector<std::string>& options, const std::string& command = "") const {
    WriteText(dir_ + "/known_hosts", known_host_ + "\n", 0644);
    base::Command cmd;
    cmd.path = "/usr/bin/ssh";
    cmd.args = {"-F", "/dev/null", "-p", std::to_string(sshd_->port()),
                "-o", "NumberOfPasswordPrompts=1", "-o", "PreferredAuthentications=keyboard-interactive",
                "-o", "PubkeyAuthentication=no", "-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts",
                "-o", std::string("HostKeyAlias=") + kHostAlias, "-o", "LogLevel=ERROR",
                "-o", "ExitOnForwardFailure=yes"};
    cmd.args.insert(cmd.args.end(), options.begin(), options.end());
    cmd.args.push_back(std::string(kOnboardLogin) + "@127.0.0.1");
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
    cmd.args = {"dgst", "-sha256", "-hmac", kPepper, "-binary"};
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stdin_from = base::Input::Bytes(code);
    Outcome r = RunCommand(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    return base::Base64URLEncode(r.out, base::Padding::kWithout);
  }
  // The invitation in an invitation mail.
  static onboarding::Invitation InvitationIn(const std::string& mail) {
    static const std::regex text(R"(torvex-invite:v1:([A-Za-z0-9_-]+))");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(mail, m, text)) << mail;
    onboarding::Invitation inv;
    if (m.empty()) return inv;
    base::Result<std::string> json = base::Base64URLDecode(m[1].str(), base::Padding::kWithout);
    EXPECT_TRUE(json);
    if (json) {
      EXPECT_FALSE(base::json::Decode(*json, inv));
    }
    return inv;
  }

  StateAccount account_;
  std::string worker_key_;
  std::string known_host_;
  std::string sink_dir_;
  std::optional<testing::SmtpSink> sink_;
  std::optional<Sshd> sshd_;
};

TEST_F(OnboardE2E, InvitationAdmissionMailsTheCode) {
  File(kAnn, kRealmID);
  Outcome invited = MailSend();
  ASSERT_EQ(invited.status, 0) << invited.err;
  std::vector<testing::ReceivedMessage> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const onboarding::Invitation inv = InvitationIn(mails[0].content);
  EXPECT_EQ(inv.KnownHost, known_host_);
  EXPECT_EQ(inv.ServerAddress, "files.example.org:2222");

  Outcome r = Onboard(V2(inv.Token, RequestID(1)));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const onboarding::OnboardResponse answer = Answer(r.out);
  EXPECT_EQ(answer.Schema, "torvex.onboard-response/v3");
  EXPECT_EQ(answer.Status, "accepted");
  EXPECT_EQ(answer.OnboardingRequestID, RequestID(1));
  EXPECT_EQ(answer.WorkerPublicKey, worker_key_);
  EXPECT_EQ(answer.AssignedReversePort, kFirstPort);

  mails = Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].rcpt_tos, std::vector<std::string>{kAnn});
  const std::string code = CodeIn(mails[1].content);
  ASSERT_FALSE(code.empty()) << mails[1].content;
  const onboarding::Bundle b = Bundle(RequestID(1));
  EXPECT_EQ(b.Operation.OTPHash, Hmac(code));
  EXPECT_EQ(b.Operation.ProposedRealmID, kRealmID);
  EXPECT_EQ(b.Operation.ApprovedPolicy.RealmID, kRealmID);
  EXPECT_EQ(b.Outbox.DeliveryState, "queued");
}

// The relay refuses the code: the client has its answer and the entry's own
// line, and nothing of the mail pass's diagnostics.
TEST_F(OnboardE2E, RefusedCodeMailReachesTheClientOnlyAsTheEntrysLine) {
  ASSERT_FALSE(sink_->stop());
  testing::SinkOptions refusing;
  refusing.accept_only = 0;
  base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(sink_dir_, refusing);
  ASSERT_TRUE(sink) << sink.error().text();
  sink_.emplace(*std::move(sink));
  Configure("");
  File(kAnn);
  ASSERT_NE(MailSend().status, 0);  // the invitation is refused as well
  Outcome r = Onboard(V1(kAnn, RequestID(1)));
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(Answer(r.out).Status, "accepted");
  EXPECT_EQ(r.err, "torvex-bootstrap-entry mail: exit status 69\n");
  EXPECT_EQ(Bundle(RequestID(1)).Outbox.DeliveryState, "failed");
}

TEST_F(OnboardE2E, UnknownCallersGetTheSameAnswerAndNoMail) {
  const std::string token = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  for (const std::string& request :
       {V1("nobody@example.org", RequestID(1)), V2(token, RequestID(2))}) {
    Outcome r = Onboard(request);
    ASSERT_EQ(r.status, 0) << r.err;
    const onboarding::OnboardResponse answer = Answer(r.out);
    EXPECT_EQ(answer.Status, "accepted");
    EXPECT_EQ(answer.WorkerPublicKey, worker_key_);
    EXPECT_EQ(answer.AssignedReversePort, kFirstPort);
  }
  EXPECT_TRUE(Mails().empty());
  EXPECT_TRUE(Operations().empty());
}

TEST_F(OnboardE2E, BadRequestsChangeNothingAndSendNoMail) {
  File(kAnn);  // its invitation mail stays pending: no pass runs
  const std::string before = Snapshot();
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"{", "torvex-onboard request: decode onboard request: "},
      {R"({"schema":"torvex.onboard-request/v1","email":"ann@example.org","realm":"x",)"
       R"("onboarding_request_id":"1a2b3c4d-0000-4000-8000-000000000001"})",
       "torvex-onboard request: decode onboard request: "},
      {std::string(20000, ' ') + V1(kAnn, RequestID(1)),
       "torvex-onboard request: decode onboard request: unexpected end of JSON input"},
      {V1(kAnn, "{" + RequestID(1) + "/"), "torvex-onboard request: onboarding_request_id must be a UUID"},
  };
  for (const Case& c : cases) {
    Outcome r = Onboard(c.input);
    EXPECT_EQ(r.status, 75) << c.input.substr(0, 100);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_TRUE(r.err.ends_with("torvex-bootstrap-entry onboard: exit status 65\n")) << r.err;
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(OnboardE2E, HeldWritesAndTakenPortsAreTemporary) {
  const onboarding::Ticket t = File(kAnn);
  SetGatePhase("held");
  ChownTree(dir_ + "/act", account_);
  Outcome held = Onboard(V1(kAnn, RequestID(1)));
  EXPECT_EQ(held.status, 75);
  EXPECT_TRUE(held.err.starts_with("server capacity write stop: ")) << held.err;
  EXPECT_TRUE(Operations().empty());
  SetGatePhase("open");
  ChownTree(dir_ + "/act", account_);

  // Every reverse port is held by a live operation of someone else.
  onboarding_.reverse_port_last = onboarding_.reverse_port_first;
  Configure("");
  File("bob@example.org");
  ASSERT_EQ(Take(V1("bob@example.org", RequestID(2))).status, 0);
  Outcome busy = Onboard(V1(kAnn, RequestID(1)));
  EXPECT_EQ(busy.status, 75);
  EXPECT_TRUE(busy.err.starts_with("torvex-onboard: no reverse port available: ")) << busy.err;
  EXPECT_NE(busy.err.find("; next activation slot expiry in 15 min"), std::string::npos) << busy.err;
  base::Result<std::vector<onboarding::Ticket>> tickets = Store().ListTickets();
  ASSERT_TRUE(tickets);
  ASSERT_EQ(tickets->size(), 1u);
  EXPECT_EQ((*tickets)[0].TicketID, t.TicketID);
  EXPECT_EQ(Operations(), std::vector<std::string>{RequestID(2) + ".json"});
}

TEST_F(OnboardE2E, RepeatedRequestMakesOneOperationAndOneMail) {
  File(kAnn);
  ASSERT_EQ(MailSend().status, 0);  // the invitation
  Outcome first = Onboard(V1(kAnn, RequestID(1)));
  ASSERT_EQ(first.status, 0) << first.err;
  // Answered from the stored operation, whatever address the repeat carries.
  Outcome second = Onboard(V1("other@example.org", RequestID(1)));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(Operations(), std::vector<std::string>{RequestID(1) + ".json"});
  std::vector<testing::ReceivedMessage> mails = Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_FALSE(CodeIn(mails[1].content).empty());
}

TEST_F(OnboardE2E, DemoAdmissionByTheConnectionAddress) {
  Outcome none = Onboard(Demo(kAnn, kUID, RequestID(1)));
  EXPECT_EQ(none.status, 75);
  EXPECT_TRUE(none.err.starts_with(
      "torvex-onboard request: this server does not offer demo activation\n"))
      << none.err;

  repositories_extra_ = ", \"deletion_retention_days\": 0";
  Configure(",\n\"demo\": {\"realm_ttl\": \"1h\"}");
  Outcome admitted = Onboard(Demo(kAnn, kUID, RequestID(1)));
  ASSERT_EQ(admitted.status, 0) << admitted.err;
  EXPECT_EQ(Answer(admitted.out).Status, "accepted");
  const onboarding::Bundle b = Bundle(RequestID(1));
  ASSERT_TRUE(b.DemoOrigin);
  EXPECT_EQ(b.DemoOrigin->IPHash, Store().demoHash("ip", "127.0.0.1"));
  ASSERT_EQ(Mails().size(), 1u);
  EXPECT_EQ(Mails()[0].rcpt_tos, std::vector<std::string>{kAnn});

  Outcome second = Onboard(Demo("bob@example.org", "0f0e0d0c-0b0a-4909-8807-060504030202",
                                RequestID(2)));
  ASSERT_EQ(second.status, 0) << second.err;
  const onboarding::OnboardResponse refusal = Answer(second.out);
  EXPECT_EQ(refusal.Status, "demo_request_pending");
  EXPECT_EQ(refusal.WorkerPublicKey, "");
  EXPECT_EQ(refusal.AssignedReversePort, 0);
  EXPECT_EQ(refusal.RetryAfterMinutes, 15);
  EXPECT_EQ(Operations(), std::vector<std::string>{RequestID(1) + ".json"});
}

TEST_F(OnboardE2E, NoShellNoTTYNoForward) {
  const std::string marker = dir_ + "/shell-ran";
  // A command is ignored: the entry runs, reads no request and fails.
  Outcome command = Onboard("", {"-T"}, "touch " + marker);
  EXPECT_EQ(command.status, 75);
  EXPECT_NE(command.err.find("torvex-onboard request: "), std::string::npos) << command.err;
  Outcome tty = Onboard("", {"-tt"}, "touch " + marker);
  EXPECT_NE(tty.status, 0);
  EXPECT_FALSE(fs::exists(marker));

  // A remote forward is refused at once.
  const int port = FreePort();
  Outcome remote = Onboard(V1("nobody@example.org", RequestID(1)),
                           {"-T", "-R", std::to_string(port) + ":127.0.0.1:22"});
  EXPECT_NE(remote.status, 0);
  EXPECT_NE(remote.err.find("remote port forwarding failed"), std::string::npos) << remote.err;

  // A local forward listens on the client's side; a connection through it
  // must not reach sshd's greeting.
  base::Result<base::Pipe> in = base::MakePipe();
  ASSERT_TRUE(in);
  base::Command local =
      Ssh({"-T", "-L", std::to_string(port) + ":127.0.0.1:" + std::to_string(sshd_->port())});
  local.stdin_from = base::Input::FromFd(in->read.get());
  base::Result<base::Process> client = local.start(base::Background());
  ASSERT_TRUE(client);
  (void)in->read.close();
  for (int i = 0; i < 500 && !Accepts(port); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThroughForward(port), "");
  (void)in->write.close();
  (void)client->wait();
}

TEST_F(OnboardE2E, HangingClientDoesNotHoldTheGate) {
  ASSERT_EQ(Take(V1("nobody@example.org", RequestID(1))).status, 0);  // the gate's lock exists
  base::Result<base::Pipe> in = base::MakePipe();
  ASSERT_TRUE(in);
  base::Command cmd = Ssh({"-T"});
  cmd.stdin_from = base::Input::FromFd(in->read.get());
  cmd.stdout_to = base::Output::Discard();
  base::Result<base::Process> client = cmd.start(base::Background());
  ASSERT_TRUE(client) << client.error().text();
  (void)in->read.close();
  ASSERT_FALSE(base::WriteAll(in->write.get(), "{\"schema\":"));
  // Until the admission program has started and is waiting for the rest.
  for (int i = 0; i < 500; ++i) {
    Outcome ps = RunCommand([] {
      base::Command c;
      c.path = "/usr/bin/pgrep";
      c.args = {"-f", "torvex-onboard take"};
      c.env = {"PATH=/usr/bin:/bin"};
      return c;
    }());
    if (ps.status == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  base::Command flock;
  flock.path = "/usr/bin/flock";
  flock.args = {"-x", "-w", "5", dir_ + "/act/.capacity-writers.lock", "/bin/true"};
  flock.env = {"PATH=/usr/bin:/bin"};
  Outcome exclusive = RunCommand(flock);
  EXPECT_EQ(exclusive.status, 0) << exclusive.err;
  (void)in->write.close();
  base::Result<base::ProcessState> ended = client->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 75);
}

// The admission killed before each of its renames and syncs in turn (strace
// delivers SIGKILL on entry to the k-th call), then sent again: one
// operation with the invitation's realm, the ticket gone, one code mail.
TEST_F(OnboardE2E, KilledInvitationAdmissionsCompleteOnRetry) {
  onboarding_.reverse_port_last = 20100;  // every round keeps its port
  Configure("");
  int round = 0;
  int killed = 0;
  for (const char* syscall : {"rename", "renameat", "renameat2", "fsync", "fdatasync"}) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("{} #{}", syscall, k));
      ASSERT_LT(k, 30) << "the admission never completed";
      const std::string email = fmt::format("user{}@example.org", round);
      File(email, kRealmID);
      ASSERT_EQ(MailSend().status, 0);  // the invitation
      std::vector<testing::ReceivedMessage> mails = Mails();
      ASSERT_FALSE(mails.empty());
      const onboarding::Invitation inv = InvitationIn(mails.back().content);
      const std::string id = RequestID(100 + round++);

      base::Command cmd =
          AsStateCommand({Program("torvex-onboard"), "-config", Config(), "take"});
      cmd.args.insert(cmd.args.begin(), cmd.path);
      cmd.args.insert(cmd.args.begin(),
                      {"-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + syscall, "-e",
                       fmt::format("inject={}:signal=SIGKILL:when={}", syscall, k), "--"});
      cmd.path = "/usr/bin/strace";
      cmd.stdin_from = base::Input::Bytes(V2(inv.Token, id));
      Outcome first = RunCommand(cmd);
      const bool completed = first.status == 0;

      Outcome retry = Take(V2(inv.Token, id));
      ASSERT_EQ(retry.status, 0) << retry.err;
      EXPECT_EQ(Answer(retry.out).Status, "accepted");
      if (completed) {
        EXPECT_EQ(first.out, retry.out);
      }
      const onboarding::Bundle b = Bundle(id);
      EXPECT_EQ(b.Operation.ProposedRealmID, kRealmID);
      int accepted = 0;
      for (const onboarding::AuditEvent& e : b.Audit) accepted += e.Event == "invitation_accepted";
      EXPECT_EQ(accepted, 1);
      base::Result<std::vector<onboarding::Ticket>> left = Store().ListTickets();
      ASSERT_TRUE(left);
      EXPECT_TRUE(left->empty());
      ASSERT_EQ(MailSend().status, 0);
      EXPECT_NE(MailSend().out.find("no_work"), std::string::npos);
      int codes = 0;
      for (const testing::ReceivedMessage& m : Mails()) {
        if (m.rcpt_tos == std::vector<std::string>{email} && !CodeIn(m.content).empty()) ++codes;
      }
      EXPECT_EQ(codes, 1);
      if (completed) break;
      ++killed;
    }
  }
  EXPECT_GE(killed, 4) << "too few kill points reached the admission";
  EXPECT_EQ(static_cast<int>(Operations().size()), round);
}

// The program itself, as the state account with -config.
TEST_F(OnboardE2E, ProgramTable) {
  File(kAnn);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out_status;  // the response's status, when one is expected
    std::string err_prefix;
  } cases[] = {
      {{"-config", "etc/server.json", "take"}, V1(kAnn, RequestID(1)), 64, "",
       "usage: torvex-onboard [-config path] take < request.json\n"},
      {{"-config"}, V1(kAnn, RequestID(1)), 64, "", "usage: "},
      {{"-config", Config(), "take", "extra"}, V1(kAnn, RequestID(1)), 64, "", "usage: "},
      {{"-config", Config(), "take"}, V1("x@example.org", RequestID(1)), 0, "accepted", ""},
      {{"-config", Config(), "take"}, Demo(kAnn, kUID, RequestID(1)), 65, "",
       "torvex-onboard request: this server does not offer demo activation\n"},
      {{"-config", dir_ + "/etc/missing.json", "take"}, V1(kAnn, RequestID(1)), 78, "",
       "capacity gate config: "},
      {{"-config", Config(), "take"}, V1(kAnn, RequestID(1)), 0, "accepted", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Program("torvex-onboard")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome r = AsState(argv, c.input);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << c.input << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    if (c.out_status.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(Answer(r.out).Status, c.out_status);
    }
  }
  EXPECT_EQ(Operations(), std::vector<std::string>{RequestID(1) + ".json"});
}

// A demo realm needs its quota free on the repositories' file system:
// exactly the quota admits; with that one live, or one page less free, the
// next is refused until a live one stops counting, or for an hour.
TEST_F(OnboardE2E, DemoCapacityAtExactlyTheQuota) {
  const std::string demo = ",\n\"demo\": {\"realm_ttl\": \"1h\"}";
  auto request = [&](int n, const std::string& connection) {
    return Take(Demo(fmt::format("d{}@example.org", n),
                     std::string(kUID).substr(0, 35) + std::to_string(n), RequestID(n)),
                {"SSH_CONNECTION=" + connection});
  };
  repositories_extra_ = ", \"deletion_retention_days\": 0";
  Configure(demo, MountTmpfs("demo-exact", "size=1073741824"));
  Outcome first = request(1, "192.0.2.1 5 127.0.0.1 22");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Answer(first.out).Status, "accepted");
  Outcome second = request(2, "192.0.2.2 5 127.0.0.1 22");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Answer(second.out).Status, "demo_capacity");
  EXPECT_EQ(Answer(second.out).RetryAfterMinutes, 15);  // the live request's expiry

  fs::remove(dir_ + "/onboarding/operations/" + RequestID(1) + ".json");
  Configure(demo, MountTmpfs("demo-short", "size=1073737728"));
  Outcome short_by_a_page = request(3, "192.0.2.3 5 127.0.0.1 22");
  ASSERT_EQ(short_by_a_page.status, 0) << short_by_a_page.err;
  EXPECT_EQ(Answer(short_by_a_page.out).Status, "demo_capacity");
  EXPECT_EQ(Answer(short_by_a_page.out).RetryAfterMinutes, 60);
  EXPECT_TRUE(Operations().empty());

  Outcome no_address = request(4, "192.0.2.4 5 127.0.0.1");
  EXPECT_EQ(no_address.status, 65);
  EXPECT_EQ(no_address.err, "torvex-onboard demo: SSH_CONNECTION is not set by sshd\n");
}

}  // namespace
}  // namespace torvex::e2e
