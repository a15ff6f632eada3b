// Tunnel logins end to end: the tunnel account of a real sshd whose PAM
// service sends only that account through the built PAM module, which runs
// the built login helper as the state account; the forced command is the
// built tunnel entry, which becomes the built worker's deploy mode with a
// deploy helper behind the client's reverse forward. Codes are mailed by
// the built admission and mail programs to aiosmtpd; logins answer through
// SSH_ASKPASS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>

#include "base/ed25519.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "tests/harness/deploy_helper.hpp"
#include "tests/harness/onboard_fixture.hpp"

namespace torvex::e2e {
namespace {

constexpr const char* kTunnelLogin = "_torvex-tunnel";
constexpr const char* kDeployID = "d0d0d0d0-0000-4000-8000-000000000001";

struct ReconnectKey {
  std::string seed_path;
  std::string public_key;  // bare authorized-keys text
};

class TunnelLoginE2E : public OnboardE2E {
 protected:
  void SetUp() override {
    reverse_port_ = FreePort();
    onboarding_.reverse_port_first = reverse_port_;
    onboarding_.reverse_port_last = reverse_port_;
    onboarding_.otp_attempts = 2;
    OnboardE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    helper_ = std::make_unique<DeployHelper>(ReadText(dir_ + "/secrets/worker.pub"));
    // The proof the new key would give by logging in under its forced
    // command, recorded by the same stand-in as the state account.
    helper_->SetProve([this](const std::string&, const std::string&) {
      const onboarding::Bundle b = Bundle(RequestID(1));
      return AsState({proof_helper_, dir_ + "/act", b.Operation.OperationID, b.Operation.ClientID},
                     "")
                 .status == 0;
    });
    key_ = MakeKey("reconnect");
  }

  void TearDown() override {
    helper_.reset();
    OnboardE2E::TearDown();
  }

  void Prepare() override {
    for (const char* program : {TORVEX_ENTRY_PATH, TORVEX_SSH_AUTH_PATH, TORVEX_WORKER_PATH}) {
      StageProgram(program);
    }
    proof_helper_ = StageProgram(TORVEX_PROOF_HELPER, "bin");
    Configure(",\n\"worker_private_key_file\": \"" + dir_ + "/secrets/worker\"");
    // The deployment publishes into the service repository and beside it.
    ChownTree(dir_ + "/svc-repo", account_);
    ASSERT_EQ(::chown(dir_.c_str(), account_.uid, account_.gid), 0);
    // Only the tunnel account goes through the module; credentials are set
    // (a step without a decision) by whichever stack line comes first.
    const std::string module = TORVEX_PAM_MODULE;
    WriteText(
        dir_ + "/pam.d/sshd",
        "auth [success=ignore ignore=ignore default=1] pam_succeed_if.so quiet user = "
        "_torvex-tunnel\n"
        "auth [success=done default=die] " +
            module +
            "\n"
            "auth [success=done ignore=ignore default=die] pam_succeed_if.so user = "
            "_torvex-onboard\n"
            "auth required pam_permit.so\n"
            "account [success=ignore default=1] pam_succeed_if.so quiet user = _torvex-tunnel\n"
            "account [success=done default=die] " +
            module +
            "\n"
            "account required pam_permit.so\n"
            "session [success=ignore default=1] pam_succeed_if.so quiet user = _torvex-tunnel\n"
            "session [success=done default=die] " +
            module +
            "\n"
            "session required pam_permit.so\n"
            "password requisite pam_deny.so\n");
  }

  std::string MatchBlocks() const override {
    return "Match User _torvex-tunnel\n"
           "  AuthenticationMethods keyboard-interactive\n"
           "  ForceCommand /usr/local/libexec/torvex/torvex-entry\n"
           "  AllowTcpForwarding remote\n  PermitTTY no\n  AllowAgentForwarding no\n"
           "  AllowStreamLocalForwarding no\n  X11Forwarding no\n  PermitTunnel no\n";
  }

  ReconnectKey MakeKey(const std::string& name) {
    base::Result<base::Ed25519PrivateKey> key = base::GenerateEd25519();
    EXPECT_TRUE(key);
    ReconnectKey out;
    out.seed_path = dir_ + "/" + name + ".seed";
    WriteText(out.seed_path, std::string(key->seed().begin(), key->seed().end()), 0600);
    out.public_key = sshkey::FormatAuthorizedKey(sshkey::Ed25519AuthorizedKey(key->public_key()));
    return out;
  }

  // An invitation admitted through torvex-onboard; returns the mailed code.
  std::string Admit() {
    File(kAnn);
    EXPECT_EQ(MailSend().status, 0);
    std::vector<testing::ReceivedMessage> mails = Mails();
    EXPECT_EQ(mails.size(), 1u);
    if (mails.empty()) return "";
    const onboarding::Invitation inv = InvitationIn(mails[0].content);
    Outcome took = Take(V2(inv.Token, RequestID(1)));
    EXPECT_EQ(took.status, 0) << took.err;
    EXPECT_EQ(MailSend().status, 0);
    mails = Mails();
    EXPECT_EQ(mails.size(), 2u);
    return mails.size() == 2 ? CodeIn(mails[1].content) : "";
  }

