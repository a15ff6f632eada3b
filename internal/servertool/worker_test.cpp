/*
 * Runs the deploy mode end to end against a server built in a temporary directory, with real
 * ssh-keygen and Subversion tools and a scripted deploy helper on the reverse port. DeployServer
 * writes the configuration and one authorized operation, and its Deploy method feeds a session
 * through a pipe and collects status and streams. The tests then reopen the store from disk and
 * check the recorded state, which shows how far a run got. They cover a full run, a stop at each
 * checkpoint, bad helper answers, expiry, and refusals before the claim.
 */
#include "internal/servertool/worker.hpp"
#include "internal/servertool/server_file_testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/deploy/protocol.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/records.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/serverconfig/testing.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/fingerprint.hpp"
#include "tests/harness/deploy_helper.hpp"

namespace torvex::servertool {
namespace {

using e2e::DeployHelper;
using e2e::HelperReply;
using serverconfig::testing::ReadFile;
using serverconfig::testing::RunTool;
using serverconfig::testing::WriteFile;

// Names the bundle file under operations; the session carries kDeploy instead, which the worker
// passes on as the request ID.
constexpr const char* kRequest = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr const char* kOperation = "0b5f2c4e-8d7a-4b1e-9c3f-00000000000a";
constexpr const char* kClient = "7a1c9e2b-3f4d-4c5a-8b6e-0d1f2a3b4c5d";
constexpr const char* kRealm = "5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6b";
constexpr const char* kDeploy = "d0d0d0d0-0000-4000-8000-000000000001";

// Must list the names in the order the worker reports them: the index also selects the row in
// kAskedAfter.
const std::vector<std::string> kSteps = {
    "helper_announced",  "identity_returned", "identity_generated",
    "activation_staged", "access_staged",     "possession_receipt",
    "possession_proved", "service_published", "operation_active"};

// Makes a well-formed key from one repeated byte, without a comment; it stands in the session as
// the reconnect key and is not used to log in.
std::string BareKey(std::uint8_t fill) {
  base::Ed25519PublicKey k;
  k.bytes.fill(fill);
  return "ssh-ed25519 " + base::Base64Encode(sshkey::Ed25519KeyBlob(k));
}

struct Outcome {
  // A value no run returns, so an Outcome that was not filled in cannot pass for success.
  int status = -1;
  std::string out;
  std::string err;
};

// A server in a temp dir: onboarding store with one authorized tunnel, a
// real service repository, worker keys from ssh-keygen, and the client's
// deploy helper on the one reverse port.
class DeployServer {
 public:
  // The setup sits in Init because the fatal ASSERT macros return from the function they are in,
  // which a constructor does not allow.
  DeployServer() { Init(); }
  virtual ~DeployServer() = default;

  void Init() {
    // The mode is set separately, since create_directories leaves it to the umask.
    for (const char* d : {"secrets", "keys", "act"}) {
      std::filesystem::create_directories(dir_ / d);
      ::chmod((dir_ / d).c_str(), 0700);
    }
    root_ = onboarding::testing::MakeStoreRoot(dir_.path());
    WriteFile(dir_ / "secrets/otp-pepper", base::Base64Encode(std::string(32, 'p')) + "\n");
    // An empty passphrase keeps ssh-keygen from asking; it writes the private key and, beside it,
    // the .pub file that the helper and the configuration use.
    ASSERT_EQ(RunTool("ssh-keygen",
                      {"-q", "-t", "ed25519", "-N", "", "-C", "worker", "-f", dir_ / "keys/worker"})
                  .exit_code,
              0);
    ASSERT_EQ(RunTool("svnadmin", {"create", dir_ / "svc-repo"}).exit_code, 0);
    // The activation works through this checkout, so the repository has to exist before it.
    ASSERT_EQ(RunTool("svn", {"checkout", "-q", "file://" + dir_ / "svc-repo", dir_ / "svc-wc"})
                  .exit_code,
              0);
    // Takes the worker's public key, so the key pair must have been made by now.
    helper_ = std::make_unique<DeployHelper>(ReadFile(dir_ / "keys/worker.pub"));
    helper_->SetProve([this](const std::string&, const std::string& request) {
      // What the client session entry does when the new key logs in.
      deploy::HelperRequest r;
      // Decode returns an error that is true on failure, so an unreadable request counts as a
      // failed proof.
      if (base::json::Decode(base::TrimSpace(request), r)) return false;
      // RecordProof also returns an error; negated, it reports success once the receipt is
      // written.
      return !manager().RecordProof(r.OperationID, r.ClientID);
    });
    // The port is known only once the helper exists, and both the configuration and the operation
    // contain it, so they are written after this line.
    port_ = helper_->port();
    WriteConfig();
    PutOperation(onboarding::kStateTunnelAuthorized, std::chrono::minutes(10));
  }

