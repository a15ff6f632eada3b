/*
 * Tests the worker's ticket handling from end to end. Each fixture test builds a ticket, sends it
 * through Worker::Handle and then checks the answer, the calls that reached the service behind it
 * and what the result store holds. The services are small recording or scripted classes, while the
 * result store, the reservation ledger and the GUI blob store work on real files in a temporary
 * directory. Much rests on one distinction: final answers are saved and replayed to the same
 * request, whereas answers meant for a retry leave the operation open.
 */
#include "pkg/repoworker/worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/repository_ownership_unix.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/ticket_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace v1 = control::v1;
namespace fs = std::filesystem;

constexpr const char* kClient = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOperation = "99999999-2222-4333-8444-555555555555";
constexpr const char* kRequest = "88888888-2222-4333-8444-555555555555";
// The shift is done in int, where 2 to the power 30 still fits; a larger unit made this way would
// need a 64-bit left operand.
constexpr std::int64_t kGiB = 1 << 30;

using testing::MakeTicket;

// A file system of a fixed size, to judge shortages without filling a disk.
class FixedCapacity final : public CapacityChecker {
 public:
  explicit FixedCapacity(std::int64_t available) : available_(available) {}
  // Reports the fixed figure next to the required one and does not judge a shortage itself, so the
  // comparison is left to the caller. A set fail_ wins over the figures and plays a failed query
  // of the file system.
  base::Result<SpaceCheck> Check(const base::Context&, std::int64_t content) const override {
    if (!fail_.ok()) return base::Fail(fail_);
    return SpaceCheck{available_, RequiredBytes(content)};
  }
  std::int64_t available_;
  base::Error fail_;
};

// The fixture gives every test a fresh directory, a full set of storage services and a session
// that may create repositories. Backend, activator, loader, minter and detacher are left unset,
// and tests that need one plug it in themselves. Since worker and session are plain members, a
// test can change services, rights or clock between two calls and see how the same ticket is
// answered then.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("worker-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto store = NewFileStore(dir_ + "/results");
    ASSERT_TRUE(store);
    worker_.Store = std::shared_ptr<ResultStore>(std::move(*store));
    // The worker and the ledger share this one object, so changing its available_ or fail_ changes
    // what both of them see.
    capacity_ = std::make_shared<FixedCapacity>(100 * kGiB);
    worker_.Capacity = capacity_;
    auto ledger = std::make_shared<FileReservationLedger>();
    ledger->Root = dir_ + "/reservations";
    ledger->Capacity = capacity_;
    worker_.Reservations = ledger;
    worker_.GUIBlobs = std::make_shared<GUIBlobStore>(GUIBlobStore{dir_ + "/gui-blobs"});
    // The clock reads now_ at the time of each call, so a test moves time by assigning to now_.
    worker_.Now = [this] { return now_; };
    session_.ClientID = kClient;
    session_.RealmID = kRealm;
    session_.CanCreateRepositories = true;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Answer Handle(const v1::Ticket& t) { return worker_.Handle(base::Background(), session_, t); }

  // Looks only under kOperation; a test that uses another operation id has to ask the store
  // itself. A failed load is reported as a test failure and then treated like an absent result, so
  // the caller never opens an empty Result.
  std::optional<v1::Result> Stored(const std::string& type) {
    auto r = worker_.Store->Load(kOperation, type);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  std::string dir_;
  Worker worker_;
  Session session_;
  std::shared_ptr<FixedCapacity> capacity_;
  // This is 2026-01-01T00:00:00Z, the base for the times expected below.
  base::Time now_ = base::Time::FromUnix(1767225600);
};

// The unit is chosen by whole divisions, before rounding. 1048575 divided by 1024 is 1023 in whole
// numbers, so it stays in KiB, yet with one decimal it rounds up to 1024.0 KiB. One byte more
// moves on to 1.0 MiB. Zero, negative values and values below 1024 are printed as plain bytes.
TEST(FormatBytes, UnitsByWholeDivisions) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  for (const Case& c :
       {Case{0, "0 B"}, Case{-5, "-5 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KiB"},
        Case{1536, "1.5 KiB"}, Case{1048575, "1024.0 KiB"}, Case{1048576, "1.0 MiB"},
        Case{2254857830, "2.1 GiB"}, Case{9223372036854775807, "8.0 EiB"}}) {
    EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
  }
}

// The bad realm id is put right before the client id is spoiled, so each check is seen on its own.
TEST_F(WorkerTest, SessionAndClientAreCheckedFirst) {
  v1::Ticket t = MakeTicket("GET_GUI_BLOB", "{}");
  session_.RealmID = "not-a-uuid";
  EXPECT_EQ(Handle(t).second.text(), "authenticated realm ID must be UUID");
  session_.RealmID = kRealm;
  // Differs from the session's client only in the last group, so a comparison of a prefix would
  // not be enough.
  t.client_id = "11111111-2222-4333-8444-000000000000";
  EXPECT_TRUE(Handle(t).second.is(ErrTicketClientMismatch));
}

