// The mobile pairing modes in process, on a real onboarding store, a real
// activation root and a real service repository.
#include "internal/servertool/mobile_worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "internal/servertool/server_file_testing.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/svnrotate/svn_testing.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
constexpr char kRealm[] = "3e4f5a6b-7c8d-4e9f-8a0b-1c2d3e4f5a6b";

// What one worker call leaves behind. The -1 keeps a result that was never filled in from passing
// for exit status 0.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class MobileWorkerTest : public ::testing::Test {
 protected:
  // Builds the files a worker expects to find, then opens the store a second time for the test
  // itself. The workers get just the path of server.json and load everything from it, so test and
  // worker meet through what is on disk.
  void SetUp() override {
    const std::string d = server.dir();
    onboarding::testing::MakeStoreRoot(d);
    svnrotate::testing::WriteText(d + "/otp-pepper", "cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHA=\n",
                                  0600);
    serverconfig::File f = testing::FixtureServerFile(d, server.config);
    f.Activation.MobileEntryPath = "/usr/local/libexec/torvex/torvex-mobile-v1";
    f.Repositories.DataAuthzFile = d + "/data/authz";
    base::Result<std::string> text = base::json::EncodeIndented(f);
    ASSERT_TRUE(text);
    config_ = d + "/server.json";
    svnrotate::testing::WriteText(config_, *text + "\n", 0644);
    base::Result<serverconfig::Config> config = serverconfig::LoadFor(config_, serverconfig::SecretOTP);
    ASSERT_TRUE(config) << config.error().text();
    // Wider access than the workers ask for, because the test also creates pairings and
    // authenticates codes.
    base::Result<onboarding::Files> files = onboarding::OpenPrepared(
        config->Root, {onboarding::AreaAll, true}, config->Onboarding);
    ASSERT_TRUE(files) << files.error().text();
    files_.emplace(*files);
  }

  // A pairing through its tunnel login: the code.
  std::string Paired() {
    // Leaves the operation in the tunnel-authorized state, the one from which a push can be
    // claimed. The operation id goes to operation_, where Operation() and the tests pick it up; a
    // second call would replace it.
    auto made = files_->CreateMobilePairing(kRealm, {});
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return "";
    EXPECT_TRUE(files_->AuthenticateOTP(made->first));
    operation_ = made->second.OperationID;
    return made->first;
  }
  // Reads the store afresh on each call, so it shows what the last worker wrote. A failed read is
  // reported and yields an empty operation instead of a crash.
  onboarding::Operation Operation() {
    base::Result<onboarding::Operation> op = files_->GetOperation(operation_);
    EXPECT_TRUE(op);
    return op.value_or(onboarding::Operation{});
  }
  std::string Push(const std::string& token, const activation::testing::Key& key,
                   const std::string& fingerprint = "") {
    // Cuts the key's comment, the part after the last space, since the claim accepts a bare key
    // only.
    const std::string bare = key.public_text.substr(0, key.public_text.rfind(' '));
    // An empty fingerprint argument means the key's own, so a test that wants a blank one passes "
    // ". The "extra" member checks that unknown members are ignored.
    return R"({"token":")" + token + R"(","public_key":")" + bare + R"(","fingerprint":")" +
           (fingerprint.empty() ? key.fingerprint : fingerprint) + R"(","extra":1})";
  }
  Ran Onboard(const std::string& input, base::Duration push_time = kMobilePushTime) {
    const std::string path = server.dir() + "/push";
    svnrotate::testing::WriteText(path, input, 0600);
    base::Result<base::Fd> in = base::OpenFile(path, O_RDONLY);
    std::ostringstream out, err;
    const int status = runMobileOnboardWorker(config_, in->get(), out, err, push_time);
    return {status, out.str(), err.str()};
  }
  Ran Step(bool finish, std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = finish ? runMobileFinishWorker(config_, args, out, err)
                              : runMobileProofWorker(config_, args, out, err);
    return {status, out.str(), err.str()};
  }

  // Declared before files_, so it is destroyed after the store that was opened in its directory.
  activation::testing::Server server{true};
  std::string config_;
  std::optional<onboarding::Files> files_;
  std::string operation_;
};