  std::string Session() const {
    return "{\"schema\":\"torvex.tunnel-session/v2\",\"deploy_request_id\":\"" +
           std::string(kDeployID) + "\",\"helper_host_public_key\":\"" +
           helper_->host_public_key() + "\",\"reconnect_public_key\":\"" + key_.public_key +
           "\"}\n";
  }

  // A login to the tunnel account answered by the askpass with `answer_env`,
  // with a reverse forward of the assigned port to `target` (the deploy
  // helper when 0).
  Outcome Tunnel(const std::vector<std::string>& answer_env, const std::string& command,
                 const std::string& input, int target = 0,
                 const std::vector<std::string>& options = {"-T"}) {
    std::vector<std::string> opts = options;
    opts.insert(opts.end(), {"-R", "127.0.0.1:" + std::to_string(reverse_port_) + ":127.0.0.1:" +
                                       std::to_string(target != 0 ? target : helper_->port())});
    base::Command ssh = Ssh(opts, command, kTunnelLogin);
    base::Command cmd;
    cmd.path = "/usr/bin/setsid";
    cmd.args = {"-w", ssh.path};
    cmd.args.insert(cmd.args.end(), ssh.args.begin(), ssh.args.end());
    cmd.env = ssh.env;
    cmd.env.insert(cmd.env.end(),
                   {std::string("SSH_ASKPASS=") + TORVEX_ASKPASS_PATH, "SSH_ASKPASS_REQUIRE=force",
                    "TORVEX_ASKPASS_LOG=" + dir_ + "/prompt"});
    cmd.env.insert(cmd.env.end(), answer_env.begin(), answer_env.end());
    cmd.stdin_from = base::Input::Bytes(input);
    Outcome r = RunCommand(cmd);
    constexpr std::string_view kNoHome = "Could not chdir to home directory ";
    if (r.err.starts_with(kNoHome)) r.err.erase(0, r.err.find('\n') + 1);
    return r;
  }
  Outcome WithCode(const std::string& code, const std::string& command = "torvex tunnel-v1",
                   int target = 0, const std::vector<std::string>& options = {"-T"}) {
    return Tunnel({"TORVEX_ASKPASS_CODE=" + code}, command, Session(), target, options);
  }
  Outcome Reconnect(const ReconnectKey& key, int target = 0) {
    return Tunnel(
        {"TORVEX_ASKPASS_SEED=" + key.seed_path, std::string("TORVEX_ASKPASS_DEPLOY=") + kDeployID},
        "torvex tunnel-v1", Session(), target);
  }

  onboarding::Operation Op() { return Bundle(RequestID(1)).Operation; }
  // The audit events of the operation by the login helper.
  std::vector<std::string> LoginEvents() {
    std::vector<std::string> out;
    for (const onboarding::AuditEvent& e : Bundle(RequestID(1)).Audit) {
      if (e.Actor == "torvex-ssh-auth") out.push_back(e.Event);
    }
    return out;
  }
  static bool Refused(const Outcome& r) {
    return r.status == 255 && r.err.find("Permission denied") != std::string::npos;
  }