// Without passport services every passport type gets the catalogue refusal:
// the entry's code, the key as message; not gated, nothing stored.
TEST_F(WorkerTest, PassportTicketsWithoutTheirServicesGetTheCatalogueRefusal) {
  // The right to create is taken away so that a gate, if one applied to these types, would answer
  // in place of the catalogue refusal.
  session_.CanCreateRepositories = false;
  const std::string repo = R"("repo_id":"5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f")";
  const std::string prepare =
      "{" + repo +
      R"(,"path":"a","observed_lock_id":"l","passport_id":"4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d",)"
      R"("instance_uid":"d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6","mode":"renew"})";
  // The cancel ticket carries a whole prepare ticket inside its payload. The inner one gets an
  // operation id of its own, distinct from that of the ticket that cancels it.
  v1::Ticket original = MakeTicket("PREPARE_PASSPORT_REPLACEMENT", prepare);
  original.operation_id = "77777777-2222-4333-8444-555555555555";
  struct Case {
    std::string type, payload;
  };
  for (const Case& c : {
           Case{"ARM_PASSPORT_ACQUISITION", "{" + repo + R"(,"path":"a","comment":"editing"})"},
           Case{"SETTLE_PASSPORT_ACQUISITION", "{" + repo + R"(,"path":"a","comment":"editing"})"},
           Case{"EXPIRE_PASSPORT_PATH", "{" + repo + R"(,"path":"a"})"},
           Case{"PREPARE_PASSPORT_REPLACEMENT", prepare},
           Case{"CANCEL_PASSPORT_PREPARATION",
                R"({"preparation":)" + *base::json::EncodeCompact(original) + "}"},
       }) {
    v1::Ticket t = MakeTicket(c.type, c.payload);
    auto [result, err] = Handle(t);
    ASSERT_FALSE(err) << c.type << ": " << err.text();
    ASSERT_TRUE(result.error) << c.type;
    EXPECT_EQ(result.error->code, "LOCK-2104") << c.type;
    EXPECT_EQ(result.error->message, "passport.replacement_unavailable") << c.type;
    EXPECT_TRUE(result.error->details.empty()) << c.type;
    // The client check comes first for passport tickets too.
    session_.ClientID = "11111111-2222-4333-8444-000000000000";
    EXPECT_TRUE(Handle(t).second.is(ErrTicketClientMismatch)) << c.type;
    // The session must match the tickets again before the next case is sent.
    session_.ClientID = kClient;
  }
  // Looks at the directory itself and not at single results, so any file the store had written for
  // one of the types would show.
  EXPECT_TRUE(fs::is_empty(dir_ + "/results"));
}

// A refusal for a missing right must not use up the operation, because the right may be granted
// later. The test walks through gated types, types open to every session and types closed to
// read-only clients, and at the end sends a formerly refused type again under the same operation
// id.
TEST_F(WorkerTest, CapabilityGatesRefuseWithoutPoisoningTheOperation) {
  session_.CanCreateRepositories = false;
  struct Case {
    std::string type, payload, code;
  };
  for (const Case& c : {
           Case{"STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})",
                "CREATE_REPOSITORY_FORBIDDEN"},
           Case{"CREATE_REPOSITORY", R"({"name":"Docs"})", "CREATE_REPOSITORY_FORBIDDEN"},
           Case{"GET_GUI_BLOB", "{}", "GUI_BLOB_FORBIDDEN"},
       }) {
    // The second round has to meet the same refusal, which shows that the first left nothing
    // behind that changes the outcome.
    for (int round = 0; round < 2; ++round) {
      auto [result, err] = Handle(MakeTicket(c.type, c.payload));
      ASSERT_FALSE(err) << c.type << ": " << err.text();
      ASSERT_TRUE(result.error) << c.type;
      EXPECT_EQ(result.error->code, c.code) << c.type;
    }
    EXPECT_FALSE(Stored(c.type)) << c.type;
  }
  // Open to every session: a client detach reaches its (absent) service.
  auto [detach, err] = Handle(MakeTicket("CLIENT_DEACTIVATE", "{}"));
  // The code names the absent service and not a missing right, so the ticket got past the gates.
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(detach.error->code, "CLIENT_DETACH_UNAVAILABLE");

  // A client that may not create repositories but is not read-only still
  // reaches the realm-wide settings; a read-only one is refused them.
  auto [visible, visible_err] =
      Handle(MakeTicket("SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"hidden"})"));
  ASSERT_FALSE(visible_err) << visible_err.text();
  // The directory service is not set up here, so success is not expected. The check only rules out
  // the gate's own code, and an answer without any error counts as passed too.
  EXPECT_NE(visible.error ? visible.error->code : "", "REALM_SETTINGS_FORBIDDEN");
  // Only this flag changes; the right to create was already missing when the visibility ticket got
  // through above. The new refusal therefore comes from the read-only state.
  session_.ReadOnly = true;
  for (const Case& c : {
           Case{"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"hidden"})",
                "REALM_SETTINGS_FORBIDDEN"},
           Case{"SET_REPOSITORY_EDITING_POLICY",
                R"({"repo_id":"6f9619ff-8b86-4011-b42d-00c04fc964ff","policy":"lock_required"})",
                "REALM_SETTINGS_FORBIDDEN"},
           Case{"REALM_REMOVE_REQUEST",
                R"({"notification_email":"a@b.pl","recovery_public_key":"ssh-ed25519 )"
                R"(AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"})",
                "REALM_REMOVE_FORBIDDEN"},
           Case{"REALM_REMOVE_CONFIRM", R"({"otp":"ABCDEFGH2345"})", "REALM_REMOVE_FORBIDDEN"},
       }) {
    auto [result, err] = Handle(MakeTicket(c.type, c.payload));
    ASSERT_FALSE(err) << c.type << ": " << err.text();
    ASSERT_TRUE(result.error) << c.type;
    EXPECT_EQ(result.error->code, c.code) << c.type;
  }
  session_.ReadOnly = false;

  // Once the client may, the same operation id is still free.
  session_.CanCreateRepositories = true;
  auto [ok, ok_err] = Handle(MakeTicket("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})"));
  ASSERT_FALSE(ok_err) << ok_err.text();
  EXPECT_EQ(ok.status, "ok");
}