// Walks one pairing from push to publication and tries steps out of order and twice on the way.
// The order of the blocks matters, as each starts from the state the one before it left.
TEST_F(MobileWorkerTest, StagedProvedActive) {
  const std::string code = Paired();
  activation::testing::Key key = server.NewKey("device", "phone");
  // Lower case and surrounding spaces stand for a code typed by hand; the claim must still match
  // it.
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Ran staged = Onboard(Push(" " + lower + " ", key));
  ASSERT_EQ(staged.status, 0) << staged.err;
  const std::string client = Operation().ClientID;
  EXPECT_EQ(staged.out, R"({"schema":"torvex.mobile-worker-result/v1","status":"staged","operation_id":")" +
                            operation_ + R"(","client_id":")" + client + "\"}\n");
  EXPECT_EQ(Operation().State, onboarding::kStateAccessStaged);
  // The staged key's line must carry both ids, which are the two arguments that the later modes
  // take.
  EXPECT_NE(svnrotate::testing::ReadText(server.config.AuthorizedKeysFile)
                .find("torvex-mobile-v1 " + operation_ + " " + client),
            std::string::npos);

  // Finish before proof stops at publishing with 75, and the proof rounds below show that the
  // attempt did no lasting harm.
  Ran early = Step(true, {operation_, client});
  EXPECT_EQ(early.status, 75) << early.err;
  EXPECT_TRUE(early.err.starts_with("torvex-worker mobile-finish publish: ")) << early.err;
  EXPECT_EQ(early.out, "");

  // The operation exists but the client id is another one, so this is 69 and not the 75 of a
  // failed lookup.
  Ran other = Step(false, {operation_, "11111111-2222-4333-8444-555555555555"});
  EXPECT_EQ(other.status, 69);
  EXPECT_EQ(other.err, "torvex-worker mobile-proof: operation does not belong to this client\n");
  EXPECT_EQ(other.out, "");

  // The second round repeats a proof that is already recorded and must give the same line.
  for (int round = 0; round < 2; ++round) {
    Ran proved = Step(false, {operation_, client});
    ASSERT_EQ(proved.status, 0) << proved.err;
    EXPECT_EQ(proved.out, R"({"schema":"torvex.mobile-worker-result/v1","status":"proved","operation_id":")" +
                              operation_ + R"(","client_id":")" + client + "\"}\n");
  }
  EXPECT_EQ(Operation().State, onboarding::kStatePossessionVerified);

  Ran active = Step(true, {operation_, client});
  ASSERT_EQ(active.status, 0) << active.err;
  EXPECT_NE(active.out.find(R"("status":"active")"), std::string::npos) << active.out;
  // The closing brace pins the whole number: with head 12, a revision of 123 would not match.
  EXPECT_NE(active.out.find(R"("service_revision":)" + std::to_string(server.Head()) + "}"),
            std::string::npos)
      << active.out;
  // Equal output includes the revision, so finishing twice must not publish a new one.
  Ran again = Step(true, {operation_, client});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, active.out);
  EXPECT_EQ(Operation().State, onboarding::kStateActive);
  // Once the operation is active a proof is no longer accepted, although repeating it was fine
  // before.
  EXPECT_EQ(Step(false, {operation_, client}).status, 75);
}

