// torvex-operation of the built program, as the state account in a private
// mount namespace: recover over every store it repairs, inspect, and the
// argument table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/records.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/repoworker/archive_admission_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"
#include "pkg/repoworker/store.hpp"
#include "tests/harness/admin_state_fixture.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
namespace rw = repoworker;
namespace v1 = control::v1;

// Runs the built torvex-operation against a state directory whose stores each have work waiting,
// then checks exit status, output and what is left on disk. Prepare() seeds the stores, several of
// them with a pair: one item recover has to change and one it has to leave, so a repair that does
// too much fails as well. A test records baselines such as the repository head or a bundle's text,
// runs the program, mostly through Operation(), and compares. Tests that add records of their own
// call HandOver() after writing them and before the run.
constexpr const char* kFirst = "c1000000-0000-4000-8000-000000000001";
constexpr const char* kStaged = "c2000000-0000-4000-8000-000000000002";
constexpr const char* kOtherRealm = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kStuckRealm = "dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kStuckRepo = "d4000000-aaaa-4bbb-8ccc-000000000004";
// Sorts before kResumable, so wherever records are taken in name order the stuck removal comes
// first and the resumable one has to be reached after its failure.
constexpr const char* kStuckRemoval = "01000000-0000-4000-8000-00000000000a";
constexpr const char* kResumable = "02000000-0000-4000-8000-00000000000b";
// Also names the archive and the recovery manifest in the purge test, which therefore belong to a
// removal that has already finished.
constexpr const char* kCompleted = "03000000-0000-4000-8000-00000000000c";
constexpr const char* kOverdue = "2c3d4e5f-0000-4000-8000-000000000001";
constexpr const char* kExhausted = "2c3d4e5f-0000-4000-8000-000000000002";
constexpr const char* kClaimed = "2c3d4e5f-0000-4000-8000-000000000003";
constexpr const char* kPairingOK = "10000000-0000-4000-8000-000000000001";
constexpr const char* kPairingError = "10000000-0000-4000-8000-000000000002";
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

class OperationE2E : public AdminStateE2E {
 protected:
  // A fatal assertion in the base SetUp() returns only from the function it fired in, so the
  // failure and skip states are checked here before the program is staged.
  void SetUp() override {
    AdminStateE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    operation_ = StageProgram(TORVEX_OPERATION_PATH);
  }