// Follows one preflight through its whole life: the first answer with its reservation on disk, the
// replay to the same request and the refusal of a different request for the same operation.
TEST_F(WorkerTest, PreflightReservesStoresAndReplays) {
  v1::Ticket t = MakeTicket("STORAGE_PREFLIGHT", R"({"content_bytes":1000,"paths":2})");
  auto [first, err] = Handle(t);
  ASSERT_FALSE(err) << err.text();
  v1::StoragePreflightResult body;
  ASSERT_FALSE(base::json::Decode(first.result.text, body));
  // The expected figure equals 67108864, which is 64 MiB, plus twice the 1000 content bytes.
  EXPECT_EQ(body.required_bytes, 67110864);
  EXPECT_EQ(body.available_bytes, 100 * kGiB);
  // The reservation runs for 24 hours from the fixture's clock.
  EXPECT_EQ(body.reservation_expires_at, "2026-01-02T00:00:00Z");
  // The ledger keeps one file for the reservation, named after the operation id.
  EXPECT_TRUE(fs::exists(dir_ + "/reservations/" + std::string(kOperation) + ".json"));

  // With the clock moved on, an answer computed anew would carry other times and so differ from
  // the first.
  now_ = now_.add(std::chrono::minutes(5));
  capacity_->available_ = 0;  // a replay asks no service
  auto [again, again_err] = Handle(t);
  ASSERT_FALSE(again_err) << again_err.text();
  // Comparing the whole encoded results covers the ids and times as well as the body.
  EXPECT_EQ(*base::json::EncodeCompact(again), *base::json::EncodeCompact(first));

  // Same operation and same payload, but another request id. The operation already belongs to the
  // first request, so this one gets an error and an empty result.
  auto [other, other_err] =
      Handle(MakeTicket("STORAGE_PREFLIGHT", R"({"content_bytes":1000,"paths":2})",
                        "88888888-2222-4333-8444-000000000000"));
  EXPECT_TRUE(other_err);
  EXPECT_TRUE(other.schema.empty());
}

// Runs once through the ledger and once with the capacity checker alone, as both paths must give
// the same answer. Both passes send the same ticket, and the second is computed afresh because the
// first stored nothing.
TEST_F(WorkerTest, PreflightShortageIsAnsweredWithDetailsAndNotStored) {
  for (bool with_ledger : {true, false}) {
    SCOPED_TRACE(with_ledger ? "ledger" : "capacity only");
    if (!with_ledger) worker_.Reservations = nullptr;
    capacity_->available_ = kGiB;
    // For 1 GiB of content the required figure is 2254857830, which equals twice 1073741824 plus a
    // tenth of it rounded down. Divided by 1 GiB that is just 2.1, as the message shows, while the
    // details carry the exact byte counts.
    auto [result, err] =
        Handle(MakeTicket("STORAGE_PREFLIGHT", R"({"content_bytes":1073741824,"paths":1})"));
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, "STORAGE_INSUFFICIENT");
    EXPECT_EQ(result.error->message, "server storage requires 2.1 GiB, 1.0 GiB available");
    EXPECT_EQ(result.error->details,
              (std::map<std::string, std::string>{{"available_bytes", "1073741824"},
                                                  {"required_bytes", "2254857830"}}));
    EXPECT_FALSE(Stored("STORAGE_PREFLIGHT"));
    // A shortage must not leave a reservation behind, or space would be held for an operation that
    // was refused.
    EXPECT_FALSE(fs::exists(dir_ + "/reservations/" + std::string(kOperation) + ".json"));
  }
}

TEST_F(WorkerTest, PreflightWithoutLedgerOrChecker) {
  // Without a ledger the preflight only asks the capacity checker and reserves nothing.
  worker_.Reservations = nullptr;
  capacity_->fail_ = base::Error::New("statfs failed");
  v1::Ticket t = MakeTicket("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})");
  auto [failed, err] = Handle(t);
  ASSERT_FALSE(err);
  EXPECT_EQ(failed.error->code, "STORAGE_PREFLIGHT_FAILED");
  EXPECT_EQ(failed.error->message, "statfs failed");
  EXPECT_FALSE(Stored("STORAGE_PREFLIGHT"));

  capacity_->fail_ = {};
  // The same ticket succeeds once the checker works again, because the failed answer was not
  // stored.
  auto [ok, ok_err] = Handle(t);
  ASSERT_FALSE(ok_err);
  // Nothing was reserved, so the field is left out of the JSON and not sent empty.
  EXPECT_EQ(ok.result.text.find("reservation_expires_at"), std::string::npos) << ok.result.text;

  worker_.Capacity = nullptr;
  EXPECT_TRUE(Handle(MakeTicket("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})",
                                "88888888-2222-4333-8444-000000000001"))
                  .second);
}