  // Returns a fresh valid configuration on each call; a test changes one field and hands the
  // result to WriteConfig.
  serverconfig::File Config() const {
    serverconfig::File f;
    f.Schema = "torvex.server-toolchain/v2";
    f.DisplayName = "Torvex Files";
    f.Root = root_;
    f.OTPPepperFile = dir_ / "secrets/otp-pepper";
    f.OperationTTL = "15m";
    f.OTPAttempts = 5;
    // Both ends carry the helper's port, because the worker refuses a range of more than one.
    f.ReversePortFirst = static_cast<std::uint16_t>(port_);
    f.ReversePortLast = static_cast<std::uint16_t>(port_);
    f.WorkerPrivateKeyFile = dir_ / "keys/worker";
    f.WorkerPublicKeyFile = dir_ / "keys/worker.pub";
    serverconfig::ActivationFile& a = f.Activation;
    a.Root = dir_ / "act";
    a.AuthorizedKeysFile = dir_ / "act/authorized_keys";
    a.AuthzFile = dir_ / "act/service-authz";
    a.ServiceWorkingCopy = dir_ / "svc-wc";
    a.ServiceRepository = dir_ / "svc-repo";
    a.RepositoryName = "service";
    a.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
    a.SVNBinary = "/usr/bin/svn";
    a.SVNServeBinary = "/usr/bin/svnserve";
    serverconfig::RepositoryFile& r = f.Repositories;
    r.Root = dir_ / "repos";
    r.ResultsRoot = dir_ / "results";
    r.DataAuthzFile = dir_ / "repos-authz";
    r.SVNAdminBinary = "/usr/bin/svnadmin";
    r.URLPrefix = "svn+ssh://_torvex-data@files.example.org/repos/";
    testing::SetFixtureInvitationAndRelay(f);
    return f;
  }

  void WriteConfig(const serverconfig::File& f) {
    base::Result<std::string> text = base::json::EncodeIndented(f);
    ASSERT_TRUE(text) << text.error().text();
    WriteFile(config_path(), *text + "\n", 0644);
  }
  void WriteConfig() { WriteConfig(Config()); }
  std::string config_path() const { return dir_ / "server.json"; }
  std::string bundle_path() const { return root_ + "/operations/" + kRequest + ".json"; }

  // Overwrites the one operation with the given state and `left` as its remaining life, so a test
  // can start over or bring the expiry near.
  void PutOperation(std::string_view state, base::Duration left) {
    onboarding::Bundle b = onboarding::testing::AuthorizedBundle(
        kRequest, kOperation, kClient, kRealm, static_cast<std::uint16_t>(port_),
        base::Clock::SystemNow(), left);
    b.Operation.OTPLocator = "LOCATOR1";
    b.Operation.State = state;
    base::Result<std::string> text = base::json::EncodeIndented(b);
    ASSERT_TRUE(text);
    WriteFile(bundle_path(), *text + "\n", 0600);
  }

  // Used by Stored alone, which only reads; attempts and ports differ from Config, so nothing
  // should be written through a store opened with these.
  static onboarding::Options Options() {
    onboarding::Options o;
    o.OperationTTL = std::chrono::minutes(15);
    o.OTPAttempts = 1;
    o.ReversePortFirst = 1;
    o.ReversePortLast = 1;
    return o;
  }

