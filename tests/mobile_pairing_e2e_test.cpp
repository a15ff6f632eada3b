// A mobile device joins a realm through one real sshd: a desktop client's
// MOBILE_PAIRING through the built repository worker hands out the code;
// the device logs in to the tunnel account with it (PAM module, login
// helper, torvex-entry) and pushes its key on "torvex mobile-onboard-v1";
// with that key as _torvex-client it proves possession and finishes, then
// is served by torvex-mobile-v1, also once the desktop has detached
// itself; CLIENT_DEACTIVATE detaches the device too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/hash.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/records.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "tests/harness/onboard_fixture.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Names the repository in three places that must agree: the realm record, the desktop client's
// view and the directory under repos/ that svnadmin creates. The device is later expected to see
// exactly this id in its listing and to upload into it.
constexpr const char* kRepoID = "a0000000-0000-4000-8000-00000000000a";
// The default operation and request ids of Pair(). Because they are fixed, a second Pair() is a
// repeat of the same ticket and not a new pairing, which is what the test for the unchanged code
// relies on.
constexpr const char* kPairOperation = "77777777-2222-4333-8444-000000000001";
constexpr const char* kPairRequest = "77777777-2222-4333-8444-000000000002";

// Extends the onboarding fixture by what a device needs: the staged programs, the mobile part of
// the config, a realm with one repository, a PAM stack that gives the tunnel account to the
// module, and sshd blocks for both accounts. Desktop requests go straight to the worker on stdin,
// while the device goes through sshd with a key file below dir_.
class MobilePairingE2E : public OnboardE2E {
 protected:
  void SetUp() override {
    // StrictModes refuses an authorized_keys file below the sticky /tmp.
    fixture_parent_ = "/var/lib";
    // The parent directory has to be chosen before this call, because the base fixture is set up
    // in it; an assignment afterwards would come too late.
    OnboardE2E::SetUp();
  }
  // Runs in a fixed order: config, directories, records, the commit of the records, the
  // repository, and then the change of owner, so that the trees handed over already hold what the
  // earlier steps put there.
  void Prepare() override {
    for (const char* program :
         {TORVEX_ENTRY_PATH, TORVEX_SSH_AUTH_PATH, TORVEX_WORKER_PATH, TORVEX_MOBILE_ENTRY_PATH}) {
      StageProgram(program);
    }
    // The text is a piece of JSON that starts with a comma, since it continues an object that
    // already has members.
    Configure(",\n\"mobile\": {\"temp_root\": \"" + dir_ + "/mobile-tmp\"}");
    std::string config = ReadText(Config());
    const std::string anchor = "\"client_entry_path\": ";
    // Puts the new member directly in front of client_entry_path, with its own trailing comma, so
    // the object stays valid JSON. The key must already be in the file: if find() gives npos,
    // insert() throws std::out_of_range.
    config.insert(config.find(anchor),
                  "\"mobile_entry_path\": \"/usr/local/libexec/torvex/torvex-mobile-v1\", ");
    WriteText(Config(), config, 0640);
    for (const char* d : {"var-mobile/ledger", "mobile-tmp"}) {
      fs::create_directories(dir_ + "/" + d);
      // create_directories applies the umask, so the mode is set explicitly. With 0700 only the
      // owner gets in, which is why the change of owner further down is needed before the state
      // account can use these directories.
      ASSERT_EQ(::chmod((dir_ + "/" + d).c_str(), 0700), 0);
    }
    // The desktop client's view lists one repository of the realm.
    repoworker::testing::AuthorityRecords records(wc());
    records.Repository(kRepoID, kRealm, "active");
    records.WriteView(kClient, kRealm, "normal", {repoworker::testing::ViewEntry(kRepoID)}, 2);
    // With --force, svn add walks into the working copy although its root is already versioned and
    // picks up the new record files. The records count only once the commit below has brought them
    // into the repository.
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "seed", wc()});
    // The repository is created empty, at revision 0; the device's upload is the first commit in
    // it and is therefore expected as revision 1.
    Tool("svnadmin", {"create", dir_ + "/repos/" + kRepoID});
    for (const char* owned : {"svc-repo", "var-mobile", "mobile-tmp", "log"}) {
      fs::create_directories(dir_ + "/" + owned);
      ChownTree(dir_ + "/" + owned, account_);
    }
    // Changes the owner of the fixture directory alone, not of what lies in it; the trees that
    // need a new owner were handed over one by one above.
    ASSERT_EQ(::chown(dir_.c_str(), account_.uid, account_.gid), 0);
    const std::string module = TORVEX_PAM_MODULE;
    // Each of the three stacks splits by user. For _torvex-tunnel the first line is ignored and
    // the module decides alone: success ends the stack, anything else fails it at once, so
    // pam_permit is not reached. For another user, such as _torvex-client, the first line does not
    // match and default=1 jumps over one line, the module, to pam_permit. The order of the lines
    // is part of the logic: a line put between them would become the one that is skipped.
    WriteText(dir_ + "/pam.d/sshd",
              "auth [success=ignore ignore=ignore default=1] pam_succeed_if.so quiet user = "
              "_torvex-tunnel\n"
              "auth [success=done default=die] " + module + "\n"
              "auth required pam_permit.so\n"
              "account [success=ignore default=1] pam_succeed_if.so quiet user = _torvex-tunnel\n"
              "account [success=done default=die] " + module + "\n"
              "account required pam_permit.so\n"
              "session [success=ignore default=1] pam_succeed_if.so quiet user = _torvex-tunnel\n"
              "session [success=done default=die] " + module + "\n"
              "session required pam_permit.so\n"
              "password requisite pam_deny.so\n");
  }

  // The two blocks keep the ways in apart. The tunnel account logs in only by
  // keyboard-interactive, which leads to the PAM stack above, and gets the entry whatever command
  // it asks for. The client accounts log in only by key, from the file in act/, and this block
  // sets no ForceCommand for them. A Match block ends where the next one starts, so the order of
  // the lines within each matters.
  std::string MatchBlocks() const override {
    return "Match User _torvex-tunnel\n"
           "  AuthenticationMethods keyboard-interactive\n"
           "  ForceCommand /usr/local/libexec/torvex/torvex-entry\n"
           "  AllowTcpForwarding remote\n  PermitTTY no\n  AllowAgentForwarding no\n"
           "  AllowStreamLocalForwarding no\n  X11Forwarding no\n  PermitTunnel no\n"
           "Match User _torvex-client,_torvex-data\n"
           "  PubkeyAuthentication yes\n  KbdInteractiveAuthentication no\n"
           "  AuthorizedKeysFile " + dir_ + "/act/authorized_keys\n";
  }

  // MOBILE_PAIRING of the desktop client through the built worker, as its
  // session entry forwards it; the stored files go back to the state
  // account.
  Outcome Pair(const std::string& operation = kPairOperation,
               const std::string& request = kPairRequest) {
    return Worker(Ticket("MOBILE_PAIRING", "{}", operation, request), kClient);
  }
  // The built repository worker as the state account, as the client entry
  // runs it for `client`.
  Outcome Worker(const std::string& ticket, const std::string& client) {
    // AsStateAccount gives the front of a command line that changes the account; the worker and
    // its arguments must come after it. The ticket is passed on as the input of the process.
    std::vector<std::string> argv = AsStateAccount("_torvex-client");
    argv.insert(argv.end(), {Program("torvex-worker"), "repository-control", client});
    return RunInNamespace(argv, ticket);
  }
  // Finds a string member by text search, without a JSON parser. In {"token":"ABC"} the key text
  // with its quotes and colon is 9 characters long and starts at 1, so the value starts at 10 and
  // ends before the quote at 13. It needs JSON without a space after the colon, takes the first
  // match at any depth, stops at an escaped quote, and gives an empty string when the member is
  // missing or not a string.
  static std::string Member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const std::size_t start = at + key.size();
    return json.substr(start, json.find('"', start) - start);
  }

  // The device's key: the bare public key and its fingerprint.
  std::pair<std::string, std::string> DeviceKey(const std::string& name) {
    const std::string key = dir_ + "/" + name;
    // The empty passphrase lets ssh use the key without asking, and the empty comment keeps the
    // public key file to its type and data.
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key});
    std::string pub = ReadText(key + ".pub");
    // Cuts at the second space and so keeps the key type and the base64 data. Without a second
    // space find() gives npos and the whole line is kept; the loop below then takes off the line
    // end.
    pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == ' ')) pub.pop_back();
    // ssh-keygen -l prints the bit length, the fingerprint, the comment and the type. The second
    // field is taken: in "256 SHA256:abc ..." it starts at 4, the next space is at 14, and the
    // result is the 10 characters "SHA256:abc".
    const std::string listed = Tool("ssh-keygen", {"-l", "-E", "sha256", "-f", key + ".pub"});
    const std::size_t a = listed.find(' ') + 1;
    return {pub, listed.substr(a, listed.find(' ', a) - a)};
  }

  // The push on the tunnel account, answered with `code`.
  Outcome Push(const std::string& code, const std::string& input) {
    base::Command ssh = Ssh({"-T"}, "torvex mobile-onboard-v1", "_torvex-tunnel");
    // setsid puts ssh into a session without a controlling terminal, so it cannot ask for the code
    // there. With -w it waits for ssh and returns its exit status, so the Outcome is that of the
    // login and not of setsid.
    base::Command cmd;
    cmd.path = "/usr/bin/setsid";
    cmd.args = {"-w", ssh.path};
    cmd.args.insert(cmd.args.end(), ssh.args.begin(), ssh.args.end());
    cmd.env = ssh.env;
    // With the force setting ssh asks the askpass program for every prompt, with or without a
    // display. That program finds the code in its environment, which it inherits through setsid
    // and ssh.
    cmd.env.insert(cmd.env.end(), {std::string("SSH_ASKPASS=") + TORVEX_ASKPASS_PATH,
                                   "SSH_ASKPASS_REQUIRE=force", "TORVEX_ASKPASS_CODE=" + code});
    // Standard input belongs to the remote command and carries the push document, so the code
    // needs the separate way through askpass.
    cmd.stdin_from = base::Input::Bytes(input);
    return RunCommand(cmd);
  }
  // A login with the device key under its forced command.
  Outcome AsDevice(const std::string& command, const std::string& input = "") {
    // The key file is fixed to the name "device", so DeviceKey("device") has to run before the
    // first call.
    return sshd_->Login(dir_ + "/device", "_torvex-client", command, input);
  }

  // The desktop client's own activation, staged and marked active in place
  // so that the view the pairing reads stays as the fixture wrote it.
  void ActivateDesktop() {
    base::Result<serverconfig::Config> config =
        serverconfig::LoadFor(Config(), serverconfig::SecretActivation);
    ASSERT_TRUE(config) << config.error().text();
    base::Result<activation::Manager> m = activation::New(nullptr, config->Activation);
    ASSERT_TRUE(m) << m.error().text();
    // The grant is valid for one hour from now, far longer than the test runs, so the desktop does
    // not lose its access by expiry in the middle of it.
    onboarding::ActivationGrant g = activation::testing::Server::Grant(
        "77777777-2222-4333-8444-000000000007", kClient, kRealm,
        activation::testing::NewKeyAt(dir_ + "/desktop"),
        base::Clock::SystemNow().add(std::chrono::hours(1)));
    // Stage returns an error value that is false when there is none, hence ASSERT_FALSE on
    // success; the atomicWriteJSON call below is checked the same way.
    ASSERT_FALSE(m->Stage(g));
    const std::string path = m->recordPath(g.OperationID);
    base::Result<activation::Record> record = activation::readRecord(path);
    ASSERT_TRUE(record) << record.error().text();
    // The stored record is read back and only its state and activation time are changed, so all
    // other fields stay as Stage wrote them.
    record->state = activation::kStateActive;
    record->activated_at = base::Clock::SystemNow();
    ASSERT_FALSE(activation::atomicWriteJSON(path, *record, 0600));
    // Runs after the record has been written, so that the manager finds the desktop active; the
    // second half of the result is its error, and an empty one is expected.
    EXPECT_EQ(m->CleanupExpired().second, base::Error());
    // The steps above ran in the test's own process and left files in act/ under its account; sshd
    // and the worker need them with the state account as owner.
    ChownTree(dir_ + "/act", account_);
  }

  // One request as a device frames it.
  static std::string MobileFrame(const std::string& request_id, const std::string& op,
                                 const std::string& payload) {
    const std::string header = R"({"schema":"torvex.mobile/v1","request_id":")" + request_id +
                               R"(","operation":")" + op + R"(","payload":)" + payload + "}";
    // The number in the second line counts the JSON header only. A LIST_REPOSITORIES request with
    // a 36 character id and the payload {} has a header of 126 bytes. The bytes of an upload
    // follow directly after the header and are announced by the size member in its payload.
    return "TORVEX-MOBILE/1\n" + std::to_string(header.size()) + "\n" + header;
  }

  // A function that returns a value cannot use ASSERT, so a failed lookup is recorded and an empty
  // Operation is returned; the caller's comparison then goes on without touching a missing value.
  onboarding::Operation PairedOperation(const std::string& operation_id) {
    base::Result<onboarding::Operation> op = Store().GetOperation(operation_id);
    EXPECT_TRUE(op) << op.error().text();
    return op.value_or(onboarding::Operation{});
  }
};