// No preflight ran for this operation, so the ledger holds no reservation that the creation could
// use. With the ledger removed altogether, creation goes ahead without one, as the test of
// incomplete backend answers relies on.
TEST_F(WorkerTest, CreateWithoutReservationIsUnavailable) {
  auto [result, err] = Handle(MakeTicket("CREATE_REPOSITORY", R"({"name":"Docs"})"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.error->code, "STORAGE_RESERVATION_UNAVAILABLE");
  EXPECT_EQ(result.error->message, "storage reservation is unavailable");
}

// A successful exchange is answered but not saved. The blob lives in its own store, and the result
// store keeps no copy of it.
TEST_F(WorkerTest, GuiBlobExchangeIsNeverStored) {
  auto [set, err] = Handle(MakeTicket("SET_GUI_BLOB", R"({"expected":"","data":"x"})"));
  ASSERT_FALSE(err) << err.text();
  guiblob::State state;
  ASSERT_FALSE(base::json::Decode(set.result.text, state));
  EXPECT_EQ(state.data, "x");
  EXPECT_FALSE(Stored("SET_GUI_BLOB"));
  // Strict payload: an unknown member is a request error, no result.
  EXPECT_TRUE(Handle(MakeTicket("SET_GUI_BLOB", R"({"expected":"","data":"x","z":1})")).second);
}

// Unlike a successful exchange, a refusal of the blob store is saved. The relative root provokes
// it, and the message stays general and does not mention the path.
TEST_F(WorkerTest, StoredRefusalIsAnsweredAgainToTheSameRequest) {
  worker_.GUIBlobs = std::make_shared<GUIBlobStore>(GUIBlobStore{"relative/root"});
  v1::Ticket t = MakeTicket("GET_GUI_BLOB", "{}");
  auto [first, err] = Handle(t);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(first.error->code, "GUI_BLOB_REJECTED");
  EXPECT_EQ(first.error->message, "GUI state could not be stored or read");
  ASSERT_TRUE(Stored("GET_GUI_BLOB"));

  // The clock moves so that full equality, completion time included, means the stored answer came
  // back.
  now_ = now_.add(std::chrono::seconds(1));
  auto [again, again_err] = Handle(t);
  ASSERT_FALSE(again_err) << again_err.text();
  EXPECT_EQ(again, first);

  // The absent store would be refused with another answer than the saved GUI_BLOB_REJECTED. The
  // worker reports the clash and does not replace the saved one.
  worker_.GUIBlobs = nullptr;  // another refusal under the same id is a conflict
  EXPECT_TRUE(Handle(t).second.is(ErrConflictingResult));
}

// A missing service is a refusal that gets saved, so it is given again for the same operation.
// Both cases share one operation id; results are looked up by id and type together.
TEST_F(WorkerTest, AbsentServicesAnswerWithTheirOwnCodes) {
  struct Case {
    std::string type, payload, code;
    bool stored;
  };
  for (const Case& c : {Case{"MOBILE_PAIRING", "{}", "MOBILE_PAIRING_UNAVAILABLE", true},
                        Case{"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"listed"})",
                             "REALM_DIRECTORY_UNAVAILABLE", true}}) {
    auto [result, err] = Handle(MakeTicket(c.type, c.payload));
    ASSERT_FALSE(err) << c.type << ": " << err.text();
    EXPECT_EQ(result.error->code, c.code);
    EXPECT_EQ(Stored(c.type).has_value(), c.stored) << c.type;
  }
  // Without a result store no answer could be kept, so the ticket ends in an error and not in a
  // refusal.
  worker_.Store = nullptr;
  EXPECT_TRUE(Handle(MakeTicket("MOBILE_PAIRING", "{}")).second.is(ErrResultStoreRequired));
}

// A minter and a detacher that count their calls.
class CountingMinter final : public MobilePairingMinter {
 public:
  mutable int calls = 0;
  mutable std::string realm;
  mutable std::vector<MobilePairingRepoGrant> grants;
  base::Error fail;
  base::Result<std::pair<std::string, base::Time>> CreatePairing(
      std::string_view realm_id, const std::vector<MobilePairingRepoGrant>& g) const override {
    // Counted and recorded before the failure check, so a failing call is visible too.
    ++calls;
    realm = std::string(realm_id);
    grants = g;
    if (fail) return base::Fail(fail);
    // The token ends in the call count: the first call gives 1, a second would give 2. A replayed
    // token can therefore be told from a newly minted one. The expiry is five minutes and 250
    // milliseconds after the fixture's start time.
    return std::pair{"ABCDEFGH-" + std::string(15, 'A') + std::to_string(calls),
                     base::Time::FromUnix(1767225900).add(std::chrono::milliseconds(250))};
  }
};

// The members are mutable because DetachClient is const in the interface, yet the call has to
// leave a trace. Setting fail makes it refuse, and resetting it lets the next call succeed.
class CountingDetacher final : public ClientDetacher {
 public:
  mutable int calls = 0;
  mutable std::string client;
  base::Error fail;
  base::Result<std::int64_t> DetachClient(const base::Context&,
                                          std::string_view client_id) const override {
    ++calls;
    client = std::string(client_id);
    if (fail) return base::Fail(fail);
    return std::int64_t{42};
  }
};

// Checks that the minter receives the session's realm and one grant for each repository, and that
// a repeat hands out the first token. Minting twice would leave the client with a different code
// from the one it was first given.
TEST_F(WorkerTest, MobilePairingCarriesTheSessionRepositoriesAndIsStored) {
  auto minter = std::make_shared<CountingMinter>();
  worker_.MobilePairing = minter;
  clientview::Repository a;
  a.repo_id = "r-a";
  a.access = "rw";
  a.state = "deleted";
  clientview::Repository b;
  b.repo_id = "r-b";
  b.access = "r";
  b.attachment_policy = "required";
  session_.Repositories = {a, b};
  session_.CanCreateRepositories = false;  // open to every session
  const v1::Ticket t = MakeTicket("MOBILE_PAIRING", "{}");
  auto [first, err] = Handle(t);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(first.status, v1::kStatusOk) << first.result.text;
  EXPECT_EQ(first.result.text,
            R"({"token":"ABCDEFGH-AAAAAAAAAAAAAAA1","expires_at":"2026-01-01T00:05:00.25Z"})");
  EXPECT_EQ(minter->realm, kRealm);
  // Grants keep the order of the session's list. A repository without an attachment policy passes
  // on an empty one.
  EXPECT_EQ(minter->grants, (std::vector<MobilePairingRepoGrant>{{"r-a", "rw", ""},
                                                                 {"r-b", "r", "required"}}));
  auto [again, again_err] = Handle(t);
  ASSERT_FALSE(again_err);
  v1::MobilePairingResult stored;
  ASSERT_FALSE(base::json::Decode(again.result.text, stored));
  EXPECT_EQ(stored, (v1::MobilePairingResult{"ABCDEFGH-AAAAAAAAAAAAAAA1", "2026-01-01T00:05:00.25Z"}));
  EXPECT_EQ(again.request_id, first.request_id);
  // Still one call after two answers, so the second came from the store.
  EXPECT_EQ(minter->calls, 1);
}

// Two refusals from different places: the demo policy, which answers before the minter is asked,
// and the minter's own failure, whose text is passed on as the message.
TEST_F(WorkerTest, MobilePairingRefusals) {
  auto minter = std::make_shared<CountingMinter>();
  worker_.MobilePairing = minter;
  worker_.Demo = true;
  auto [demo, err] = Handle(MakeTicket("MOBILE_PAIRING", "{}"));
  ASSERT_FALSE(err);
  ASSERT_TRUE(demo.error);
  EXPECT_EQ(demo.error->code, "DEMO_POLICY");
  EXPECT_EQ(demo.error->message, "a demo server allows one activation per realm");
  EXPECT_EQ(minter->calls, 0);
  EXPECT_TRUE(Stored("MOBILE_PAIRING"));

  worker_.Demo = false;
  minter->fail = base::Error::New("realm_id must be a UUID");
  // The demo refusal is stored under the default operation, so this ticket needs ids of its own to
  // reach the minter.
  auto [failed, failed_err] = Handle(MakeTicket("MOBILE_PAIRING", "{}",
                                                "88888888-2222-4333-8444-000000000001",
                                                "99999999-2222-4333-8444-000000000001"));
  ASSERT_FALSE(failed_err);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "MOBILE_PAIRING_FAILED");
  EXPECT_EQ(failed.error->message, "realm_id must be a UUID");
}