  // Opens the store anew on each call, so a test sees what reached the disk and not what a run
  // held in memory.
  onboarding::Operation Stored() const {
    base::Result<onboarding::Files> f = onboarding::OpenPrepared(
        root_, {.Areas = onboarding::AreaOperations, .NeedOTP = false}, Options());
    EXPECT_TRUE(f);
    base::Result<onboarding::Operation> op = f->GetOperation(kOperation);
    EXPECT_TRUE(op) << op.error().text();
    return op.value_or(onboarding::Operation{});
  }

  // Loads the configuration file as it is now, so a file that a test has rewritten takes effect
  // here too.
  activation::Manager manager() const {
    base::Result<serverconfig::Config> cfg =
        serverconfig::LoadFor(config_path(), serverconfig::SecretActivation);
    EXPECT_TRUE(cfg) << cfg.error().text();
    base::Result<activation::Manager> m = activation::New(nullptr, cfg->Activation);
    EXPECT_TRUE(m) << m.error().text();
    return *std::move(m);
  }

  // A key made by ssh-keygen as a helper makes one, and its fingerprint.
  std::pair<std::string, std::string> InstallationKey() const {
    // The path is fixed, so call this once per server: ssh-keygen asks before it overwrites an
    // existing key.
    const std::string path = dir_ / "keys/install";
    EXPECT_EQ(RunTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "laptop", "-f", path})
                  .exit_code,
              0);
    const std::string key(base::TrimSpace(ReadFile(path + ".pub")));
    base::Result<sshkey::ParsedAuthorizedKey> parsed = sshkey::ParseAuthorizedKey(key);
    EXPECT_TRUE(parsed);
    return {key, parsed ? sshkey::FingerprintSHA256(parsed->key.key_blob) : ""};
  }

  // The youngest revision number; comparing it before and after a run counts the commits made.
  long Head() const { return std::stol(RunTool("svnlook", {"youngest", dir_ / "svc-repo"}).out); }

  // Another `deploy` value poses as a different deployment request for the same operation.
  std::string SessionJSON(const std::string& deploy = kDeploy) const {
    return "{\"schema\":\"torvex.tunnel-session/v2\",\"deploy_request_id\":\"" + deploy +
           "\",\"helper_host_public_key\":\"" + helper_->host_public_key() +
           "\",\"reconnect_public_key\":\"" + BareKey(5) + "\"}\n";
  }

  // One run with `input` on standard input; the input stays open when
  // `keep_open`.
  Outcome Deploy(const std::string& input, const DeployCheckpoint& checkpoint = {},
                 std::vector<std::string> args = {"deploy"}, bool keep_open = false,
                 base::Duration session_timeout = kSessionReadTimeout) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::Fd read_end(fds[0]);
    base::Fd write_end(fds[1]);
    // Written in full before anything reads, so the input must fit in the pipe's buffer or this
    // call would block.
    EXPECT_FALSE(base::WriteAll(write_end.get(), input));
    // Closing the write end gives the worker its end of input. With `keep_open` it stays open
    // until this method returns, like a client that has sent its session but never finishes.
    if (!keep_open) (void)write_end.close();
    std::ostringstream out;
    std::ostringstream err;
    Outcome r;
    r.status = runWorkerWithCheckpoint(config_path(), args, read_end.get(), out, err, checkpoint,
                                       session_timeout);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // Declared first and so destroyed last: the helper, whose callback works on files in this
  // directory, is gone before the directory is.
  serverconfig::testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<DeployHelper> helper_;
  int port_ = 0;
};

// GoogleTest makes a new fixture object for each test, so each one starts with its own server.
class DeployModeTest : public ::testing::Test, public DeployServer {};

