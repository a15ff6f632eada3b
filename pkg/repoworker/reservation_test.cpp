/*
 * Drives FileReservationLedger through Reserve, Ensure and Release in a temporary directory and
 * compares both the answers and the files left on disk. Most tests use FakeCapacity, whose free
 * space can be changed between calls, and pass the time in explicitly, so expiry is tested without
 * waiting. The last fixture swaps in FilesystemCapacity over a small tmpfs. The expected
 * requirements fit twice the content plus 64 MiB: 100,000,000 bytes need 200,000,000 + 67,108,864
 * = 267,108,864.
 */
#include "pkg/repoworker/reservation.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::WriteText;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr const char* kOpA = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr const char* kOpB = "0b0b0b0b-0000-4000-8000-00000000000b";
constexpr const char* kOpC = "0c0c0c0c-0000-4000-8000-00000000000c";

// A checker whose free space the test sets; it remembers what it was asked.
class FakeCapacity final : public CapacityChecker {
 public:
  base::Result<SpaceCheck> Check(const base::Context&, std::int64_t content) const override {
    // Noted before the failure is returned, so an empty list proves that the checker was not
    // called at all.
    asked.push_back(content);
    if (failure) return base::Fail(failure);
    return SpaceCheck{.available = available, .required = RequiredBytes(content)};
  }
  std::int64_t available = 0;
  base::Error failure;
  // Mutable because Check is const and the ledger holds its checker as a pointer to const.
  mutable std::vector<std::int64_t> asked;
};

const base::Time kNow = base::Time::FromUnix(1767225600, 250000000);  // 2026-01-01T00:00:00.25Z

class ReservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("reservation-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    capacity_ = std::make_shared<FakeCapacity>();
    capacity_->available = 1000 * kMiB;
    // Neither this directory nor its parent exists yet; the ledger's first operation has to create
    // both levels.
    ledger_.Root = dir_ + "/results/reservations";
    // The fixture keeps the same object, so setting capacity_->available changes what the ledger
    // sees on its next call.
    ledger_.Capacity = capacity_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Repeats the ledger's own naming rule, so tests can read, plant or block a record directly.
  std::string record(const std::string& id) const { return ledger_.Root + "/" + id + ".json"; }

  // Needs Root to exist, since the iterator throws on a missing directory; call it after an
  // operation has run.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(ledger_.Root)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<FakeCapacity> capacity_;
  FileReservationLedger ledger_;
};

// Nothing else is reserved at first, so A sees all the free space. B then sees 1,048,576,000 -
// 267,108,864 = 781,467,136, because only other operations' claims are subtracted.
TEST_F(ReservationTest, ReserveWritesThePrivateRecordAndSubtractsOthers) {
  auto [a, err] = ledger_.Reserve(base::Background(), kOpA, 100'000'000, kNow);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(a.available, 1000 * kMiB);
  EXPECT_EQ(a.required, 267'108'864);
  // The default lifetime of 24 hours is 86,400 seconds, and the quarter second of kNow is kept.
  EXPECT_EQ(a.expires_at, base::Time::FromUnix(1767225600 + 86400, 250000000));
  // Compares the whole file, which pins the member order, the two-space indent and the final
  // newline.
  EXPECT_EQ(ReadText(record(kOpA)), std::string("{\n  \"operation_id\": \"") + kOpA + "\",\n" +
                                        "  \"content_bytes\": 100000000,\n" +
                                        "  \"required_bytes\": 267108864,\n" +
                                        "  \"expires_at\": \"2026-01-02T00:00:00.25Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(record(kOpA).c_str(), &st), 0);
  // The mask covers the set-id and sticky bits as well as the permissions, so none of them may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(ledger_.Root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto [b, err_b] = ledger_.Reserve(base::Background(), kOpB, 0, kNow);
  ASSERT_FALSE(err_b) << err_b.text();
  EXPECT_EQ(b.available, 1000 * kMiB - 267'108'864);
  // Empty content still claims 64 MiB, which is why later tests can cause a shortage with a
  // content size of 0.
  EXPECT_EQ(b.required, 64 * kMiB);
  EXPECT_EQ(names(),
            (std::set<std::string>{std::string(kOpA) + ".json", std::string(kOpB) + ".json"}));
}

// The new claim needs 2 * 110,000,000 + 67,108,864 = 287,108,864 of 300,000,000. With the old
// claim subtracted, only 32,891,136 would be left.
TEST_F(ReservationTest, ReservingAgainReplacesTheOperationsOwnClaim) {
  capacity_->available = 300'000'000;
  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpA, 100'000'000, kNow).second);
  // Counted against itself the second claim would not fit.
  auto [again, err] =
      ledger_.Reserve(base::Background(), kOpA, 110'000'000, kNow.add(std::chrono::hours(1)));
  ASSERT_FALSE(err) << err.text();
  // The full free space is reported, as the operation's own earlier claim is not taken off.
  EXPECT_EQ(again.available, 300'000'000);
  EXPECT_NE(ReadText(record(kOpA)).find("\"content_bytes\": 110000000"), std::string::npos);
  EXPECT_NE(ReadText(record(kOpA)).find("2026-01-02T01:00:00.25Z"), std::string::npos);
}

