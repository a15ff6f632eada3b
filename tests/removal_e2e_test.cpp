// Repository recovery through the built worker: the capability sweep that
// runs before every request, and the preparation ticket of an operation that
// deleted nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.hpp"
#include "pkg/repoworker/recovery_keys.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the built worker with signed-off fixture tickets and checks how it treats recovery state
// kept in the results directory. The tests write manifests and key bindings straight into that
// directory, send a request through Control, then compare the files left, the reply line and
// standard error. A preparation request without a deletion receipt must get a retry error, and an
// unrelated request must find expired or unreadable recovery files already dealt with.
constexpr const char* kDeletion = "77777777-2222-4333-8444-555555555555";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RecoveryE2E : public WorkerE2E {
 protected:
  std::string Key() {
    const std::string path = dir_ + "/recovery-key";
    // The key pair is generated once per fixture directory, so a second call reads the same key.
    // TrimSpace drops the newline that ends the .pub file; left in, it would break the JSON string
    // built by Payload.
    if (!fs::exists(path)) Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path});
    return std::string(base::TrimSpace(Slurp(path + ".pub")));
  }
  std::string Payload() {
    return R"({"repo_id":"d1000000-0000-4000-8000-000000000000","recovery_public_key":")" + Key() +
           R"("})";
  }
  std::string ManifestPath(const std::string& op) const {
    return dir_ + "/results/recovery-manifests/" + op + ".json";
  }
  std::string KeyPath(const std::string& op) const {
    return dir_ + "/results/recovery-keys/" + op + ".json";
  }
};

TEST_F(RecoveryE2E, PreparationIsARetryWithoutADeletionReceipt) {
  Outcome gated = Control(
      Ticket("PREPARE_REPOSITORY_RECOVERY", Payload(), kOperation, kRequest, kReadOnlyClient),
      kReadOnlyClient);
  // A refusal travels inside the result line, so the exit status stays 0.
  ASSERT_EQ(gated.status, 0) << gated.err;
  control::v1::Result refused = ParseLine(gated.out);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "DELETE_REPOSITORY_FORBIDDEN");

  // The same operation is sent twice and must get the same retry answer. The check below that no
  // result file exists shows that this answer was not recorded as the operation's outcome.
  for (int i = 0; i < 2; ++i) {
    Outcome o = Control(Ticket("PREPARE_REPOSITORY_RECOVERY", Payload()));
    ASSERT_EQ(o.status, 0) << o.err;
    control::v1::Result r = ParseLine(o.out);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "REPOSITORY_RECOVERY_RETRY");
    EXPECT_TRUE(r.error->message.ends_with("/results/backend/delete-" + std::string(kOperation) +
                                           ".json: No such file or directory"))
        << r.error->message;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/results/results/" + std::string(kOperation) +
                          ".prepare_repository_recovery.json"));
}

TEST_F(RecoveryE2E, SweepRemovesExpiredCapabilityBeforeTheTicket) {
  // This is a moment in September 2020, so the deadlines built from it have long passed.
  const base::Time past = base::Time::FromUnix(1'600'000'000);
  repoworker::RecoveryManifest m{std::string(repoworker::kRecoveryManifestSchema), kDeletion, kRealm,
                                 {{"e1000000-0000-4000-8000-000000000000",
                                   "d1000000-0000-4000-8000-000000000000", std::string(64, 'a'), 5}},
                                 past, past, past.add(std::chrono::seconds(-60))};
  ASSERT_FALSE(repoworker::RecoveryManifestStore{dir_ + "/results/recovery-manifests"}.Save(m));
  // Changed after Save: the key binding gets the earlier deadline, while the manifest on disk
  // keeps the one it was saved with.
  m.download_until = past.add(std::chrono::seconds(-1));
  ASSERT_TRUE(repoworker::RecoveryKeyStore{dir_ + "/results/recovery-keys"}.Bind(Key(), m));
  ASSERT_TRUE(fs::exists(KeyPath(kDeletion)));

  // This ticket has nothing to do with recovery, so the two files can have gone only through the
  // sweep.
  Outcome o = Control(Ticket("GET_GUI_BLOB", "{}"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(KeyPath(kDeletion)));
  EXPECT_FALSE(fs::exists(ManifestPath(kDeletion)));
}

TEST_F(RecoveryE2E, UnreadableManifestIsReportedAndTheRequestGoesOn) {
  // A lone brace is incomplete JSON and cannot be decoded.
  WriteText(ManifestPath(kDeletion), "{", 0600);
  Outcome o = Control(Ticket("GET_GUI_BLOB", "{}"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ParseLine(o.out).status, "ok");
  EXPECT_EQ(o.err, "recovery capability maintenance: stored recovery manifest is invalid\n");
}

}  // namespace
}  // namespace torvex::e2e