  // Every item is seeded relative to one reading of the clock, so the offsets below decide what is
  // overdue when the program runs. The configuration has to be loaded first: the activation
  // manager and Removals() both take their settings from config_.
  void Prepare() override {
    PublishClients({kFirst});
    base::Result<serverconfig::Config> config = serverconfig::LoadFor(
        dir_ + "/etc/server.json", serverconfig::SecretActivation | serverconfig::SecretOTP);
    ASSERT_TRUE(config) << config.error().text();
    config_ = *config;
    const base::Time now = base::Clock::SystemNow();

    // The active client's view back in its first version.
    const std::string view = wc() + "/clients/" + kFirst + "/view.json";
    std::string text = ReadText(view);
    // 21 is the length of "torvex.client-view/v2", so only the schema name changes. If the
    // published view did not contain that name, find() would give npos and replace() would throw
    // instead of leaving the view unnoticed in its new version.
    text.replace(text.find("torvex.client-view/v2"), 21, "torvex.client-view/v1");
    WriteText(view, text, 0600);
    // Committed, so that the old version is the repository's own state and not a local edit. Tests
    // read Head() after this, which keeps this revision out of their counts.
    Tool("svn", {"commit", "-q", "-m", "an old view", wc()});

    // A staged activation past its expiry.
    base::Result<activation::Manager> manager = activation::New(nullptr, config_.Activation);
    ASSERT_TRUE(manager) << manager.error().text();
    activation::testing::Key key = client_keys_.NewKey("staged");
    // Staged with a time one hour ahead; the record is made overdue only afterwards, by rewriting
    // its file.
    onboarding::ActivationGrant grant = activation::testing::Server::Grant(
        "0000000f-0000-4000-8000-00000000000f", kStaged, kOtherRealm, key, now.add(std::chrono::hours(1)));
    ASSERT_FALSE(manager->Stage(grant));
    staged_record_ = manager->recordPath(grant.OperationID);
    activation::Record record;
    ASSERT_FALSE(base::json::Decode(ReadText(staged_record_), record, base::json::Mode::kLenient));
    // One minute before now is enough for expiry. The other fields keep what Stage() wrote,
    // because the record is decoded, changed in this one place and written back.
    record.expires_at = now.add(-std::chrono::minutes(1));
    ASSERT_FALSE(activation::atomicWriteJSON(staged_record_, record, 0600));

    // A session lease nobody holds: its revocation pipe has no reader.
    const std::string lease = dir_ + "/act/sessions/session-" + kSession;
    fs::create_directories(lease);
    WriteText(lease + "/session.json",
              R"({"schema": "torvex.session-lease/v1", "session_id": ")" + std::string(kSession) +
                  R"(", "operation_id": "00000001-0000-4000-8000-000000000001", "client_id": ")" +
                  kFirst + R"(", "realm_id": ")" + kRealm +
                  R"(", "started_at": "2026-01-02T03:04:05Z", "pid": 4})",
              0600);
    // A real FIFO, not a plain file: opening a FIFO for writing without blocking fails when no
    // process has it open for reading, which is what marks the lease as abandoned.
    ASSERT_EQ(::mkfifo((lease + "/revoke.fifo").c_str(), 0600), 0);
    // create_directories() leaves the mode to the umask, so both directories are set to 0700
    // explicitly.
    for (const std::string& p : {dir_ + "/act/sessions", lease}) ::chmod(p.c_str(), 0700);
    lease_ = lease;

    // Onboarding operations past their expiry: one waiting for its tunnel,
    // one whose codes ran out.
    for (const auto& [request, state] : {std::pair{kOverdue, onboarding::kStateAwaitingTunnel},
                                         std::pair{kExhausted, onboarding::kStateOTPExhausted}}) {
      // The second id is the request id with its first digit replaced by 0: 2c3d4e5f-... gives
      // 0c3d4e5f-.... The two ids of a bundle thus differ and cannot be swapped unnoticed.
      // Starting two hours ago with a span of one hour puts the expiry an hour before now.
      onboarding::Bundle b = onboarding::testing::AuthorizedBundle(
          request, "0" + std::string(request).substr(1), "", kRealm, 0, now.add(-std::chrono::hours(2)),
          std::chrono::hours(1));
      b.Operation.State = std::string(state);
      // A code is stored so that the recover test can see it cleared when the operation expires.
      b.Outbox.OTP = "123456";
      b.Outbox.DeliveryAddress = "someone@example.org";
      ASSERT_FALSE(onboarding::atomicWriteJSON(Bundle(request), b));
    }

    // A claim a crash interrupted after the bundle was made.
    onboarding::Bundle claimed = onboarding::testing::AuthorizedBundle(
        kClaimed, "0" + std::string(kClaimed).substr(1), "", kRealm, 0, now, std::chrono::hours(1));
    claimed.Operation.State = std::string(onboarding::kStateAwaitingTunnel);
    // Written only under the .claim- name. No file exists at Bundle(kClaimed) yet, so a later read
    // from there proves that recover put it in place.
    ASSERT_FALSE(onboarding::atomicWriteJSON(
        dir_ + "/onboarding/operations/.claim-" + std::string(kClaimed) + ".json", claimed));

    // Mobile pairing results: an expired token and a failure.
    base::Result<std::unique_ptr<rw::FileStore>> results =
        rw::NewFileStore(dir_ + "/results/results");
    ASSERT_TRUE(results) << results.error().text();
    auto [ok, ok_err] = v1::NewSuccessResult(kPairingOK, kRequest, v1::kMobilePairing,
                                             v1::MobilePairingResult{"tok", "2026-01-01T00:00:00Z"},
                                             now);
    ASSERT_FALSE(ok_err) << ok_err.text();
    ASSERT_FALSE((*results)->Save(ok));
    auto [failed, failed_err] = v1::NewErrorResult(
        kPairingError, kRequest, std::string(v1::kMobilePairing),
        v1::ErrorBody{.code = "INTERNAL", .message = "no", .details = {}}, now);
    ASSERT_FALSE(failed_err) << failed_err.text();
    ASSERT_FALSE((*results)->Save(failed));
    // Both results get a companion file: the purge has to take it along with the expired token and
    // leave it beside the failure.
    for (const char* op : {kPairingOK, kPairingError}) {
      WriteText(Pairing(op) + ".binding", "{}", 0600);
    }

    // A realm removal a kill left "recovery_ready", and one that finished.
    ASSERT_TRUE(Removals().BeginPolicyRemoval(kResumable, kOtherRealm, {}));
    ASSERT_TRUE(Removals().Advance(kResumable, rw::kRemovalDeleting, rw::kRemovalRecoveryReady));
    ASSERT_TRUE(Removals().BeginPolicyRemoval(kCompleted, kOtherRealm, {}));
    // Advance() is given the state it leaves as well as the one it enters, so the steps have to be
    // in this order: deleting, recovery_ready, revoke_all_clients, completed.
    for (auto [from, to] : {std::pair{rw::kRemovalDeleting, rw::kRemovalRecoveryReady},
                            std::pair{rw::kRemovalRecoveryReady, rw::kRemovalRevokeAllClients},
                            std::pair{rw::kRemovalRevokeAllClients, rw::kRemovalCompleted}}) {
      ASSERT_TRUE(Removals().Advance(kCompleted, from, to));
    }
    // Kept as text, not as a decoded record, so that even a rewrite with equal values would show
    // if it changed a byte.
    completed_text_ = ReadText(Removals().Root + "/" + kCompleted + ".json");
  }

  std::string Bundle(const std::string& request) const {
    return dir_ + "/onboarding/operations/" + request + ".json";
  }
  std::string Pairing(const std::string& op) const {
    return dir_ + "/results/results/" + op + ".mobile_pairing.json";
  }
  // Builds a fresh store on each call, over a path fixed under dir_ and not taken from the
  // configuration. A test that blanks results_root in the server's file can therefore still read
  // the removal records.
  rw::RealmRemovalStore Removals() const {
    rw::RealmRemovalStore s;
    s.Root = dir_ + "/results/realm-removals";
    s.OTPPepper = config_.Onboarding.OTPPepper;
    s.TTL = config_.Onboarding.OperationTTL;
    s.Attempts = config_.Onboarding.OTPAttempts;
    return s;
  }
  // Gives the error text in place of a state when the record cannot be loaded, so a failed
  // comparison prints the reason.
  std::string RemovalState(const std::string& op) const {
    base::Result<rw::RealmRemovalRecord> r = Removals().Load(op);
    return r ? r->state : r.error().text();
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A decoding failure is
  // reported and the caller goes on with whatever was decoded, possibly a default bundle.
  onboarding::Bundle StoredBundle(const std::string& request) const {
    onboarding::Bundle b;
    EXPECT_FALSE(base::json::Decode(ReadText(Bundle(request)), b, base::json::Mode::kLenient));
    return b;
  }
  // svnlook ends the revision with a newline. Comparisons with a computed revision therefore
  // append "\n", while std::stoi() stops at it: "7\n" parses as 7 and the next head is expected as
  // "8\n".
  std::string Head() const { return Tool("svnlook", {"youngest", dir_ + "/svc-repo"}); }
  Outcome Operation(const std::vector<std::string>& args) { return AsState(args, operation_); }
  // Gives -1 for a missing member, so a counter expected to be 0 also has to be present in the
  // document.
  static std::int64_t Number(const base::json::Value& doc, std::string_view name) {
    const base::json::Value* v = doc.find(name);
    return v == nullptr ? -1 : std::stoll(std::string(v->number()));
  }

  // A copy loaded in Prepare(); later ReplaceInConfig() calls do not reach it.
  serverconfig::Config config_;
  std::string operation_;
  std::string staged_record_;
  std::string lease_;
  std::string completed_text_;
};