TEST_F(ReservationTest, ShortageReportsTheNumbersAndWritesNothing) {
  // Enough for A's claim of 267,108,864, which stays live through all the cases below.
  capacity_->available = 600'000'000;
  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpA, 100'000'000, kNow).second);
  struct Case {
    std::int64_t available;
    std::int64_t content;
    std::int64_t want_available;
  };
  const Case cases[] = {
      // 600,000,000 - 267,108,864 left: too little for 2,100,000,000.
      {600'000'000, 1'000'000'000, 332'891'136},
      // The other live reservation claims more than is free: nothing is left.
      {200'000'000, 0, 0},
      {267'108'864, 0, 0},
  };
  for (const Case& c : cases) {
    // Free space shrinks after A was granted, as it would if something else filled the disk; A's
    // claim still counts in full.
    capacity_->available = c.available;
    auto [got, err] = ledger_.Reserve(base::Background(), kOpB, c.content, kNow);
    EXPECT_TRUE(err.is(ErrReservationUnavailable)) << c.available << ": " << err.text();
    EXPECT_EQ(err.text(), "storage reservation is unavailable");
    EXPECT_EQ(got.available, c.want_available) << c.available;
    // On a shortage the requirement is reported too, so a caller can show how much was needed
    // against how much was left.
    EXPECT_EQ(got.required, RequiredBytes(c.content));
    EXPECT_TRUE(got.expires_at.is_zero());
  }
  // Only A's file exists, so none of the refused attempts left a record for B.
  EXPECT_EQ(names(), (std::set<std::string>{std::string(kOpA) + ".json"}));

  // Exactly enough is enough.
  capacity_->available = 267'108'864 + 64 * kMiB;
  // A's claim takes 267,108,864 and leaves 67,108,864, the very amount B requires; the comparison
  // refuses only when less is left.
  auto [fits, err] = ledger_.Reserve(base::Background(), kOpB, 0, kNow);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(fits.available, 64 * kMiB);
}

// Uses the two instants on either side of the limit: one nanosecond before the expiry A's claim
// still blocks B, and at the expiry itself it does not.
TEST_F(ReservationTest, ExpiredRecordsAreSweptAndNotCounted) {
  capacity_->available = 300'000'000;
  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpA, 100'000'000, kNow).second);
  const base::Time expiry = kNow.add(kDefaultReservationTTL);
  // Just before its expiry the claim still counts.
  auto [before, err] =
      ledger_.Reserve(base::Background(), kOpB, 0, expiry.add(-std::chrono::nanoseconds(1)));
  // B needs 67,108,864, but A's claim leaves just 32,891,136 of the 300,000,000.
  EXPECT_TRUE(err.is(ErrReservationUnavailable));
  EXPECT_EQ(before.available, 300'000'000 - 267'108'864);
  // At its expiry it is gone: deleted by the sweep, not subtracted.
  auto [at, err_at] = ledger_.Reserve(base::Background(), kOpB, 0, expiry);
  EXPECT_FALSE(err_at) << err_at.text();
  EXPECT_EQ(at.available, 300'000'000);
  // B's own call removed A's file; the sweep runs as part of Reserve and needs no separate step.
  EXPECT_FALSE(std::filesystem::exists(record(kOpA)));
}

