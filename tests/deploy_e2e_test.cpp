// Client deployment as a client meets it: the client logs in to a real sshd
// with a reverse forward to its deploy helper and its tunnel session on the
// channel; the forced command starts the built worker as the tunnel entry
// does, inside a private mount namespace with the fixture over /etc/torvex.
// The helper proves the new key by logging in with it to the same sshd,
// whose second authorized keys file is the one the activation renders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "pkg/onboarding/records.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "tests/harness/deploy_helper.hpp"
#include "tests/harness/sshd.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

// Runs a worker deployment end to end and checks the printed result, the service repository's
// head, the operation's state and the actions the deploy helper saw. The fixture prepares the
// keys, the config, an authorized operation, the sshd and the helper, and each test then calls
// Tunnel with a Session document as standard input. The worker's answer comes back as the output
// of that ssh command, while its requests to the helper travel through the reverse forward. State
// and Head, read afterwards, tell a deployment that took effect from one that was refused.
constexpr const char* kWorkerBinary = TORVEX_WORKER_PATH;
constexpr const char* kProofHelper = TORVEX_PROOF_HELPER;
constexpr const char* kOnboardingRequest = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr const char* kDeployOperation = "0b5f2c4e-8d7a-4b1e-9c3f-00000000000a";
constexpr const char* kDeployClient = "7a1c9e2b-3f4d-4c5a-8b6e-0d1f2a3b4c5d";
constexpr const char* kDeployRequest = "d0d0d0d0-0000-4000-8000-000000000001";

std::string ReadAllText(const std::string& path) {
  base::Command cmd;
  cmd.path = "/bin/cat";
  cmd.args = {"--", path};
  return RunCommand(cmd).out;
}

class DeployE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    WorkerE2E::SetUp();
    // A skip raised in the base SetUp does not end this one, so it has to return here before it
    // uses tools and paths that may not be set up.
    if (IsSkipped()) return;
    Tool("ssh-keygen",
         {"-q", "-t", "ed25519", "-N", "", "-C", "worker", "-f", dir_ + "/secrets/worker"});
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "client", "-f", dir_ + "/client"});
    // The allowed range is narrowed to this single port. PutOperation writes the same number into
    // the bundle and Tunnel asks sshd to bind it, so it is picked once, before either runs.
    reverse_port_ = FreePort();
    onboarding_.reverse_port_first = reverse_port_;
    onboarding_.reverse_port_last = reverse_port_;
    WriteConfig(dir_ + "/repos", ",\n\"worker_private_key_file\": \"" + dir_ +
                                     "/secrets/worker\",\n\"worker_public_key_file\": \"" + dir_ +
                                     "/secrets/worker.pub\"");
    // The client session entry's stand-in records the proof.
    const std::string entry = dir_ + "/client-entry";
    // The exec makes the proof helper's exit status the status of the login, which is what the
    // prove callback below tests.
    WriteText(entry, "#!/bin/sh\nexec " + std::string(kProofHelper) + " " + dir_ + "/act \"$@\"\n",
              0755);
    std::string config = ReadAllText(dir_ + "/etc/server.json");
    const std::string installed = "/usr/local/libexec/torvex/torvex-client-entry";
    // The config must contain the installed path: with no match, find returns npos and replace
    // throws std::out_of_range.
    config.replace(config.find(installed), installed.size(), entry);
    WriteText(dir_ + "/etc/server.json", config, 0644);

    onboarding::testing::MakeStoreRoot(dir_);
    PutOperation();

    // The tunnel account's key runs the worker as the tunnel entry does:
    // argv "torvex-worker" "deploy", an empty environment.
    WriteText(dir_ + "/tunnel_keys",
              "command=\"exec /bin/bash -c 'exec -c -a torvex-worker " +
                  std::string(kWorkerBinary) + " deploy'\",no-pty " +
                  ReadAllText(dir_ + "/client.pub"),
              0600);
    // sshd reads its key files at each login, so a key that the activation adds to the second file
    // is accepted without a restart.
    sshd_.Start(dir_, dir_ + "/tunnel_keys " + dir_ + "/act/authorized_keys", NamespaceCommand({}));

    helper_ = std::make_unique<DeployHelper>(ReadAllText(dir_ + "/secrets/worker.pub"));
    // The helper calls this while the worker's own Tunnel login is still open, so a second
    // connection runs beside the first. Exit status 0 is the whole proof; the second argument is
    // not used.
    helper_->SetProve([this](const std::string& key, const std::string&) {
      return Login(key, {}, "torvex-proof/v1").status == 0;
    });
  }

  void TearDown() override {
    // The helper's callback captures this fixture, so the helper goes first, while the directory
    // and the sshd it logs in to still exist.
    helper_.reset();
    WorkerE2E::TearDown();
  }

  // Stores the operation under the request id, valid for ten minutes from now. It must be in place
  // before Tunnel runs.
  void PutOperation() {
    base::Result<std::string> text = base::json::EncodeIndented(
        onboarding::testing::AuthorizedBundle(kOnboardingRequest, kDeployOperation, kDeployClient,
                                              kRealm, static_cast<std::uint16_t>(reverse_port_),
                                              base::Clock::SystemNow(), std::chrono::minutes(10)));
    ASSERT_TRUE(text);
    WriteText(bundle(), *text + "\n", 0600);
  }

  std::string bundle() const {
    return dir_ + "/onboarding/operations/" + kOnboardingRequest + ".json";
  }

  // Re-reads the bundle from disk on each call, so it shows what the worker stored. Decode returns
  // an error value, hence false means success.
  std::string State() const {
    onboarding::Bundle b;
    EXPECT_FALSE(base::json::Decode(ReadAllText(bundle()), b));
    return b.Operation.State;
  }

  // svnlook prints the number with a newline, which stol ignores.
  long Head() const { return std::stol(Tool("svnlook", {"youngest", dir_ + "/svc-repo"})); }

  std::string Session(const std::string& deploy = kDeployRequest) const {
    const std::string reconnect = ReadAllText(dir_ + "/client.pub");
    // Cutting at the last space drops the key's comment and the newline after it: "ssh-ed25519
    // AAAA client\n" becomes "ssh-ed25519 AAAA", which can stand inside a JSON string.
    return "{\"schema\":\"torvex.tunnel-session/v2\",\"deploy_request_id\":\"" + deploy +
           "\",\"helper_host_public_key\":\"" + helper_->host_public_key() +
           "\",\"reconnect_public_key\":\"" + reconnect.substr(0, reconnect.rfind(' ')) + "\"}\n";
  }

  // ssh to the server with `key`; with `forward`, the reverse forward to
  // the deploy helper.
  Outcome Login(const std::string& key, const std::vector<std::string>& forward,
                const std::string& command, const std::string& input = "") {
    base::Command cmd;
    cmd.path = "/usr/bin/ssh";
    // BatchMode turns a would-be prompt into a failure, IdentitiesOnly keeps agent keys from
    // standing in for the given one, and ExitOnForwardFailure ends the login if the reverse port
    // cannot be bound.
    cmd.args = {"-i", key,
                "-p", std::to_string(sshd_.port()),
                "-o", "BatchMode=yes",
                "-o", "IdentitiesOnly=yes",
                "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR",
                "-o", "ExitOnForwardFailure=yes"};
    // Options must come before the destination, because ssh takes what follows it as the remote
    // command.
    cmd.args.insert(cmd.args.end(), forward.begin(), forward.end());
    cmd.args.push_back("root@127.0.0.1");
    cmd.args.push_back(command);
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_};
    cmd.stdin_from = base::Input::Bytes(input);
    return RunCommand(cmd);
  }

  // A connection to the reverse port on the server side comes out at the helper's port. The forced
  // command runs in place of the command named here.
  Outcome Tunnel(const std::string& session) {
    return Login(dir_ + "/client",
                 {"-R", "127.0.0.1:" + std::to_string(reverse_port_) +
                            ":127.0.0.1:" + std::to_string(helper_->port())},
                 "torvex tunnel-v1", session);
  }

  int reverse_port_ = 0;
  SSHD sshd_;
  std::unique_ptr<DeployHelper> helper_;
};