// The first run passes through all the blocks; the second finds the operation active and prints
// from the stored record.
TEST_F(DeployModeTest, DeploysOnceAndAnswersAgainWithTheSameRecord) {
  const long before = Head();
  Outcome first = Deploy(SessionJSON());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  WorkerResult result;
  ASSERT_FALSE(base::json::Decode(base::TrimSpace(first.out), result)) << first.out;
  // The only newline is the last character, so the record is a single line.
  EXPECT_EQ(first.out.find('\n'), first.out.size() - 1);
  EXPECT_EQ(result.Schema, "torvex.worker-result/v1");
  EXPECT_EQ(result.Status, "active");
  EXPECT_EQ(result.OperationID, kOperation);
  EXPECT_EQ(result.ClientID, kClient);
  EXPECT_EQ(result.Identity.PublicKey, helper_->last_public_key());
  // The reported revision is the repository's head, so it names the commit this run made.
  EXPECT_EQ(result.ServiceRevision, Head());
  EXPECT_GT(Head(), before);
  const onboarding::Operation op = Stored();
  EXPECT_EQ(op.State, "active");
  EXPECT_EQ(op.ServiceRevision, result.ServiceRevision);
  EXPECT_EQ(op.DeployRequestID, kDeploy);
  EXPECT_EQ(helper_->actions(),
            (std::vector<std::string>{"generate_identity", "prove_service_access"}));

  const long head = Head();
  Outcome again = Deploy(SessionJSON());
  ASSERT_EQ(again.status, 0) << again.err;
  // Equal byte for byte, which holds because the worker builds the record from the same stored
  // values.
  EXPECT_EQ(again.out, first.out);
  // An unchanged head and, below, an unchanged count of helper actions show that the repeat
  // neither published nor asked for anything.
  EXPECT_EQ(Head(), head);
  EXPECT_EQ(helper_->actions().size(), 2u);

  // Another deployment request finds no grant.
  Outcome other = Deploy(SessionJSON("d0d0d0d0-0000-4000-8000-000000000002"));
  EXPECT_EQ(other.status, 69);
  EXPECT_EQ(other.err, "torvex-worker: no unique authorized tunnel grant\n");
  EXPECT_EQ(other.out, "");
}

// The helper asks a run makes after an interruption at each step.
const std::vector<std::vector<std::string>> kAskedAfter = {
    {"generate_identity", "prove_service_access"},
    {"generate_identity", "prove_service_access"},
    {"prove_service_access"},
    {"prove_service_access"},
    {"prove_service_access"},
    {"prove_service_access"},
    {},
    {},
    {}};

class DeployResumeTest : public ::testing::TestWithParam<std::size_t>, public DeployServer {};

// Stops at one step and runs again. Steps 0 and 1 come before the identity is recorded, so both
// asks are repeated. Steps 2 to 5 come before the proof is recorded, so the proof is asked again,
// even at step 5 where the receipt already exists. From step 6 on the helper is not needed.
TEST_P(DeployResumeTest, ResumesAfterAnInterruption) {
  const std::string& step = kSteps[GetParam()];
  // Taken before both runs. At "service_published" the first run has committed but the store has
  // not recorded it, so the difference of one below shows that the second Publish adds no commit.
  const long before = Head();
  // The default base::Error means no error, so the run passes the other steps and stops at the
  // chosen one.
  Outcome stopped = Deploy(SessionJSON(), [&](std::string_view at) {
    return at == step ? base::Error::New("stop") : base::Error();
  });
  EXPECT_EQ(stopped.status, 75);
  EXPECT_EQ(stopped.err, "torvex-worker checkpoint " + step + ": stop\n");
  EXPECT_EQ(stopped.out, "");
  // Marks where the first run's asks end, so the comparison below sees only those of the resumed
  // run.
  const std::size_t asked = helper_->actions().size();

  Outcome resumed = Deploy(SessionJSON());
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  WorkerResult result;
  ASSERT_FALSE(base::json::Decode(base::TrimSpace(resumed.out), result));
  EXPECT_EQ(result.Identity.PublicKey, helper_->last_public_key());
  EXPECT_EQ(Stored().State, "active");
  // One publication, whatever the interruption.
  EXPECT_EQ(Head(), before + 1);
  EXPECT_EQ(result.ServiceRevision, Head());
  std::vector<std::string> actions = helper_->actions();
  EXPECT_EQ(std::vector<std::string>(actions.begin() + static_cast<long>(asked), actions.end()),
            kAskedAfter[GetParam()]);
}

// The range is half open: 0 to 8, one for each of the nine names in kSteps. The names serve as
// test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachStep, DeployResumeTest, ::testing::Range<std::size_t>(0, 9),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return kSteps[info.param];
                         });