// Every stage builds on the one before: the desktop must be active to pair, the code admits one
// push, the pushed key must prove itself before it can finish, and only then are requests served.
// The detaches come last because they take away the keys that the earlier stages log in with.
TEST_F(MobilePairingE2E, DeviceJoinsIsServedAndIsDetached) {
  ActivateDesktop();
  // A failed ASSERT inside ActivateDesktop only leaves that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  Outcome paired = Pair();
  ASSERT_EQ(paired.status, 0) << paired.err;
  const std::string code = Member(paired.out, "token");
  ASSERT_EQ(code.size(), 25u) << paired.out;
  EXPECT_FALSE(Member(paired.out, "expires_at").empty()) << paired.out;
  // The ticket again: the same code, one bundle.
  Outcome again = Pair();
  EXPECT_EQ(Member(again.out, "token"), code) << again.out;
  ASSERT_EQ(Operations().size(), 1u);

  auto [key, fingerprint] = DeviceKey("device");
  // A second, equally well-formed key, so that the later push with it can fail only because the
  // code has been used.
  auto [other_key, other_print] = DeviceKey("other");
  // The code is given twice, once as the answer to the login prompt and once as the token in this
  // document.
  const auto push = [&](const std::string& k, const std::string& f) {
    return R"({"token":")" + code + R"(","public_key":")" + k + R"(","fingerprint":")" + f + "\"}";
  };
  Outcome staged = Push(code, push(key, fingerprint));
  ASSERT_EQ(staged.status, 0) << staged.err << "\nsshd.log:\n" << ReadText(dir_ + "/sshd.log");
  EXPECT_NE(staged.out.find(R"("status":"staged")"), std::string::npos) << staged.out;
  // Both ids come from the server's answer. The operation id is used to look into the store, the
  // client id to detach the device at the end.
  const std::string operation = Member(staged.out, "operation_id");
  const std::string device = Member(staged.out, "client_id");
  EXPECT_EQ(PairedOperation(operation).State, onboarding::kStateAccessStaged);
  // A second push claims nothing.
  Outcome second = Push(code, push(other_key, other_print));
  EXPECT_NE(second.status, 0);
  EXPECT_EQ(second.out, "");

  // The key can already log in at this point, so the refusal comes from the missing proof and not
  // from sshd, whose failed login would give 255.
  Outcome early = AsDevice("torvex-mobile-finish/v1");
  EXPECT_EQ(early.status, 75) << early.err;
  // The proof is given twice, because a device that lost the first answer has to be able to send
  // it again with the same result.
  for (int round = 0; round < 2; ++round) {
    Outcome proved = AsDevice("torvex-mobile-proof/v1");
    ASSERT_EQ(proved.status, 0) << proved.err;
    EXPECT_NE(proved.out.find(R"("status":"proved")"), std::string::npos) << proved.out;
  }
  Outcome active = AsDevice("torvex-mobile-finish/v1");
  ASSERT_EQ(active.status, 0) << active.err;
  EXPECT_NE(active.out.find(R"("status":"active","operation_id":")" + operation +
                            R"(","client_id":")" + device + R"(","service_revision":)"),
            std::string::npos)
      << active.out;
  // Finishing again must give the same bytes as before, including the service revision, so a
  // repeat is answered without a second activation.
  EXPECT_EQ(AsDevice("torvex-mobile-finish/v1").out, active.out);
  EXPECT_EQ(PairedOperation(operation).State, onboarding::kStateActive);

  // Each call takes its own request id, so the listing after the desktop has left is a new request
  // and not a repeat of the first.
  const auto list = [&](const std::string& request_id) {
    Outcome listed = AsDevice("torvex-mobile-v1", MobileFrame(request_id, "LIST_REPOSITORIES", "{}"));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(std::string(R"("repo_id":")") + kRepoID), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(R"("access":"rw")"), std::string::npos) << listed.out;
  };
  list("44444444-2222-4333-8444-000000000001");
  // No mail belongs to a pairing.
  EXPECT_EQ(MailSend().status, 0);
  // The mail pass has just run, so a mail queued by the pairing would have been delivered by now.
  EXPECT_TRUE(Mails().empty());

  // The desktop that paired it detaches itself; the device keeps its own
  // access: it still lists and uploads.
  EXPECT_NE(sshd_->Login(dir_ + "/desktop", "_torvex-client", "torvex-proof/v1").status, 255);
  Outcome desktop = Worker(Ticket("CLIENT_DEACTIVATE", "{}", "77777777-2222-4333-8444-000000000005",
                                  "77777777-2222-4333-8444-000000000006", kClient),
                           kClient);
  ASSERT_EQ(desktop.status, 0) << desktop.err;
  EXPECT_NE(desktop.out.find("\"service_revision\":"), std::string::npos) << desktop.out;
  // 255 is the status ssh itself gives when it cannot log in; other values come from the remote
  // command. The same login gave something else just before the detach, so the key was accepted
  // then and is refused now.
  EXPECT_EQ(sshd_->Login(dir_ + "/desktop", "_torvex-client", "torvex-proof/v1").status, 255);
  list("44444444-2222-4333-8444-000000000002");
  // Size, hash and the bytes after the frame are all taken from this one string of 23 bytes, so
  // the three cannot disagree.
  const std::string bytes = "after the desktop left\n";
  Outcome uploaded = AsDevice(
      "torvex-mobile-v1",
      MobileFrame("44444444-2222-4333-8444-000000000003", "UPLOAD_OBJECT",
                  std::string(R"({"repo_id":")") + kRepoID +
                      R"(","parent_path":"mobile-uploads","filename":"left.txt","size":)" +
                      std::to_string(bytes.size()) + R"(,"sha256":")" + base::Sha256Hex(bytes) +
                      R"("})") +
          bytes);
  EXPECT_EQ(uploaded.status, 0) << uploaded.err;
  EXPECT_NE(uploaded.out.find(R"("outcome":"COMMITTED","revision":1)"), std::string::npos)
      << uploaded.out;
  // Reads the file from the repository on disk, past the worker and the device entry, so the
  // answer "COMMITTED" is checked against what was really stored.
  EXPECT_EQ(Tool("svnlook", {"cat", dir_ + "/repos/" + kRepoID, "mobile-uploads/left.txt"}), bytes);

  // The device detaches: its key no longer logs in, the ticket again gives
  // the same revision.
  const std::string detach_op = "77777777-2222-4333-8444-000000000003";
  const std::string detach_req = "77777777-2222-4333-8444-000000000004";
  Outcome detached = Worker(Ticket("CLIENT_DEACTIVATE", "{}", detach_op, detach_req, device), device);
  ASSERT_EQ(detached.status, 0) << detached.err;
  const std::size_t rev_at = detached.out.find("\"service_revision\":");
  ASSERT_NE(rev_at, std::string::npos) << detached.out;
  Outcome repeat = Worker(Ticket("CLIENT_DEACTIVATE", "{}", detach_op, detach_req, device), device);
  // Compares only the piece from "service_revision": up to the next closing brace. For
  // {"service_revision":7} that is "service_revision":7, so the rest of the repeated answer may
  // differ.
  EXPECT_NE(repeat.out.find(detached.out.substr(rev_at, detached.out.find('}', rev_at) - rev_at)),
            std::string::npos)
      << repeat.out;
  Outcome refused = AsDevice("torvex-mobile-proof/v1");
  EXPECT_EQ(refused.status, 255) << refused.err;
}

TEST_F(MobilePairingE2E, DemoServerRefusesPairing) {
  // Has to be set before Configure, which writes the config that the worker reads.
  repositories_extra_ = ",\n\"deletion_retention_days\": 0";
  Configure(",\n\"demo\": {\"realm_ttl\": \"1h\"}");
  Outcome o = Pair();
  // The refusal is a regular answer: the worker ends with 0 and says DEMO_POLICY on its output, so
  // the status alone does not tell a refusal from a pairing.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(R"("code":"DEMO_POLICY")"), std::string::npos) << o.out;
  // The refusal must come before anything is stored, or a half-made pairing would stay behind.
  EXPECT_TRUE(Operations().empty());
}

}  // namespace
}  // namespace torvex::e2e