// Detaching fails first, then succeeds, then is replayed, all with one ticket. The failure must
// stay open for a retry, whereas the success is final.
TEST_F(WorkerTest, ClientDeactivateDetachesTheSessionClient) {
  auto detacher = std::make_shared<CountingDetacher>();
  worker_.ClientDetacher = detacher;
  detacher->fail = base::Error::New("activation lock busy");
  const v1::Ticket t = MakeTicket("CLIENT_DEACTIVATE", "{}");
  auto [retry, err] = Handle(t);
  ASSERT_FALSE(err);
  ASSERT_TRUE(retry.error);
  EXPECT_EQ(retry.error->code, "CLIENT_DETACH_RETRY");
  EXPECT_EQ(retry.error->message, "activation lock busy");
  EXPECT_FALSE(Stored("CLIENT_DEACTIVATE"));

  detacher->fail = {};
  auto [done, done_err] = Handle(t);
  ASSERT_FALSE(done_err);
  EXPECT_EQ(done.result.text, R"({"service_revision":42})");
  // The payload is empty, so the client to detach can only be taken from the session.
  EXPECT_EQ(detacher->client, kClient);
  auto [again, again_err] = Handle(t);
  ASSERT_FALSE(again_err);
  v1::ClientDeactivateResult stored;
  ASSERT_FALSE(base::json::Decode(again.result.text, stored));
  EXPECT_EQ(stored.service_revision, 42);
  // One failed and one successful call; the replay made none.
  EXPECT_EQ(detacher->calls, 2);
}

constexpr const char* kRepoID = "7a7a7a7a-2222-4333-8444-555555555555";