TEST_F(ReservationTest, TTLAppliesFromEachWrite) {
  ledger_.TTL = std::chrono::minutes(5);
  auto [got, err] = ledger_.Reserve(base::Background(), kOpA, 1, kNow);
  ASSERT_FALSE(err);
  EXPECT_EQ(got.expires_at, kNow.add(std::chrono::minutes(5)));
  // A negative TTL is treated like zero, so the default of 24 hours applies rather than an expiry
  // in the past.
  ledger_.TTL = -std::chrono::seconds(1);
  // The same operation reserves again at the same time, so the changed expiry can only come from
  // the TTL.
  std::tie(got, err) = ledger_.Reserve(base::Background(), kOpA, 1, kNow);
  ASSERT_FALSE(err);
  EXPECT_EQ(got.expires_at, kNow.add(std::chrono::hours(24)));
}

TEST_F(ReservationTest, EnsureRenewsAgainstTheSpaceNow) {
  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpA, 100'000'000, kNow).second);
  // Forgets the question asked by Reserve, so the list below shows only what Ensure asked.
  capacity_->asked.clear();

  // Past its expiry but not yet swept: renewed from now, its content size
  // asked again and its requirement taken from the answer.
  const base::Time later = kNow.add(std::chrono::hours(30));
  // Thirty hours is six past A's expiry. It still succeeds because Ensure loads the record before
  // its own sweep deletes the file, then writes it again.
  ASSERT_FALSE(ledger_.Ensure(base::Background(), kOpA, later));
  // Ensure is given no size; the one it asks about comes from the stored record.
  EXPECT_EQ(capacity_->asked, std::vector<std::int64_t>{100'000'000});
  EXPECT_EQ(ReadText(record(kOpA)), std::string("{\n  \"operation_id\": \"") + kOpA + "\",\n" +
                                        "  \"content_bytes\": 100000000,\n" +
                                        "  \"required_bytes\": 267108864,\n" +
                                        "  \"expires_at\": \"2026-01-03T06:00:00.25Z\"\n}\n");

  // Once a sweep has removed a lapsed record there is nothing to renew.
  ASSERT_FALSE(
      ledger_.Reserve(base::Background(), kOpB, 0, later.add(std::chrono::hours(25))).second);
  // A was renewed until 24 hours after later, and B's call came at 25 hours, so that call's sweep
  // deleted it.
  EXPECT_FALSE(std::filesystem::exists(record(kOpA)));
  EXPECT_TRUE(ledger_.Ensure(base::Background(), kOpA, later).is(ErrReservationUnavailable));
}