TEST_F(OperationE2E, RecoverRepairsEveryStoreAndASecondRunChangesNothing) {
  // Taken before the run, since this bundle is past its expiry too and has to come through byte
  // for byte.
  const std::string exhausted = ReadText(Bundle(kExhausted));
  const std::string head = Head();
  Outcome run = Operation({"recover"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Compared whole, so an extra member, another order or a missing newline fails. The pairing and
  // removal counts are 1 although two of each were seeded, because the failed pairing and the
  // completed removal do not count. Onboarding has no counter here, so its repairs are checked on
  // disk below.
  EXPECT_EQ(run.out,
            "{\"expired_activations\":1,\"orphaned_session_leases_removed\":1,"
            "\"purged_mobile_pairings\":1,\"purged_recovery_capabilities\":[],"
            "\"purged_repository_deletion_archives\":0,\"resumed_realm_removals\":1,"
            "\"schema\":\"torvex.operation-result/v1\",\"server_display_names_updated\":1,"
            "\"status\":\"ok\"}\n");

  const onboarding::Bundle overdue = StoredBundle(kOverdue);
  EXPECT_EQ(overdue.Operation.State, "expired");
  EXPECT_EQ(overdue.Outbox.OTP, "");
  ASSERT_FALSE(overdue.Audit.empty());
  EXPECT_EQ(overdue.Audit.back().Event, "onboarding_expired");
  EXPECT_EQ(overdue.Audit.back().Actor, "torvex-operation");
  // An operation whose codes ran out keeps its state and its stored code, although its time has
  // passed just like that of the overdue one.
  EXPECT_EQ(ReadText(Bundle(kExhausted)), exhausted);
  EXPECT_FALSE(fs::exists(dir_ + "/onboarding/operations/.claim-" + std::string(kClaimed) + ".json"));
  EXPECT_EQ(StoredBundle(kClaimed).Operation.State, "awaiting_tunnel");

  activation::Record staged;
  ASSERT_FALSE(base::json::Decode(ReadText(staged_record_), staged, base::json::Mode::kLenient));
  EXPECT_EQ(staged.state, "expired");
  EXPECT_FALSE(fs::exists(lease_));

  // Read from the repository by URL and not from the working copy, so this sees what was committed
  // and not merely edited.
  const std::string view = Tool("svn", {"cat", "file://" + dir_ + "/svc-repo/clients/" +
                                                   std::string(kFirst) + "/view.json"});
  EXPECT_NE(view.find("torvex.client-view/v2"), std::string::npos) << view;
  EXPECT_NE(view.find("\"generation\": 2"), std::string::npos) << view;
  // One revision for the whole run: none of the other repairs may commit to the service
  // repository.
  EXPECT_EQ(Head(), std::to_string(std::stoi(head) + 1) + "\n");
  EXPECT_NE(Tool("svn", {"log", "-l", "1", "file://" + dir_ + "/svc-repo"})
                .find("torvex: publish server display name"),
            std::string::npos);

  EXPECT_EQ(RemovalState(kResumable), "completed");
  EXPECT_EQ(ReadText(Removals().Root + "/" + kCompleted + ".json"), completed_text_);
  EXPECT_FALSE(fs::exists(Pairing(kPairingOK)));
  EXPECT_FALSE(fs::exists(Pairing(kPairingOK) + ".binding"));
  EXPECT_TRUE(fs::exists(Pairing(kPairingError)));
  EXPECT_TRUE(fs::exists(Pairing(kPairingError) + ".binding"));

  // The first run's results are the input of the second, so any item that is repaired but still
  // looks unrepaired shows up as a nonzero counter or a new revision.
  Outcome again = Operation({"recover"});
  ASSERT_EQ(again.status, 0) << again.err;
  const base::json::Value doc = Document(again);
  for (std::string_view counter :
       {"expired_activations", "orphaned_session_leases_removed", "purged_mobile_pairings",
        "resumed_realm_removals", "server_display_names_updated"}) {
    EXPECT_EQ(Number(doc, counter), 0) << counter;
  }
  EXPECT_EQ(Head(), std::to_string(std::stoi(head) + 1) + "\n");
}

// Run as root, recover refuses the state account's service working copy
// before it changes anything.
TEST_F(OperationE2E, AsRootTheServiceWorkingCopyIsRefusedBeforeAnyStep) {
  const std::string head = Head();
  const std::string exhausted = ReadText(Bundle(kExhausted));
  // With sh -c, the argument after the script becomes $0, so dir_ is $1 and the program $2.
  // Operation() is not used because it would run as the state account.
  Outcome run = RunInNamespace({"/bin/sh", "-c", kLibexecScript, "sh", dir_, operation_, "-config",
                                "/etc/torvex/server.json", "recover"});
  EXPECT_EQ(run.status, 75) << run.err;
  // rfind() with position 0 can match only at the start, so this is a prefix test; the path after
  // the prefix is left open.
  EXPECT_EQ(run.err.rfind("torvex-operation recover: service working copy ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("but effective uid is 0"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Head(), head);
  // These four stores stand for the steps that would have come later. An unchanged head alone
  // would not show that they were skipped.
  EXPECT_EQ(RemovalState(kResumable), "recovery_ready");
  EXPECT_EQ(StoredBundle(kOverdue).Operation.State, "awaiting_tunnel");
  EXPECT_EQ(ReadText(Bundle(kExhausted)), exhausted);
  EXPECT_TRUE(fs::exists(lease_));
}

TEST_F(OperationE2E, AnInvalidRemovalRecordFailsTheRunWithItsLabel) {
  // A name shaped like the seeded ones with contents that do not parse, so the record is found but
  // cannot be decoded.
  WriteText(Removals().Root + "/04000000-0000-4000-8000-00000000000d.json", "{not json", 0600);
  HandOver();
  Outcome run = Operation({"recover"});
  EXPECT_EQ(run.status, 75);
  EXPECT_EQ(run.out, "");
  // The whole text is fixed: an unreadable record is reported without its operation id, unlike a
  // removal that fails while it is being resumed.
  EXPECT_EQ(run.err, "torvex-operation repository recovery: realm removal record invalid\n");
  // The purges still ran.
  EXPECT_FALSE(fs::exists(Pairing(kPairingOK)));
}

// One removal that cannot finish neither stops the next one nor the purges.
TEST_F(OperationE2E, AStuckRemovalBesideAResumableOne) {
  rw::testing::AuthorityRecords(wc()).Repository(kStuckRepo, kStuckRealm);
  // With --force, svn add descends into a directory that is already versioned and adds the new
  // files in it. They have to be committed here, or the final status check would report them.
  Tool("svn", {"add", "-q", "--force", wc()});
  Tool("svn", {"commit", "-q", "-m", "stuck repository", wc()});
  Tool("svnadmin", {"create", repos_ + "/" + kStuckRepo});
  // The repository is listed as owned by the realm, so this removal has to delete it and cannot
  // finish while its directory resists.
  ASSERT_TRUE(Removals().BeginPolicyRemoval(kStuckRemoval, kStuckRealm,
                                            {.ClientIDs = {}, .OwnedRepoIDs = {kStuckRepo},
                                             .ForeignGrantRepoIDs = {}}));
  HandOver();
  // Made after HandOver(), so that call cannot change its owner. Unlinking a file needs write
  // permission on the directory that holds it, so the state account cannot empty this one, and
  // deleting the repository fails partway.
  const std::string pinned = repos_ + "/" + kStuckRepo + "/db/pinned";
  fs::create_directories(pinned);
  WriteText(pinned + "/file", "root's");
  ASSERT_EQ(::chown(pinned.c_str(), 0, 0), 0);

  Outcome run = Operation({"recover"});
  EXPECT_EQ(run.status, 75);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("torvex-operation repository recovery: realm removal " +
                              std::string(kStuckRemoval) + ": ",
                          0),
            0u)
      << run.err;
  // Stays in the state it was begun in, so a later run can try the deletion again.
  EXPECT_EQ(RemovalState(kStuckRemoval), "deleting");
  EXPECT_EQ(RemovalState(kResumable), "completed");
  EXPECT_FALSE(fs::exists(Pairing(kPairingOK)));
  // svn status prints nothing for a clean tree, so the failed removal left neither edits nor
  // unversioned files in the working copy.
  EXPECT_EQ(Tool("svn", {"status", wc()}), "");
}

TEST_F(OperationE2E, WhileTheArchiveFenceIsHeldRecoverChangesNothingAndInspectWorks) {
  ASSERT_FALSE(rw::testing::WriteArchiveAdmission(dir_ + "/act", rw::testing::ValidArchiveAdmission("held")));
  HandOver();
  const std::string overdue = ReadText(Bundle(kOverdue));
  Outcome run = Operation({"recover"});
  EXPECT_EQ(run.status, 75);
  // This message has no "torvex-operation recover:" prefix, unlike the refusal of the working
  // copy.
  EXPECT_EQ(run.err.rfind("server capacity write stop: ", 0), 0u) << run.err;
  EXPECT_EQ(ReadText(Bundle(kOverdue)), overdue);
  EXPECT_EQ(RemovalState(kResumable), "recovery_ready");

  // Bundle files are named by request id, but inspect takes the operation id, so it is read from
  // the stored bundle.
  const std::string operation_id = StoredBundle(kOverdue).Operation.OperationID;
  Outcome inspect = Operation({"inspect", "--operation-id", operation_id});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("\"operation_id\":\"" + operation_id + "\""), std::string::npos)
      << inspect.out;
  EXPECT_EQ(inspect.out.back(), '\n');
}

TEST_F(OperationE2E, Arguments) {
  // Printed for a missing command and also for a relative -config path. An unknown command or
  // surplus arguments give the same status with nothing on stderr.
  const std::string usage =
      "usage: torvex-operation [-config path] recover | inspect --operation-id UUID\n";
  struct Case {
    std::vector<std::string> argv;
    int status;
    // An empty string means that stderr has to be empty, not that it goes unchecked; anything else
    // is a required prefix.
    std::string err_start;
  } cases[] = {
      {{}, 64, usage},
      {{"-config", "etc/server.json", "recover"}, 64, usage},
      {{"-config", "/etc/torvex/server.json"}, 64, usage},
      {{"-config", "/etc/torvex/server.json", "frobnicate"}, 64, ""},
      {{"-config", "/etc/torvex/server.json", "recover", "now"}, 64, ""},
      {{"-config", "/etc/torvex/server.json", "inspect", "--operation-id", "x", "y"}, 64, ""},
      {{"-config", "/etc/torvex/server.json", "inspect", "--nope"}, 64,
       "flag provided but not defined: -nope\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {operation_};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    // Run directly, so that each row is the complete command line after the program name,
    // including the row with no arguments at all.
    Outcome run = RunInNamespace(argv);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.argv) << run.err;
    if (c.err_start.empty()) {
      EXPECT_EQ(run.err, "") << ::testing::PrintToString(c.argv);
    } else {
      EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
    }
  }
  // Well-formed arguments naming an operation that was never seeded: the status is 65, apart from
  // the 64 of a wrong command line.
  Outcome unknown = Operation({"inspect", "--operation-id", "0aaaaaaa-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown.status, 65);
  EXPECT_EQ(unknown.err, "torvex-operation: onboarding record not found\n");
}

// Killed while svn commits the display name: the next run finds the working
// copy reconciled and commits once.
TEST_F(OperationE2E, KilledDisplayNameCommitIsMadeOnceByTheNextRun) {
  const std::string head = Head();
  // Only the svn path in the server's configuration is swapped; the test's own Tool("svn") calls
  // do not go through it.
  ReplaceInConfig("\"svn_binary\": \"/usr/bin/svn\"",
                  "\"svn_binary\": \"" + BlockingWrapper("svn", "display", 1) + "\"");
  AsStateKilledWhenPaused({"recover"}, operation_);
  // A fatal failure inside the helper returns only from the helper. Without this check the test
  // would go on as if the program had been killed at the intended point.
  if (HasFatalFailure()) return;
  // The kill came before the commit reached the repository, so the display name is still owed and
  // the next run has to count it.
  EXPECT_EQ(Head(), head);
  // The replacement searches for the path inserted above, so BlockingWrapper() has to give the
  // same path for the same arguments.
  ReplaceInConfig(BlockingWrapper("svn", "display", 1), "/usr/bin/svn");
  Outcome run = Operation({"recover"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Number(Document(run), "server_display_names_updated"), 1);
  // One above the head from before the killed run, so the two runs together made a single commit.
  EXPECT_EQ(Head(), std::to_string(std::stoi(head) + 1) + "\n");
  const std::string view = Tool("svn", {"cat", "file://" + dir_ + "/svc-repo/clients/" +
                                                   std::string(kFirst) + "/view.json"});
  EXPECT_NE(view.find("\"generation\": 2"), std::string::npos) << view;
}

TEST_F(OperationE2E, ExpiredDeletionArchivesAndRecoveryCapabilitiesArePurged) {
  // Thirty days back. The archive's delete_after falls 29 days ago, and the manifest's grace of
  // 240 hours, ten days, ended 20 days ago, so each deadline is well past.
  const base::Time past = base::Clock::SystemNow().add(-std::chrono::hours(24 * 30));
  const std::string archives = dir_ + "/results/deleted-repositories";
  // The dump and its metadata share this stem, repository id then operation id, and differ only in
  // their suffix.
  const std::string stem = std::string(kStuckRepo) + "-" + kCompleted;
  rw::DeletionArchiveMeta archive;
  archive.schema = std::string(rw::kDeletedRepositorySchema);
  archive.operation_id = kCompleted;
  archive.repo_id = kStuckRepo;
  archive.dump_file = stem + ".svndump";
  // The digest of exactly the bytes written to the dump below, so the metadata and the file agree.
  archive.sha256 = base::Sha256Hex("dump");
  archive.created_at = past;
  archive.delete_after = past.add(std::chrono::hours(24));
  WriteText(archives + "/" + archive.dump_file, "dump", 0600);
  ASSERT_FALSE(rw::atomicJSON(archives + "/" + stem + ".json", archive));

  rw::RecoveryManifest m;
  m.schema = std::string(rw::kRecoveryManifestSchema);
  m.operation_id = kCompleted;
  m.realm_id = kOtherRealm;
  m.download_until = past;
  // Later than download_until, so both of the manifest's deadlines have to be past for this to be
  // the plain expired case.
  m.admin_grace_until = past.add(std::chrono::hours(240));
  m.created_at = past;
  ASSERT_FALSE(rw::RecoveryManifestStore{dir_ + "/results/recovery-manifests"}.Save(m));
  HandOver();
  Outcome run = Operation({"recover"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"purged_recovery_capabilities\":[\"" + std::string(kCompleted) +
                         "\"]"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(dir_ + "/results/recovery-manifests/" + std::string(kCompleted) + ".json"));
  // The comma closes the number, so a count such as 10 cannot match.
  EXPECT_NE(run.out.find("\"purged_repository_deletion_archives\":1,"), std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(archives + "/" + archive.dump_file));
}

// Without a results root only the first three steps run.
TEST_F(OperationE2E, WithoutAResultsRootTheResultHasFiveMembers) {
  // Only the setting is blanked. The seeded files stay under dir_, which lets the last check show
  // that the pending removal was not touched.
  ReplaceInConfig("\"results_root\": \"" + dir_ + "/results\"", "\"results_root\": \"\"");
  Outcome run = Operation({"recover"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The counters for pairings, removals, archives and capabilities are absent, not 0, so a reader
  // can tell a step that did not run from one that found nothing.
  EXPECT_EQ(run.out,
            "{\"expired_activations\":1,\"orphaned_session_leases_removed\":1,"
            "\"schema\":\"torvex.operation-result/v1\",\"server_display_names_updated\":1,"
            "\"status\":\"ok\"}\n");
  EXPECT_EQ(RemovalState(kResumable), "recovery_ready");
}

}  // namespace
}  // namespace torvex::e2e
