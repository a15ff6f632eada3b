// The activation manager against the programs that enforce its files: a real
// sshd whose AuthorizedKeysFile is the rendered authorized_keys, with a
// stand-in for the client session entry as the forced command, and
// svnserve through an svn tunnel applying the rendered service authz file
// to a real service repository.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "tests/harness/sshd.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

using activation::testing::Id;
using activation::testing::ReadFile;
using activation::testing::WriteFile;

// Takes grants through staging, proof login, publication and revocation, and after the steps asks
// a real sshd and a real svnserve what they now allow. The manager, sshd and svnserve meet in
// files below the server's directory: the authorized_keys file decides who can log in, the authz
// file which paths a client can read. Login goes through ssh to the forced command, which records
// the proof; Read goes through an svn tunnel that names the client. The tests stage a grant before
// its login and log in before publishing it.
constexpr const char* kProofHelper = TORVEX_PROOF_HELPER;

class ActivationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so for another user no repository is seeded, no sshd is
    // started and the test body does not run.
    if (::geteuid() != 0) GTEST_SKIP() << "sshd logins as root";
    const std::string d = server.dir();
    // The forced command: note the login, then record the proof.
    entry_ = d + "/client-entry";
    // Each login appends its arguments, a bar and the command the client asked for, then exec
    // hands over to the helper, so the helper's exit status and output become those of the login.
    WriteFile(entry_,
              "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$SSH_ORIGINAL_COMMAND\" >> " + d +
                  "/logins\nexec " + kProofHelper + " " + server.root() + " \"$@\"\n",
              0755);
    // Set before a test builds its manager, because the entry path has to be known when the keys
    // file is rendered.
    server.config.ClientEntryPath = entry_;

    // Committed before any client exists: what the authz file guards.
    WriteFile(server.wc() + "/proof", "proof\n");
    // Lies in realm 1, the default realm of Grant; realm 2 gets no alerts file here.
    WriteFile(server.wc() + "/alerts/" + Id(1, 'r') + "/snapshot.json", "{}\n");
    Tool("svn", {"add", "-q", server.wc() + "/proof", server.wc() + "/alerts"});
    Tool("svn", {"commit", "-q", "-m", "torvex: seed", server.wc()});
    // auth-access is the ceiling for a named user, and the authz file narrows it path by path;
    // anonymous reading is off so that a client must be named.
    WriteFile(server.repo() + "/conf/svnserve.conf",
              "[general]\nanon-access = none\nauth-access = read\nauthz-db = " +
                  server.config.AuthzFile + "\n");
    // svn appends the host and a server command to the tunnel's arguments; the script takes the
    // client from the first one and ignores the rest. The root is the server's directory, so the
    // URL path starts with service-repo.
    WriteFile(d + "/tunnel", "#!/bin/sh\nclient=$1\nexec /usr/bin/svnserve -t --tunnel-user=$client -r " + d + "\n", 0755);
    StartSSHD();
  }

  // One start is enough for a test: sshd reads the keys file at each login, so staging and
  // revoking take effect without a restart.
  void StartSSHD() { sshd_.Start(server.dir(), server.config.AuthorizedKeysFile); }

  Outcome Login(const activation::testing::Key& key, const std::string& command) {
    base::Command cmd;
    cmd.path = "/usr/bin/ssh";
    // IdentitiesOnly keeps ssh from offering keys of an agent, and BatchMode makes a refusal end
    // the command instead of prompting. ssh itself exits with 255 when the login fails; otherwise
    // the status is that of the forced command.
    cmd.args = {"-i", key.private_path, "-p", std::to_string(sshd_.port()), "-o", "BatchMode=yes",
                "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "root@127.0.0.1", command};
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + server.dir()};
    return RunCommand(cmd);
  }

  // svn cat through the tunnel as `client`; the exit status.
  int Read(const std::string& client, const std::string& path) {
    base::Command cmd;
    cmd.path = "/usr/bin/svn";
    // The tunnel scheme is defined on the command line with the client's id as the script's first
    // argument, so each call can speak for another client.
    cmd.args = {"cat", "--non-interactive", "--config-dir", server.dir() + "/svn-config",
                "--config-option", "config:tunnels:tvx=" + server.dir() + "/tunnel " + client,
                "svn+tvx://localhost/service-repo/" + path};
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + server.dir()};
    return RunCommand(cmd).status;
  }

  // `n` gives the operation and the client their ids, so grants with different `n` are different
  // clients; those that keep the default realm share its alerts.
  onboarding::ActivationGrant Grant(int n, const activation::testing::Key& key, int realm = 1) {
    return activation::testing::Server::Grant(Id(n, 'o'), Id(n), Id(realm, 'r'), key,
                                              base::Clock::SystemNow().add(std::chrono::hours(1)));
  }

  // Declared before `sshd_` and therefore destroyed after it: the daemon works from files in this
  // server's directory.
  activation::testing::Server server{true};
  std::string entry_;
  SSHD sshd_;
  base::Context ctx = base::Background();
};