// Covers the refusals in turn: no record, an id that is no UUID, too little space, and the
// operation's own record being unusable.
TEST_F(ReservationTest, EnsureRefusals) {
  EXPECT_TRUE(ledger_.Ensure(base::Background(), kOpA, kNow).is(ErrReservationUnavailable));
  EXPECT_TRUE(
      ledger_.Ensure(base::Background(), "../../outside", kNow).is(ErrReservationUnavailable));

  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpA, 100'000'000, kNow).second);
  // B's equal claim is the one subtracted when A is renewed; A's own is left out.
  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpB, 100'000'000, kNow).second);
  // Too little space now for the others and this one.
  capacity_->available = 267'108'864 * 2 - 1;
  // One byte short: B's claim leaves 267,108,863, and A needs 267,108,864.
  EXPECT_TRUE(ledger_.Ensure(base::Background(), kOpA, kNow).is(ErrReservationUnavailable));
  capacity_->available = 267'108'864;
  // B's claim alone equals the free space, so the refusal comes while the other claims are still
  // being subtracted.
  EXPECT_TRUE(ledger_.Ensure(base::Background(), kOpA, kNow).is(ErrReservationUnavailable));
  capacity_->available = 267'108'864 * 2;
  // Twice the claim leaves exactly what A needs, and an exact fit is enough here as in Reserve.
  EXPECT_FALSE(ledger_.Ensure(base::Background(), kOpA, kNow));

  // An unreadable expiry of its own record, or a record of another id.
  WriteText(record(kOpA), std::string(R"({"operation_id":")") + kOpA +
                              R"(","content_bytes":1,"required_bytes":1,"expires_at":"soon"})");
  base::Error err = ledger_.Ensure(base::Background(), kOpA, kNow);
  // The record itself loads, since loading does not parse the expiry; Ensure then rejects "soon"
  // with an error of its own.
  EXPECT_TRUE(err.is(ErrInvalidReservationExpiry)) << err.text();
  EXPECT_EQ(err.text(), "invalid storage reservation expiry");
  WriteText(record(kOpA),
            std::string(R"({"operation_id":")") + kOpB +
                R"(","content_bytes":1,"required_bytes":1,"expires_at":"2030-01-01T00:00:00Z"})");
  // Loading fails because the id inside differs from the file name, and Ensure reports any load
  // failure as having no reservation.
  EXPECT_TRUE(ledger_.Ensure(base::Background(), kOpA, kNow).is(ErrReservationUnavailable));
}

TEST_F(ReservationTest, ReleaseDropsTheRecord) {
  // Also the first operation on a missing Root creates it.
  ASSERT_FALSE(ledger_.Release(kOpA));
  EXPECT_TRUE(std::filesystem::is_directory(ledger_.Root));
  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpA, 0, kNow).second);
  ASSERT_FALSE(ledger_.Release(kOpA));
  EXPECT_TRUE(names().empty());
  // Release refuses an id that is no UUID with the ID error, whereas Ensure answers such an id as
  // unavailable.
  base::Error err = ledger_.Release("../x");
  EXPECT_TRUE(err.is(ErrReservationOperationID));
  EXPECT_EQ(err.text(), "reservation operation ID must be UUID");
}

TEST_F(ReservationTest, IncompleteLedgerAndBadIDs) {
  // An empty Root and a relative one are both refused, since the ledger demands a path that begins
  // with a slash.
  for (const std::string& root : {std::string(), std::string("reservations")}) {
    FileReservationLedger ledger;
    ledger.Root = root;
    ledger.Capacity = capacity_;
    EXPECT_TRUE(ledger.Reserve(base::Background(), kOpA, 0, kNow)
                    .second.is(ErrReservationLedgerIncomplete));
    EXPECT_TRUE(ledger.Ensure(base::Background(), kOpA, kNow).is(ErrReservationLedgerIncomplete));
    // Release asks for no space, yet it goes through the same setup check and fails alike.
    EXPECT_TRUE(ledger.Release(kOpA).is(ErrReservationLedgerIncomplete));
  }
  FileReservationLedger no_checker;
  // Root is valid here, so the missing checker alone causes the refusal.
  no_checker.Root = ledger_.Root;
  base::Error err = no_checker.Reserve(base::Background(), kOpA, 0, kNow).second;
  EXPECT_EQ(err.text(), "storage reservation ledger is incomplete");

  auto [zero, bad_id] = ledger_.Reserve(base::Background(), "not-a-uuid", 0, kNow);
  EXPECT_TRUE(bad_id.is(ErrReservationOperationID));
  EXPECT_EQ(zero.available, 0);
  EXPECT_EQ(zero.required, 0);
  // The setup and the id are both checked before the capacity, so none of these calls reached the
  // checker.
  EXPECT_TRUE(capacity_->asked.empty());
}