// A backend and activator that remember their calls.
class RecordingBackend final : public Backend, public Activator {
 public:
  base::Result<Repository> Create(const base::Context&, const std::string& op,
                                  const std::string& realm, const std::string& name) override {
    // The name stands in brackets so that spaces left at its ends would show in the comparison.
    // The call is recorded before it may fail, so refused attempts are counted as well.
    created.push_back(op + " " + realm + " [" + name + "]");
    if (fail) return base::Fail(fail);
    return result;
  }
  base::Result<base::Time> Delete(const base::Context&, const std::string&, const std::string&,
                                  const std::string&) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Error Activate(const base::Context&, const std::string& repo,
                       const std::string& realm) const override {
    activated.push_back(repo + " " + realm);
    // An empty error means success. The same member also fails Create, so a test must reset it
    // before the next step.
    return fail;
  }
  std::vector<std::string> created;
  mutable std::vector<std::string> activated;
  base::Error fail;
  Repository result{kRepoID, std::string("svn+ssh://_torvex-client@h/") + kRepoID};
};

// Walks one operation through preflight, creation and initial commit, the order in which a client
// sets up a repository. The reservation made by the preflight has to last until the commit is
// acknowledged, and a failure at either later step must leave that step open for a retry.
TEST_F(WorkerTest, CreationAndInitialCommitRunThroughBackendAndActivator) {
  auto backend = std::make_shared<RecordingBackend>();
  worker_.Backend = backend;
  worker_.Activator = backend;
  ASSERT_FALSE(Handle(MakeTicket("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})")).second);
  const std::string reservation = dir_ + "/reservations";
  ASSERT_FALSE(fs::is_empty(reservation));

  // A failing backend is answered for a retry and nothing is stored.
  backend->fail = base::Error::New("svnadmin create: exit status 1: boom");
  // The request id differs from the preflight's while the operation id is the same, and it is the
  // operation that leads to the reservation. The spaces and the tab around the name must be
  // trimmed before the backend sees it.
  v1::Ticket create = MakeTicket("CREATE_REPOSITORY", R"({"name":"  Docs \t"})",
                                 "88888888-2222-4333-8444-000000000002");
  auto [retry, retry_err] = Handle(create);
  ASSERT_FALSE(retry_err) << retry_err.text();
  EXPECT_EQ(retry.error->code, "CREATE_REPOSITORY_RETRY");
  EXPECT_EQ(retry.error->message, "svnadmin create: exit status 1: boom");
  EXPECT_FALSE(Stored("CREATE_REPOSITORY"));

  backend->fail = {};
  // The very ticket that failed is sent again and now reaches the backend a second time.
  auto [created, err] = Handle(create);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(created.status, "ok");
  v1::CreateRepositoryResult body;
  ASSERT_FALSE(base::json::Decode(created.result.text, body));
  EXPECT_EQ(body.repo_id, kRepoID);
  EXPECT_EQ(backend->created.back(), std::string(kOperation) + " " + kRealm + " [Docs]");
  EXPECT_TRUE(Stored("CREATE_REPOSITORY"));
  auto [replayed, replay_err] = Handle(create);
  EXPECT_FALSE(replay_err) << replay_err.text();
  v1::CreateRepositoryResult replayed_body;
  ASSERT_FALSE(base::json::Decode(replayed.result.text, replayed_body));
  EXPECT_EQ(replayed_body, body) << "a repeat replays";
  EXPECT_EQ(replayed.completed_at, created.completed_at);
  // One failed and one successful creation. The replay did not reach the backend, which would
  // otherwise be asked to create the repository again.
  EXPECT_EQ(backend->created.size(), 2u);

  // INITIAL_COMMIT: the activator's refusal is a retry; success is stored
  // and releases the reservation, also for a session that cannot create.
  session_.CanCreateRepositories = false;
  v1::Ticket commit = MakeTicket("INITIAL_COMMIT",
                                 std::string(R"({"repo_id":")") + kRepoID + R"(","revision":1,"paths":2})",
                                 "88888888-2222-4333-8444-000000000004");
  backend->fail = base::Error::New("repository state \"deleted\" cannot be activated");
  auto [refused, refused_err] = Handle(commit);
  ASSERT_FALSE(refused_err) << refused_err.text();
  EXPECT_EQ(refused.error->code, "INITIAL_COMMIT_RETRY");
  // The refused commit keeps the reservation, as the retry still depends on the space.
  EXPECT_FALSE(fs::is_empty(reservation));
  backend->fail = {};
  auto [done, done_err] = Handle(commit);
  ASSERT_FALSE(done_err) << done_err.text();
  EXPECT_NE(done.result.text.find("\"acknowledged\":true"), std::string::npos);
  // The realm comes from the session; the payload names only the repository.
  EXPECT_EQ(backend->activated.back(), std::string(kRepoID) + " " + kRealm);
  EXPECT_TRUE(Stored("INITIAL_COMMIT"));
  // The reservation is given back only now, after the activator has accepted.
  EXPECT_TRUE(fs::is_empty(reservation));
}

// An answer that lacks the id or the URL is an error and gives no result, since a saved one would
// be replayed with the gap in it.
TEST_F(WorkerTest, BackendAnswerWithoutIdOrURLIsNoResult) {
  auto backend = std::make_shared<RecordingBackend>();
  worker_.Backend = backend;
  // Without a ledger no preflight is needed, so the ticket goes straight to the backend.
  worker_.Reservations = nullptr;
  // The second case has a URL of white space only, which counts as missing just like the empty id
  // in the first.
  for (Repository incomplete : {Repository{"", "u"}, Repository{"r", " \n"}}) {
    backend->result = incomplete;
    auto [result, err] = Handle(MakeTicket("CREATE_REPOSITORY", R"({"name":"Docs"})"));
    EXPECT_EQ(err.text(), "backend returned incomplete repository");
  }
  EXPECT_FALSE(Stored("CREATE_REPOSITORY"));
  EXPECT_TRUE(Handle(MakeTicket("CREATE_REPOSITORY", R"({"name":"Docs","x":1})")).second);
}

// A deletion check and backend that answer as told and count their calls.
class ScriptedDeletion final : public Backend, public GenericDeleteAuthority {
 public:
  base::Result<Repository> Create(const base::Context&, const std::string&, const std::string&,
                                  const std::string&) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Result<base::Time> Delete(const base::Context&, const std::string& op,
                                  const std::string& realm, const std::string& repo) override {
    // Recorded before the failure check, so the length of this list is the number of attempts.
    deleted.push_back(op + " " + realm + " " + repo);
    if (fail) return base::Fail(fail);
    return retain;
  }
  base::Error AuthorizeGenericDelete(const base::Context&, const std::string&,
                                     const std::string&) const override {
    ++checks;
    return refusal;
  }
  std::vector<std::string> deleted;
  mutable int checks = 0;
  base::Error refusal;
  base::Error fail;
  // The fraction has trailing zeros on purpose: .123400 has to be answered as .1234.
  base::Time retain = *base::ParseRFC3339("2026-02-01T00:00:00.123400Z");
};

// Two stages can stop a deletion: the generic check and the backend. For each, the table has
// causes that are final and stored and causes that may pass and are answered for a retry. A
// refusal by the check must keep the backend from being called at all.
TEST_F(WorkerTest, DeletionRefusalsAreStoredOrRetriedByTheirCause) {
  RepositoryOwnershipError foreign{"/srv/repos/x", "db/current", 65534, 0};
  // The ownership error is hidden under another message. The worker must find it by type and
  // answer with its own text, without the outer prefix. The special purpose case is the opposite:
  // there the wrapping text is the expected message.
  const base::Error wrapped_foreign = base::Error::Wrapping(
      base::Error::Typed(foreign, foreign.Error()), "outer: " + foreign.Error());
  struct Case {
    const char* name;
    base::Error refusal;  // of the generic check
    base::Error fail;     // of the backend
    std::string code;
    std::string message;
    bool stored;
    int deletes;
  };
  const std::vector<Case> cases = {
      {"special purpose", base::Error::Wrapping(ErrSpecialPurposeDeletion, "w"), {},
       "DELETE_REPOSITORY_SPECIAL_PURPOSE", "w", true, 0},
      {"upload channels", ErrRepositoryHasUploadChannels, {},
       "DELETE_REPOSITORY_HAS_UPLOAD_CHANNELS", ErrRepositoryHasUploadChannels.text(), true, 0},
      {"authority unreadable", base::Error::New("svn up failed"), {}, "DELETE_REPOSITORY_RETRY",
       "svn up failed", false, 0},
      {"foreign files", {}, wrapped_foreign, "DELETE_REPOSITORY_OWNERSHIP", foreign.Error(), true,
       1},
      {"backend failure", {}, base::Error::New("svnadmin dump: exit status 1: no"),
       "DELETE_REPOSITORY_RETRY", "svnadmin dump: exit status 1: no", false, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto deletion = std::make_shared<ScriptedDeletion>();
    deletion->refusal = c.refusal;
    deletion->fail = c.fail;
    worker_.Backend = deletion;
    worker_.GenericDelete = deletion;
    // Every case gets an operation id of its own, because stored refusals would otherwise be
    // replayed to the next one. The counter fills the last digit of the id, so the table can hold
    // at most nine cases.
    const std::string op = "99999999-2222-4333-8444-00000000000" + std::to_string(++n);
    v1::Ticket t = MakeTicket("DELETE_REPOSITORY", std::string(R"({"repo_id":")") + kRepoID + "\"}",
                              kRequest, op);
    auto [result, err] = Handle(t);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, c.code);
    EXPECT_EQ(result.error->message, c.message);
    // The check runs exactly once in every case, also when the backend fails afterwards.
    EXPECT_EQ(deletion->checks, 1);
    EXPECT_EQ(static_cast<int>(deletion->deleted.size()), c.deletes);
    // Stored looks only under the default operation, so the store is asked directly here.
    auto stored = worker_.Store->Load(op, "DELETE_REPOSITORY");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->has_value(), c.stored);
  }
}