TEST_F(MobileWorkerTest, PushRefusals) {
  const std::string code = Paired();
  activation::testing::Key key = server.NewKey("device", "phone");
  activation::testing::Key other = server.NewKey("other", "phone");
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string err;
  };
  // "hello" and the long token fail while decoding, with 64; the other two decode and fail at the
  // claim, with 75. The long one is 70012 bytes, so reading stops at 65536 with its string still
  // open.
  const std::vector<Case> cases = {
      {"not JSON", "hello", 64, "torvex-worker mobile-onboard payload: "},
      {"too long", R"({"token":")" + std::string(70000, 'A') + "\"}", 64,
       "torvex-worker mobile-onboard payload: "},
      {"key with comment",
       R"({"token":")" + code + R"(","public_key":")" + key.public_text + R"(","fingerprint":")" +
           key.fingerprint + "\"}",
       75, "torvex-worker mobile-onboard claim: public key must be one bare ssh-ed25519 key\n"},
      {"no fingerprint", Push(code, key, " "), 75,
       "torvex-worker mobile-onboard claim: authorized tunnel grant unavailable\n"},
  };
  // The cases share one pairing. That works because each refusal leaves the state as it was, which
  // the last check confirms before the next case runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = Onboard(c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Operation().State, onboarding::kStateTunnelAuthorized);
  }
  // Another key's fingerprint passes the claim and stops at staging.
  Ran mismatch = Onboard(Push(code, key, other.fingerprint));
  EXPECT_EQ(mismatch.status, 75);
  EXPECT_TRUE(mismatch.err.starts_with("torvex-worker mobile-onboard stage: ")) << mismatch.err;
  // The claim had already moved the operation on when staging failed, so it does not return to the
  // tunnel-authorized state.
  EXPECT_EQ(Operation().State, onboarding::kStateIdentityGenerated);
  // A second push finds nothing to claim.
  Ran second = Onboard(Push(code, key));
  EXPECT_EQ(second.status, 75);
  EXPECT_EQ(second.err, "torvex-worker mobile-onboard claim: authorized tunnel grant unavailable\n");
}

TEST_F(MobileWorkerTest, ArgumentsAndDecoding) {
  // Too few words, an empty word in either place, and one word too many.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"op"}, {"op", ""}, {"", "c"}, {"a", "b", "c"}}) {
    EXPECT_EQ(Step(false, args).status, 64);
    EXPECT_EQ(Step(true, args).status, 64);
    EXPECT_EQ(Step(true, args).err, "");
  }
  struct Case {
    std::string input;
    bool ok;
  };
  // Text after the first value is accepted. In the fourth case the JSON is valid, but 12 bytes and
  // 65536 spaces put the closing brace at byte 65549, past the limit.
  for (const Case& c : {Case{R"({"token":"a","public_key":"b","fingerprint":"c","more":[1]} trailing)", true},
                        Case{R"({"token":"a","public_key":)", false}, Case{"[1,", false},
                        Case{R"({"token":"a")" + std::string(65536, ' ') + "}", false},
                        Case{"", false}}) {
    const std::string input = c.input;
    // Held by pointer so that copies of the lambda share one read position.
    auto at = std::make_shared<std::size_t>(0);
    base::Result<MobileOnboardPushPayload> p =
        decodeMobileOnboardPush([&, at](char* b, std::size_t n) -> base::Result<std::size_t> {
          // Becomes 0 at the end of the input, which the decoder takes as the end of the stream.
          const std::size_t k = std::min(n, input.size() - *at);
          std::memcpy(b, input.data() + *at, k);
          *at += k;
          return k;
        });
    EXPECT_EQ(p.has_value(), c.ok) << c.input.substr(0, 60);
    if (p) {
      EXPECT_EQ(p->fingerprint, "c");
    }
  }
}

// A device that never sends its push holds no gate: the read happens
// before it, and ends after its time.
TEST_F(MobileWorkerTest, HangingPushKeepsTheGateFree) {
  Paired();
  // The write end stays open and unused in this scope, so the reader gets neither data nor an end
  // of file, and the time limit is what ends it.
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  std::ostringstream out, err;
  auto run = std::async(std::launch::async, [&] {
    return runMobileOnboardWorker(config_, pipe->read.get(), out, err, std::chrono::seconds(3));
  });
  // Gives the worker time to reach its read, while staying well inside its 3 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // With -n flock fails at once if the lock is taken, so code 0 shows that the gate was free
  // during the wait.
  svnrotate::testing::Run held = svnrotate::testing::Tool(
      "flock", {"-n", "-x", server.root() + "/" + storagewatch::kGateLockFile, "true"});
  EXPECT_EQ(held.code, 0) << held.err;
  // Far above the 3 seconds allowed, so a slow machine does not fail the test but a read without a
  // limit does.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "mobile-onboard did not end within 20 s";
  EXPECT_EQ(run.get(), 64);
  EXPECT_TRUE(err.str().starts_with("torvex-worker mobile-onboard payload: ")) << err.str();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace torvex::servertool