// Feeds the worker one identity answer per case. Answers the helper protocol rejects end with 75;
// a well-formed answer with an unacceptable identity ends with 65.
TEST_F(DeployModeTest, HelperAnswersThatStopTheRun) {
  const auto [key, print] = InstallationKey();
  // Cuts at the last blank, which drops the comment and leaves type and key data: "ssh-ed25519
  // AAAA laptop" becomes "ssh-ed25519 AAAA".
  const std::string bare = key.substr(0, key.rfind(' '));
  // `extra` goes in raw after the identity object, so it must begin with a comma and adds a member
  // at the top level.
  const auto answer = [](const std::string& public_key, const std::string& fingerprint,
                         const std::string& extra = "") {
    return "{\"schema\":\"torvex.deploy-helper/v1\",\"operation_id\":\"" + std::string(kOperation) +
           "\",\"request_id\":\"" + kDeploy +
           "\",\"status\":\"ok\",\"identity\":{\"public_key\":\"" + public_key +
           "\",\"fingerprint\":\"" + fingerprint + "\"}" + extra + "}";
  };
  const std::string valid = answer(key, print);
  const std::string mismatch = "helper returned a mismatched installation fingerprint";
  struct Case {
    std::string name;
    // The answer text comes first; the third value is the helper's exit status, and a true last
    // value makes it stall.
    HelperReply reply;
    int status;
    std::string err;  // the diagnostic line, or its start with "*"
  };
  // The size cases pad the valid answer with blanks, which JSON permits at the end. The padding is
  // 65536 minus the answer's length, so the total is exactly 64 KiB and passes; one blank more
  // makes 65537 and is refused although the JSON is the same.
  const std::vector<Case> cases = {
      {"key without comment",
       {answer(bare, print), "", 0, false},
       65,
       "torvex-worker identity: " + mismatch + "\n"},
      {"fingerprint with blanks",
       {answer(key, " " + print + " "), "", 0, false},
       65,
       "torvex-worker identity: " + mismatch + "\n"},
      {"not a key",
       {answer("ssh-rsa AAAA x", print), "", 0, false},
       65,
       "torvex-worker identity: helper returned an invalid installation public key\n"},
      {"status error",
       {"{\"schema\":\"torvex.deploy-helper/v1\",\"operation_id\":\"" + std::string(kOperation) +
            "\",\"request_id\":\"" + kDeploy + "\",\"status\":\"error\",\"error\":\"no\"}",
        "", 0, false},
       75,
       "torvex-worker helper: helper response does not match request\n"},
      {"unknown member",
       {answer(key, print, ",\"client_id\":\"x\""), "", 0, false},
       75,
       "*torvex-worker helper: "},
      {"exactly 64 KiB", {valid + std::string(65536 - valid.size(), ' '), "", 0, false}, 0, ""},
      {"one byte over",
       {valid + std::string(65537 - valid.size(), ' '), "", 0, false},
       75,
       "torvex-worker helper: helper response exceeds 64 KiB\n"},
      {"exit 1 after a valid answer",
       {valid, "", 1, false},
       75,
       "*torvex-worker helper: helper action: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: the accepted one leaves an active operation, an activation record
    // and a proof, and the next would start from those.
    PutOperation(onboarding::kStateTunnelAuthorized, std::chrono::minutes(10));
    std::filesystem::remove_all(dir_ / "act/records");
    std::filesystem::remove_all(dir_ / "act/proofs");
    // Only the identity request gets the case's reply; the proof request still goes to the
    // helper's normal answer.
    helper_->SetBehaviour([&](const std::string& request) {
      return request.find("generate_identity") != std::string::npos ? c.reply
                                                                    : helper_->Answer(request);
    });
    // The proof logs in with the key the answer named.
    helper_->SetProve([&](const std::string&, const std::string&) {
      return !manager().RecordProof(kOperation, kClient);
    });
    Outcome r = Deploy(SessionJSON());
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty text marks the case that should succeed, which has to run through to active.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(Stored().State, "active");
      continue;
    }
    // The star is cut off before comparing; it marks messages whose tail is left open.
    if (c.err.front() == '*') {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(1))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
    // The claim has been recorded but the identity has not, so a later run can ask the helper
    // again.
    EXPECT_EQ(Stored().State, "helper_announced");
  }
}