// No generic check is set, and the deletion goes to the backend without one. The answer carries
// the backend's retention time, formatted without trailing zeros.
TEST_F(WorkerTest, DeletionAnswersTheRetentionAndReplaysIt) {
  auto deletion = std::make_shared<ScriptedDeletion>();
  worker_.Backend = deletion;
  v1::Ticket t =
      MakeTicket("DELETE_REPOSITORY", std::string(R"({"repo_id":")") + kRepoID + "\"}");
  auto [result, err] = Handle(t);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.result.text,
            std::string(R"({"repo_id":")") + kRepoID + R"(","retain_until":"2026-02-01T00:00:00.1234Z"})");
  EXPECT_EQ(deletion->deleted, (std::vector<std::string>{std::string(kOperation) + " " + kRealm +
                                                         " " + kRepoID}));
  // A second run of the backend would now give another time, so an equal answer proves the replay.
  deletion->retain = base::Time();
  auto [replayed, replay_err] = Handle(t);
  ASSERT_FALSE(replay_err);
  v1::DeleteRepositoryResult first, again;
  ASSERT_FALSE(base::json::Decode(result.result.text, first));
  ASSERT_FALSE(base::json::Decode(replayed.result.text, again));
  EXPECT_EQ(again, first);
  EXPECT_EQ(deletion->deleted.size(), 1u);

  worker_.Backend = nullptr;
  // The ids are new, because a stored result under the old ones could answer before the missing
  // backend is noticed. A missing backend is an error and not a refusal with a code.
  EXPECT_EQ(Handle(MakeTicket("DELETE_REPOSITORY", std::string(R"({"repo_id":")") + kRepoID + "\"}",
                              "88888888-2222-4333-8444-000000000009",
                              "99999999-2222-4333-8444-000000000009"))
                .second.text(),
            "repository backend is required");
}