TEST_F(ReservationTest, CheckerErrorsComeBackUnchanged) {
  capacity_->failure = base::Error::New("statfs: injected");
  auto [got, err] = ledger_.Reserve(base::Background(), kOpA, 0, kNow);
  // The checker's error must arrive as it is, not wrapped and not turned into a shortage.
  EXPECT_EQ(err, capacity_->failure);
  EXPECT_EQ(got.required, 0);
  capacity_->failure = {};
  // Ensure needs a stored record to get as far as the checker; without one it would answer
  // unavailable and never meet the second failure.
  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpA, 0, kNow).second);
  capacity_->failure = base::Error::New("statfs: injected again");
  EXPECT_EQ(ledger_.Ensure(base::Background(), kOpA, kNow), capacity_->failure);
}

// Everything planted here is passed over except the last record, whose claim of 100,000,000 is the
// only one subtracted.
TEST_F(ReservationTest, TheSweepSkipsWhatIsNoRecord) {
  capacity_->available = 300'000'000;
  // A directory is skipped even though its name ends like a record's.
  std::filesystem::create_directories(ledger_.Root + "/sub.json");
  WriteText(ledger_.Root + "/.reservation-0123abcd.tmp", "{half");
  WriteText(ledger_.Root + "/notes.txt", "not a record");
  WriteText(ledger_.Root + "/" + kOpC + ".json.bak", "{");
  // Members it does not know are ignored.
  WriteText(
      record(kOpC),
      std::string(R"({"operation_id":")") + kOpC +
          R"(","content_bytes":1,"required_bytes":100000000,"expires_at":"2030-01-01T00:00:00Z","by":"hand"})");
  auto [got, err] = ledger_.Reserve(base::Background(), kOpA, 0, kNow);
  ASSERT_FALSE(err) << err.text();
  // The 300,000,000 free less the hand-written claim; had any other entry been read as a record,
  // Reserve would have failed instead.
  EXPECT_EQ(got.available, 200'000'000);
}

// The damaged record belongs to C, an operation that neither call is about. It still stops both,
// since its claim cannot be counted and ignoring it could promise the same space twice.
TEST_F(ReservationTest, ABadRecordStopsReserveAndEnsureButNotRelease) {
  // Gives A a good record, so Ensure gets past its own load and meets C's record in the sweep.
  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpA, 0, kNow).second);
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: any error but ErrInvalidReservation's text
  };
  // The opening members of a record with the right id, so that those cases fail on the value after
  // it and not on the id.
  const std::string head = std::string(R"({"operation_id":")") + kOpC + "\",";
  const std::vector<Case> cases = {
      {"another id",
       std::string(R"({"operation_id":")") + kOpB +
           R"(","content_bytes":1,"required_bytes":1,"expires_at":"2030-01-01T00:00:00Z"})",
       "invalid storage reservation"},
      {"negative content",
       head + R"("content_bytes":-1,"required_bytes":1,"expires_at":"2030-01-01T00:00:00Z"})",
       "invalid storage reservation"},
      {"negative requirement",
       head + R"("content_bytes":1,"required_bytes":-1,"expires_at":"2030-01-01T00:00:00Z"})",
       "invalid storage reservation"},
      {"undecodable", "{", ""},
      {"wrong kind",
       head + R"("content_bytes":"1","required_bytes":1,"expires_at":"2030-01-01T00:00:00Z"})", ""},
      {"bad expiry", head + R"("content_bytes":1,"required_bytes":1,"expires_at":"tomorrow"})", ""},
  };
  for (const Case& c : cases) {
    WriteText(record(kOpC), c.text);
    // B has no record of its own, so the error can only come from reading C's.
    base::Error reserve = ledger_.Reserve(base::Background(), kOpB, 0, kNow).second;
    base::Error ensure = ledger_.Ensure(base::Background(), kOpA, kNow);
    for (const base::Error& err : {reserve, ensure}) {
      ASSERT_TRUE(err) << c.name;
      // Damage must not look like a shortage: unavailable would tell the caller that space is
      // lacking or that the reservation is gone.
      EXPECT_FALSE(err.is(ErrReservationUnavailable)) << c.name << ": " << err.text();
      if (!c.want.empty()) {
        EXPECT_EQ(err.text(), c.want) << c.name;
      } else {
        // Text that cannot be decoded or a time that cannot be parsed returns its own error, not
        // the one for implausible values.
        EXPECT_NE(err.text(), "invalid storage reservation") << c.name;
      }
    }
    // The sweep comes before the write, so a failed sweep leaves no new record.
    EXPECT_FALSE(std::filesystem::exists(record(kOpB))) << c.name;
    // Release opens no record, so it works beside the damaged one, and B having no file is no
    // error.
    EXPECT_FALSE(ledger_.Release(kOpB)) << c.name;
  }
  std::filesystem::remove(record(kOpC));
  // With C's file gone the same call succeeds, which shows that nothing else was blocking it.
  EXPECT_FALSE(ledger_.Reserve(base::Background(), kOpB, 0, kNow).second);
}