// The identity and staging steps go through normally, so the state left behind is the last one
// recorded before the proof.
TEST_F(DeployModeTest, IdentityInAProofAnswerStopsAtTheProof) {
  helper_->SetBehaviour([&](const std::string& request) {
    HelperReply r = helper_->Answer(request);
    // The request text tells the two actions apart; the identity answer passes through unchanged.
    if (request.find("prove_service_access") != std::string::npos) {
      r.out = "{\"schema\":\"torvex.deploy-helper/v1\",\"operation_id\":\"" +
              std::string(kOperation) + "\",\"request_id\":\"" + kDeploy +
              "\",\"status\":\"ok\",\"identity\":{\"public_key\":\"k\",\"fingerprint\":\"f\"}}";
    }
    return r;
  });
  Outcome r = Deploy(SessionJSON());
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.err, "torvex-worker proof: helper proof response contains identity material\n");
  EXPECT_EQ(Stored().State, "access_staged");
}

// The helper claims success but no RecordProof is made, so the worker's own look for the receipt
// must stop the run.
TEST_F(DeployModeTest, ProofWithoutReceiptStaysStaged) {
  helper_->SetProve([](const std::string&, const std::string&) { return true; });
  Outcome r = Deploy(SessionJSON());
  EXPECT_EQ(r.status, 75);
  EXPECT_TRUE(r.err.starts_with("torvex-worker proof receipt: ")) << r.err;
  EXPECT_EQ(Stored().State, "access_staged");
}

TEST_F(DeployModeTest, WrongHostKeySendsNothing) {
  // Lends only its host key: the session names that key while the configured port still leads to
  // the first helper.
  DeployHelper other(ReadFile(dir_ / "keys/worker.pub"));
  std::string session = SessionJSON();
  session.replace(session.find(helper_->host_public_key()), helper_->host_public_key().size(),
                  other.host_public_key());
  Outcome r = Deploy(session);
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.err, "torvex-worker helper: helper SSH handshake: helper host key mismatch\n");
  // The handshake fails on the host key, so no command, and with it no request, reaches the wrong
  // host.
  EXPECT_EQ(helper_->commands(), 0);
  EXPECT_EQ(Stored().State, "helper_announced");
}

// The key itself is valid and its fingerprint matches; the refusal comes from CheckKeyAvailable,
// which runs before the store records the identity.
TEST_F(DeployModeTest, KeyHeldByAnotherClientIsNotRecorded) {
  const auto [key, print] = InstallationKey();
  // Another client's staged activation holds that key.
  ASSERT_FALSE(manager().Stage(onboarding::ActivationGrant{
      .OperationID = "0b5f2c4e-8d7a-4b1e-9c3f-0000000000ff",
      .ClientID = "7a1c9e2b-3f4d-4c5a-8b6e-0000000000ff",
      .RealmID = kRealm,
      .Kind = "",
      .Repositories = {},
      .DeployRequestID = "d0d0d0d0-0000-4000-8000-0000000000ff",
      .InstallationPublicKey = key,
      .InstallationFingerprint = print,
      .ExpiresAt = base::Clock::SystemNow().add(std::chrono::hours(1))}));
  // Gives this identity to any request, since the run must end before it asks for a proof.
  helper_->SetBehaviour([&key = key, &print = print](const std::string&) {
    return HelperReply{"{\"schema\":\"torvex.deploy-helper/v1\",\"operation_id\":\"" +
                           std::string(kOperation) + "\",\"request_id\":\"" + kDeploy +
                           "\",\"status\":\"ok\",\"identity\":{\"public_key\":\"" + key +
                           "\",\"fingerprint\":\"" + print + "\"}}",
                       "", 0, false};
  });
  Outcome r = Deploy(SessionJSON());
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err, "torvex-worker identity: activation key is already held by another client\n");
  const onboarding::Operation op = Stored();
  EXPECT_EQ(op.State, "helper_announced");
  // Still empty, so the refused key was not kept.
  EXPECT_EQ(op.InstallationPublicKey, "");
}