// A dump loader that remembers its calls.
class RecordingLoader final : public DumpLoader {
 public:
  base::Result<LoadedDump> Load(const base::Context&, const std::string& realm,
                                const std::string& repo, const std::string& op, bool ignore,
                                std::optional<std::int64_t> keep) const override {
    // Both optional settings are written out, the second as none when it is absent, so the test
    // can see whether a left-out field stayed left out.
    calls.push_back(realm + " " + repo + " " + op + " " + (ignore ? "ignore" : "all") + " " +
                    (keep ? std::to_string(*keep) : "none"));
    if (fail) return base::Fail(fail);
    return LoadedDump{"old-uuid", "new-uuid", "r2:r9", {{"svnadmin", "svnadmin, version 1.14.2"}}};
  }
  mutable std::vector<std::string> calls;
  base::Error fail;
};

// Loading a dump differs from creation and deletion: a failure is final too. The test checks one
// success and one failure, each sent twice, and compares the number of loads.
TEST_F(WorkerTest, DumpLoadAnswersAreFinalAndReplayed) {
  auto loader = std::make_shared<RecordingLoader>();
  worker_.DumpLoader = loader;
  const std::string payload =
      std::string(R"({"repo_id":")") + kRepoID + R"(","keep_last_revisions":8})";
  auto [ok, err] = Handle(MakeTicket("LOAD_REPOSITORY_DUMP", payload));
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.result.text, std::string(R"({"repo_id":")") + kRepoID +
                                R"(","old_uuid":"old-uuid","new_uuid":"new-uuid",)"
                                R"("source_revision_range":"r2:r9",)"
                                R"("tool_versions":{"svnadmin":"svnadmin, version 1.14.2"}})");
  v1::LoadRepositoryDumpResult first, replayed;
  ASSERT_FALSE(base::json::Decode(ok.result.text, first));
  ASSERT_FALSE(base::json::Decode(
      Handle(MakeTicket("LOAD_REPOSITORY_DUMP", payload)).first.result.text, replayed));
  EXPECT_EQ(replayed.source_revision_range, first.source_revision_range);
  EXPECT_EQ(replayed.new_uuid, first.new_uuid);
  // The single entry covers both points: the payload's 8 arrived with the ignore flag off, and the
  // repeat above caused no second load.
  EXPECT_EQ(loader->calls,
            std::vector<std::string>{std::string(kRealm) + " " + kRepoID + " " + kOperation +
                                     " all 8"});

  // A failure is stored like a success: the repeat gets it without a load.
  loader->fail = base::Error::New("LOAD_REPOSITORY_DUMP: carrier does not look like an SVN dump");
  const std::string op2 = "99999999-2222-4333-8444-000000000002";
  // A new operation id keeps the stored success out of the way, and the payload leaves out the
  // revision limit.
  const v1::Ticket failing = MakeTicket(
      "LOAD_REPOSITORY_DUMP", std::string(R"({"repo_id":")") + kRepoID + R"("})", kRequest, op2);
  for (int i = 0; i < 2; ++i) {
    auto [failed, failed_err] = Handle(failing);
    ASSERT_FALSE(failed_err) << failed_err.text();
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, "LOAD_REPOSITORY_DUMP_FAILED");
    EXPECT_EQ(failed.error->message, loader->fail.text());
  }
  // One load for the success and one for the failure; neither repeat added another.
  EXPECT_EQ(loader->calls.size(), 2u);

  session_.CanCreateRepositories = false;
  // Again a new operation id, so that the gate answers and not a stored result.
  auto [refused, refused_err] = Handle(MakeTicket(
      "LOAD_REPOSITORY_DUMP", payload, kRequest, "99999999-2222-4333-8444-000000000003"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "LOAD_REPOSITORY_DUMP_FORBIDDEN");
  // The count has not moved, so the gate refused before the loader was reached.
  EXPECT_EQ(loader->calls.size(), 2u);
}

}  // namespace
}  // namespace torvex::repoworker