TEST_F(DeployE2E, DeploysOverTheReverseTunnel) {
  const long before = Head();
  Outcome first = Tunnel(Session());
  ASSERT_EQ(first.status, 0) << first.err;
  // The first newline is also the last character, so the result is a single line.
  EXPECT_EQ(first.out.find('\n'), first.out.size() - 1) << first.out;
  base::json::Value record;
  ASSERT_FALSE(base::json::Decode(first.out, record)) << first.out;
  EXPECT_NE(first.out.find("\"schema\":\"torvex.worker-result/v1\",\"status\":\"active\""),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find(helper_->last_public_key()), std::string::npos) << first.out;
  // The closing brace keeps a longer number from matching: with a head of 4 before, "5}" is wanted
  // and "51}" would fail.
  EXPECT_NE(first.out.find("\"service_revision\":" + std::to_string(before + 1) + "}"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(Head(), before + 1);
  EXPECT_EQ(State(), "active");
  EXPECT_EQ(helper_->actions(),
            (std::vector<std::string>{"generate_identity", "prove_service_access"}));
  // The installation key logs in under its own forced command.
  EXPECT_NE(ReadAllText(dir_ + "/act/authorized_keys").find(kDeployClient), std::string::npos);

  // Repeating the same deploy request id returns the stored answer byte for byte and adds no
  // revision.
  Outcome again = Tunnel(Session());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(Head(), before + 1);

  // A new deploy request id finds the operation already used by the first one, so it is refused
  // with nothing on standard output.
  Outcome other = Tunnel(Session("d0d0d0d0-0000-4000-8000-000000000002"));
  EXPECT_EQ(other.status, 69) << other.err;
  EXPECT_EQ(other.out, "");
  EXPECT_NE(other.err.find("torvex-worker: no unique authorized tunnel grant"), std::string::npos)
      << other.err;
}

TEST_F(DeployE2E, HeldWritesRefuseTheDeployment) {
  SetGatePhase("held");
  Outcome run = Tunnel(Session());
  EXPECT_EQ(run.status, 75) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(State(), "tunnel_authorized");
  // The refusal comes before the helper is sent any command, so no new identity is generated, and
  // the operation stays ready for another attempt.
  EXPECT_EQ(helper_->commands(), 0);
}

}  // namespace
}  // namespace torvex::e2e
