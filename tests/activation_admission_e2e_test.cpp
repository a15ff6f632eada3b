// The realm removal and demo admissions of the built torvex-worker
// repository-control, reading the fence and activation records that the
// activation manager keeps under the activation root.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/time.hpp"
#include "pkg/activation/records.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Plants realm-removal fences and activation records as JSON under the act directory, runs the
// built worker on a ticket, and compares exit status and both output streams. The fixture's
// writers prepare the state on disk, Control runs the worker, and Stored tells whether a refused
// ticket left anything behind. The order of write, run and inspect matters: the file names are
// fixed by realm and operation, so a second write replaces the first and changes what the next
// ticket meets.
class AdmissionE2E : public WorkerE2E {
 protected:
  std::string act() const { return dir_ + "/act"; }

  // `client_ids` goes into the JSON unquoted, so the caller passes the whole array text with its
  // brackets and quotes, such as ["id"].
  void WriteFence(const std::string& client_ids) {
    WriteText(act() + "/realm-removal-fences/" + kRealm + ".json",
              fmt::format(R"({{"schema": "torvex.realm-removal-fence/v1", "operation_id": "{}",
 "realm_id": "{}", "client_ids": {}, "created_at": "2026-01-01T00:00:00Z"}})",
                          kFenceOperation, kRealm, client_ids),
              0600);
  }

  // An active record of kClient activated at `at`.
  void WriteActivation(base::Time at) {
    activation::Record r;
    r.schema = activation::kRecordSchema;
    r.operation_id = kOperation;
    r.deploy_request_id = kRequest;
    r.client_id = kClient;
    r.realm_id = kRealm;
    r.installation_public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFt1dGVzdGtleWZvcnRvcnZleA x";
    r.installation_fingerprint = "SHA256:x";
    r.state = "active";
    // One instant serves as creation, expiry and activation, so two calls differ just in the age
    // of the activation.
    r.created_at = at;
    r.expires_at = at;
    r.activated_at = at;
    ASSERT_FALSE(activation::atomicWriteJSON(act() + "/records/" + kOperation + ".json", r, 0600));
  }

  bool Stored() const {
    // A missing directory counts as nothing stored; the exists test comes first because is_empty
    // throws on a path that is not there.
    return fs::exists(dir_ + "/results/results") && !fs::is_empty(dir_ + "/results/results");
  }

  // The confirm ticket passes the fence with this operation id and is refused with the one Ticket
  // uses by default.
  static constexpr const char* kFenceOperation = "77777777-2222-4333-8444-555555555555";
};

TEST_F(AdmissionE2E, RealmUnderRemovalOnlyAnswersItsOwnRemoval) {
  WriteFence("[\"" + std::string(kClient) + "\"]");
  Outcome refused = Control(Ticket("GET_GUI_BLOB", "{}"));
  EXPECT_EQ(refused.status, 65);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "repository worker: authenticated realm is being removed\n");
  EXPECT_FALSE(Stored());

  const std::string confirm = R"({"otp":"ABCDEFGHJKLMNP23"})";
  Outcome other = Control(Ticket("REALM_REMOVE_CONFIRM", confirm));
  EXPECT_EQ(other.status, 65);
  EXPECT_EQ(other.err, "repository worker: authenticated realm is being removed\n");

  // These pass the admission and reach the ticket handling, which answers.
  for (const auto& [type, payload, op] :
       {std::tuple{"REALM_REMOVE_CONFIRM", confirm, std::string(kFenceOperation)},
        std::tuple{"RESOLVE_OWNER_LABELS", std::string(R"({"owner_ids":[")") + kRealm + "\"]}",
                   std::string(kOperation)}}) {
    SCOPED_TRACE(type);
    Outcome passed = Control(Ticket(type, payload, op));
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_EQ(ParseLine(passed.out).type, type);
  }

  // A fence the worker rejects as invalid does not open the realm: the ticket is still refused,
  // with a message of its own.
  WriteFence("[\"" + std::string(kReadOnlyClient) + "\", \"" + std::string(kClient) + "\"]");
  Outcome invalid = Control(Ticket("GET_GUI_BLOB", "{}", "99999999-2222-4333-8444-000000000009"));
  EXPECT_EQ(invalid.status, 65);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err, "repository worker: realm removal admission fence is invalid\n");
}

TEST_F(AdmissionE2E, ExpiredDemoRealmIsRefused) {
  WriteConfig(dir_ + "/repos", R"(, "demo": {"realm_ttl": "1h"})", R"(, "deletion_retention_days": 0)");
  const base::Time now = base::Clock::SystemNow();
  // Exactly the configured hour before `now`; the worker starts a little later, so the age is
  // already past the limit when it is checked.
  WriteActivation(now.add(-std::chrono::hours(1)));
  Outcome refused = Control(Ticket("GET_GUI_BLOB", "{}"));
  EXPECT_EQ(refused.status, 65);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "repository worker: demo realm has expired\n");
  EXPECT_FALSE(Stored());

  // Activated later: well inside its hour.
  WriteActivation(now.add(-std::chrono::minutes(50)));
  // 50 minutes of the 60 have passed, which leaves ten for a slow run before this expectation
  // could turn false.
  Outcome admitted = Control(Ticket("GET_GUI_BLOB", "{}"));
  EXPECT_EQ(admitted.status, 0) << admitted.err;
  EXPECT_EQ(ParseLine(admitted.out).status, "ok");
}

}  // namespace
}  // namespace torvex::e2e