  int reverse_port_ = 0;
  std::unique_ptr<DeployHelper> helper_;
  ReconnectKey key_;
  std::string proof_helper_;
};

// A deployment held back by the write gate ends before its claim; the
// client logs in again with the same code and is deployed.
TEST_F(TunnelLoginE2E, CodeLoginDeploysTheClient) {
  const std::string code = Admit();
  ASSERT_FALSE(code.empty());
  SetGatePhase("held");
  ChownTree(dir_ + "/act", account_);
  Outcome held = WithCode(code);
  EXPECT_EQ(held.status, 75) << held.err << "\nsshd.log:\n" << ReadText(dir_ + "/sshd.log");
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(Op().State, onboarding::kStateTunnelAuthorized);
  EXPECT_TRUE(std::regex_match(
      ReadText(dir_ + "/prompt"),
      std::regex(R"((\([^)]*\) )?Torvex authentication nonce: [A-Za-z0-9_-]{43}:\n?)")))
      << base::quote(ReadText(dir_ + "/prompt"));

  SetGatePhase("open");
  ChownTree(dir_ + "/act", account_);
  Outcome deployed = WithCode(code);
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  EXPECT_NE(deployed.out.find("\"schema\":\"torvex.worker-result/v1\",\"status\":\"active\""),
            std::string::npos)
      << deployed.out;
  const onboarding::Operation op = Op();
  EXPECT_EQ(op.State, onboarding::kStateActive);
  EXPECT_EQ(op.AttemptsLeft, 0);
  EXPECT_EQ(LoginEvents(),
            (std::vector<std::string>{"realm_created", "tunnel_authorized", "tunnel_authorized"}));

  // Past the claim the code is spent; an active operation takes no
  // reconnect answer either.
  EXPECT_TRUE(Refused(WithCode(code)));
  EXPECT_TRUE(Refused(Reconnect(key_)));
  EXPECT_EQ(Op().State, onboarding::kStateActive);
}

TEST_F(TunnelLoginE2E, WrongCodesCostAttemptsUntilTheCodeIsGone) {
  const std::string code = Admit();
  ASSERT_FALSE(code.empty());
  // The same locator, so that it finds the operation.
  const std::string wrong = code.substr(0, 9) + (code[9] == 'A' ? "B" : "A") + code.substr(10);
  EXPECT_TRUE(Refused(WithCode(wrong)));
  EXPECT_EQ(Op().State, onboarding::kStateAwaitingTunnel);
  EXPECT_EQ(Op().AttemptsLeft, 1);
  EXPECT_TRUE(Refused(WithCode(wrong)));
  EXPECT_EQ(Op().State, onboarding::kStateOTPExhausted);
  EXPECT_TRUE(Refused(WithCode(code)));
  EXPECT_EQ(LoginEvents(), (std::vector<std::string>{"otp_rejected", "otp_exhausted"}));
  EXPECT_EQ(helper_->commands(), 0);
}

TEST_F(TunnelLoginE2E, ExpiredOperationEndsAtItsCode) {
  const std::string code = Admit();
  ASSERT_FALSE(code.empty());
  onboarding::Bundle b = Bundle(RequestID(1));
  b.Operation.ExpiresAt = base::Clock::SystemNow().add(-std::chrono::seconds(1));
  base::Result<std::string> text = base::json::EncodeIndented(b);
  ASSERT_TRUE(text);
  WriteText(dir_ + "/onboarding/operations/" + RequestID(1) + ".json", *text + "\n", 0600);
  GiveBack();
  EXPECT_TRUE(Refused(WithCode(code)));
  EXPECT_EQ(Op().State, onboarding::kStateExpired);
  EXPECT_EQ(LoginEvents(), std::vector<std::string>{"otp_expired"});
}

// The deployment claimed the tunnel but never reached the helper; the
// client comes back with its reconnect key.
TEST_F(TunnelLoginE2E, ReconnectAnswerResumesAnInterruptedDeployment) {
  const std::string code = Admit();
  ASSERT_FALSE(code.empty());
  Outcome down = WithCode(code, "torvex tunnel-v1", FreePort());
  EXPECT_NE(down.status, 0);
  ASSERT_EQ(Op().State, onboarding::kStateHelperAnnounced) << down.err;
  const std::int64_t attempts = Op().AttemptsLeft;

  EXPECT_TRUE(Refused(Reconnect(MakeKey("other"))));
  EXPECT_TRUE(Refused(WithCode(code)));  // spent at the claim
  EXPECT_EQ(Op().AttemptsLeft, attempts);
  Outcome resumed = Reconnect(key_);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("\"status\":\"active\""), std::string::npos) << resumed.out;
  EXPECT_EQ(Op().State, onboarding::kStateActive);
  EXPECT_EQ(LoginEvents(), (std::vector<std::string>{"realm_created", "tunnel_authorized",
                                                     "tunnel_reconnect_authorized"}));
}

TEST_F(TunnelLoginE2E, EntryTakesOnlyItsCommandWords) {
  const std::string code = Admit();
  ASSERT_FALSE(code.empty());
  for (const std::string command : {"torvex tunnel-v1 ", "sh", ""}) {
    SCOPED_TRACE(command);
    Outcome r = WithCode(code, command);
    EXPECT_EQ(r.status, 69);
    EXPECT_EQ(r.err, "torvex-entry: rejected command\n");
  }
  // A stand-in worker records how the entry started it.
  const std::string record = dir_ + "/worker-ran";
  WriteText(record, "", 0666);
  fs::remove(dir_ + "/libexec/torvex-worker");
  WriteText(dir_ + "/libexec/torvex-worker",
            "#!/bin/sh\necho \"$0|$*\" > " + record + "\n/usr/bin/env >> " + record + "\n", 0755);
  Outcome r = WithCode(code);
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing of the connection's environment: only what /bin/sh sets itself.
  const std::string got = ReadText(record);
  EXPECT_TRUE(got.starts_with("/usr/local/libexec/torvex/torvex-worker|deploy\n")) << got;
  std::istringstream env(got.substr(got.find('\n') + 1));
  for (std::string line; std::getline(env, line);) EXPECT_TRUE(line.starts_with("PWD=")) << line;
  // No terminal is given.
  Outcome tty = WithCode(code, "torvex tunnel-v1", 0, {"-tt"});
  EXPECT_NE(tty.err.find("PTY allocation request failed"), std::string::npos) << tty.err;
  EXPECT_EQ(Op().State, onboarding::kStateTunnelAuthorized);
}

}  // namespace
}  // namespace torvex::e2e