TEST_F(ActivationE2E, StageProveLogInPublishAndRevoke) {
  activation::Manager m = server.NewManager(nullptr, true);
  activation::testing::Key key = server.NewKey("one");
  activation::testing::Key staged_key = server.NewKey("two");
  onboarding::ActivationGrant g = Grant(1, key);
  onboarding::ActivationGrant staged = Grant(2, staged_key);

  EXPECT_EQ(Login(key, "torvex-proof/v1").status, 255);  // not staged: refused

  ASSERT_FALSE(m.Stage(g));
  ASSERT_FALSE(m.Stage(staged));
  // HasProof answers with an error, not a yes or no: ErrNotExist means no proof yet, and the
  // EXPECT_FALSE after the login means the proof is there.
  EXPECT_TRUE(m.HasProof(g).is(base::ErrNotExist));
  Outcome login = Login(key, "torvex-proof/v1");
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "proof recorded\n");
  // The whole file is compared, so this also shows that the login refused before staging never
  // reached the forced command.
  EXPECT_EQ(ReadFile(server.dir() + "/logins"), g.OperationID + " " + g.ClientID + "|torvex-proof/v1\n");
  EXPECT_FALSE(m.HasProof(g));

  base::Result<std::int64_t> rev = m.Publish(ctx, g);
  ASSERT_TRUE(rev) << rev.error().text();
  // The returned revision is the head of the service repository, so nothing was committed after
  // it.
  EXPECT_EQ(*rev, server.Head());

  const std::string own_view = "clients/" + g.ClientID + "/view.json";
  const std::string alerts = "alerts/" + g.RealmID + "/snapshot.json";
  EXPECT_EQ(Read(g.ClientID, own_view), 0);
  EXPECT_EQ(Read(g.ClientID, "proof"), 0);
  EXPECT_EQ(Read(g.ClientID, alerts), 0);
  // A staged client reads only /proof: not the active client's view.
  EXPECT_EQ(Read(staged.ClientID, "proof"), 0);
  EXPECT_NE(Read(staged.ClientID, own_view), 0);
  EXPECT_NE(Read(staged.ClientID, alerts), 0);
  // Another active client, of another realm, and the first one read only
  // their own views and alerts.
  activation::testing::Key other_key = server.NewKey("three");
  onboarding::ActivationGrant other = Grant(3, other_key, 2);
  ASSERT_FALSE(m.Stage(other));
  ASSERT_EQ(Login(other_key, "torvex-proof/v1").status, 0);
  ASSERT_TRUE(m.Publish(ctx, other));
  const std::string other_view = "clients/" + other.ClientID + "/view.json";
  EXPECT_EQ(Read(other.ClientID, other_view), 0);
  EXPECT_NE(Read(g.ClientID, other_view), 0);
  EXPECT_NE(Read(other.ClientID, own_view), 0);
  EXPECT_NE(Read(other.ClientID, alerts), 0);
  // The staged client logs in with its own key as itself.
  EXPECT_EQ(Login(staged_key, "torvex-proof/v1").status, 0);

  ASSERT_TRUE(m.Revoke(ctx, g.ClientID, "lost laptop"));
  EXPECT_EQ(Login(key, "torvex-proof/v1").status, 255);
  EXPECT_NE(Read(g.ClientID, "proof"), 0);
  EXPECT_NE(Read(g.ClientID, own_view), 0);
  // Revoking one client renders the files again; the staged client must keep its access through
  // that.
  EXPECT_EQ(Read(staged.ClientID, "proof"), 0);
}

TEST_F(ActivationE2E, DamagedRecordOfAnotherClientDoesNotKeepAKey) {
  activation::Manager m = server.NewManager(nullptr, true);
  activation::testing::Key key = server.NewKey("one");
  onboarding::ActivationGrant g = Grant(1, key);
  ASSERT_FALSE(m.Stage(g));
  ASSERT_EQ(Login(key, "torvex-proof/v1").status, 0);
  ASSERT_TRUE(m.Publish(ctx, g));
  // Broken JSON under the operation id of a client that was never staged; the revocation below has
  // to remove the key in spite of it.
  WriteFile(server.root() + "/records/" + Id(2, 'o') + ".json", "{\"schema\": garbage");

  base::Result<std::int64_t> rev = m.Revoke(ctx, g.ClientID, "compromised");
  ASSERT_TRUE(rev) << rev.error().text();
  EXPECT_EQ(Login(key, "torvex-proof/v1").status, 255);
}

TEST_F(ActivationE2E, KeyOfAnotherClientIsRefusedAtStaging) {
  activation::Manager m = server.NewManager(nullptr, true);
  activation::testing::Key key = server.NewKey("one");
  onboarding::ActivationGrant first = Grant(1, key);
  ASSERT_FALSE(m.Stage(first));
  onboarding::ActivationGrant second = Grant(2, key, 2);
  base::Error err = m.Stage(second);
  EXPECT_EQ(err.text(), "activation key is already held by another client");
  // The refusal must come before the keys file is rendered with the second client, or one key
  // would stand for two clients.
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile).find(second.ClientID), std::string::npos);

  Outcome login = Login(key, "torvex-proof/v1");
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(ReadFile(server.dir() + "/logins"),
            first.OperationID + " " + first.ClientID + "|torvex-proof/v1\n");
}

}  // namespace
}  // namespace torvex::e2e