TEST_F(ReservationTest, FailedWriteKeepsThePreviousRecord) {
  ASSERT_FALSE(ledger_.Reserve(base::Background(), kOpA, 5, kNow).second);
  const std::string before = ReadText(record(kOpA));
  // The record's name is taken by a non-empty directory: the rename fails.
  std::filesystem::remove(record(kOpB));
  // The sweep skips this directory despite its name, so Reserve gets as far as writing and fails
  // only there.
  std::filesystem::create_directories(record(kOpB) + "/x");
  auto [got, err] = ledger_.Reserve(base::Background(), kOpB, 0, kNow);
  EXPECT_TRUE(err) << "rename over a directory succeeded";
  // A failed write returns zeros rather than the figures already worked out, so no claim appears
  // to have been granted.
  EXPECT_EQ(got.available, 0);
  EXPECT_EQ(ReadText(record(kOpA)), before);
  // The temporary file must be cleaned up when the rename fails.
  for (const std::string& name : names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// The ledger over the real statfs of a small file system.
class RealCapacityReservationTest : public ::testing::Test {
 protected:
  // Only repos is mounted. The ledger's Root lies outside it, so writing records does not use up
  // the space being measured.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("reservation-fs-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    std::filesystem::create_directory(dir_ + "/repos");
    // Mounting needs privileges that a test run may lack, so a refusal skips the test instead of
    // failing it.
    if (::mount("tmpfs", (dir_ + "/repos").c_str(), "tmpfs", 0, "size=150m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // The mount has to go before its directory can be removed; mounted_ stays false if the test
    // was skipped.
    if (mounted_) ::umount2((dir_ + "/repos").c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  bool mounted_ = false;
};

// Each empty reservation claims 64 MiB while no data is written, so the figures fall only through
// the claims: 150, then 86, then 22 MiB, which is too little for the third.
TEST_F(RealCapacityReservationTest, ReservationsUseUpTheFreeSpace) {
  FileReservationLedger ledger;
  ledger.Root = dir_ + "/results/reservations";
  ledger.Capacity = std::make_shared<FilesystemCapacity>(dir_ + "/repos");

  auto [first, err] = ledger.Reserve(base::Background(), kOpA, 0, kNow);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(first.available, 150 * kMiB);
  auto [second, err2] = ledger.Reserve(base::Background(), kOpB, 0, kNow);
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(second.available, 86 * kMiB);
  auto [third, err3] = ledger.Reserve(base::Background(), kOpC, 0, kNow);
  EXPECT_TRUE(err3.is(ErrReservationUnavailable)) << err3.text();
  EXPECT_EQ(third.available, 22 * kMiB);
  EXPECT_EQ(third.required, 64 * kMiB);

  // Giving up A's claim leaves 86 MiB beside B's, so C now fits.
  ASSERT_FALSE(ledger.Release(kOpA));
  EXPECT_FALSE(ledger.Reserve(base::Background(), kOpC, 0, kNow).second);
  // For B's renewal only C's claim is subtracted, and 86 MiB again covers the 64 required.
  EXPECT_FALSE(ledger.Ensure(base::Background(), kOpB, kNow));
}

}  // namespace
}  // namespace torvex::repoworker