TEST_F(DeployModeTest, ExpiryBoundsAStalledHelper) {
  // With 2 s left the grant's expiry is the nearer limit, so the run ends then and not after its
  // own 30 s.
  PutOperation(onboarding::kStateTunnelAuthorized, std::chrono::seconds(2));
  // The true flag makes the helper hang without answering, which leaves the deadline as the way
  // out.
  helper_->SetBehaviour([](const std::string&) { return HelperReply{"", "", 0, true}; });
  Outcome r = Deploy(SessionJSON());
  EXPECT_EQ(r.status, 75);
  EXPECT_TRUE(r.err.starts_with("torvex-worker helper: ")) << r.err;
  EXPECT_NE(r.err.find("context deadline exceeded"), std::string::npos) << r.err;
  EXPECT_EQ(Stored().State, "helper_announced");
}

TEST_F(DeployModeTest, NoListenerOnTheReversePort) {
  // Built first, because SessionJSON reads the host key from the helper that the next line
  // destroys.
  const std::string session = SessionJSON();
  helper_.reset();  // nobody listens there any more
  Outcome r = Deploy(session);
  EXPECT_EQ(r.status, 75);
  EXPECT_TRUE(r.err.starts_with("torvex-worker helper: helper reverse forward unavailable: "))
      << r.err;
}

// Both refusals come before the claim, so the operation is still waiting for its tunnel at the
// end.
TEST_F(DeployModeTest, ConfigurationRefusals) {
  serverconfig::File range = Config();
  // Two ports, the smallest range that is not fixed.
  range.ReversePortLast = static_cast<std::uint16_t>(range.ReversePortFirst + 1);
  WriteConfig(range);
  Outcome r = Deploy(SessionJSON());
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(r.err, "torvex-worker: configured reverse port is not fixed\n");

  ASSERT_EQ(RunTool("ssh-keygen",
                    {"-q", "-t", "ed25519", "-N", "", "-C", "other", "-f", dir_ / "keys/other"})
                .exit_code,
            0);
  // Starts from a fresh Config, so the port range is valid again and the run gets as far as the
  // key check.
  serverconfig::File keys = Config();
  // Both keys are valid on their own; the public one just belongs to another private key.
  keys.WorkerPublicKeyFile = dir_ / "keys/other.pub";
  WriteConfig(keys);
  r = Deploy(SessionJSON());
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(r.err, "torvex-worker: configured worker keypair does not match\n");
  EXPECT_EQ(Stored().State, "tunnel_authorized");
}

TEST_F(DeployModeTest, InputRefusals) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"deploy", "now"}, {"Deploy"}}) {
    // The input is empty, yet the answer is the usage line: arguments are judged before the
    // session is read.
    Outcome r = Deploy("", {}, args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "usage: torvex-worker deploy < tunnel-session.json\n");
  }
  // An older schema name is refused as bad data, with the name repeated in the message.
  Outcome r = Deploy("{\"schema\":\"torvex.tunnel-session/v1\"}");
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err,
            "torvex-worker session: unsupported tunnel session schema "
            "\"torvex.tunnel-session/v1\"\n");

  // A client that never ends its input holds nothing past the time limit.
  r = Deploy(SessionJSON(), {}, {"deploy"}, true, std::chrono::milliseconds(200));
  // The session text was complete, but without an end of input the worker keeps reading until its
  // 200 ms are over and then reports bad data.
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err, "torvex-worker session: read tunnel session: context deadline exceeded\n");
  // The session is read before the claim, so neither failure above moved the operation.
  EXPECT_EQ(Stored().State, "tunnel_authorized");
}

TEST_F(DeployModeTest, HeldGateRefusesTheWriter) {
  // The held phase makes the gate refuse, so the deploy run inside it does not start and the
  // operation stays unclaimed, although the session is valid.
  WriteFile(dir_ / "act/capacity-write-policy.json",
            "{\"schema\":\"torvex.capacity-write-policy/v1\",\"phase\":\"held\",\"changed_at\":"
            "\"2026-01-01T00:00:00Z\"}");
  Outcome r = Deploy(SessionJSON());
  EXPECT_EQ(r.status, 75);
  EXPECT_TRUE(r.err.starts_with("server capacity write stop: ")) << r.err;
  EXPECT_EQ(Stored().State, "tunnel_authorized");
}

}  // namespace
}  // namespace torvex::servertool
