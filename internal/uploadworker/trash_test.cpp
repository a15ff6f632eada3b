/*
 * Runs Reaper against a real directory tree with a fixed clock. Entries are either seeded through
 * the API or written straight to disk with a chosen age, and time passes only by handing a later
 * `now` to a call. Since listing also purges, the order of the calls within a test matters. A
 * base::Error converts to true when it holds an error, so EXPECT_FALSE on one expects success.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "internal/uploadworker/errors.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "pkg/avscan/scan.hpp"

namespace torvex::uploadworker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRealmA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kRealmB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* kID1 = "01010101-0000-4000-8000-000000000001";
constexpr const char* kID2 = "02020202-0000-4000-8000-000000000002";
// This is 2027-01-15 08:00 UTC, which matches the newest date directory used in the tests.
const base::Time kNow = base::Time::FromUnix(1'800'000'000);

// The quarantine root does not exist after SetUp; Entry or the first Reaper call creates it.
// Notices are collected as text so that tests can check their wording and order.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("upload-trash-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    reaper_.TrashRoot = dir_ + "/trash";
    reaper_.Now = [] { return kNow; };
    reaper_.Notice = [this](const base::Error& e) { notices_.push_back(e.text()); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An entry at <trash>/<rel> received `age` before kNow.
  void Entry(const std::string& rel, const std::string& id, const std::string& realm,
             base::Duration age, const std::string& payload = "bad bytes", bool hidden = false) {
    Index index;
    index.UploadID = id;
    index.OwnerRealm = realm;
    index.OriginalName = "report.pdf";
    index.Size = static_cast<std::int64_t>(payload.size());
    index.ReceivedAt = kNow.add(-age);
    index.Hidden = hidden;
    const std::string d = reaper_.TrashRoot + "/" + rel;
    // The new directories get their mode from the umask, and a root open to others is refused,
    // hence the chmod that follows.
    fs::create_directories(d);
    ::chmod(reaper_.TrashRoot.c_str(), 0700);
    std::ofstream(d + "/index.json") << *base::json::EncodeIndented(index) << "\n";
    std::ofstream(d + "/payload") << payload;
  }
  // Purges as a side effect: a call with a later time really removes the entries expired by then,
  // and an earlier time does not bring them back.
  std::vector<std::string> Listed(const std::string& realm, base::Time now = kNow) {
    base::Result<WaitingList> list = reaper_.ListWaiting(realm, now);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> ids;
    if (list) {
      for (const WaitingEntry& e : list->Entries) ids.push_back(e.Entry.UploadID);
    }
    return ids;
  }
  // Also runs a full listing, so entries that expire at `now` are purged first and then appear in
  // this result.
  std::vector<std::string> Purged(const std::string& realm, base::Time now = kNow) {
    base::Result<WaitingList> list = reaper_.ListWaiting(realm, now);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> ids;
    if (list) {
      for (const PurgedItem& p : list->Purged) ids.push_back(p.UploadID);
    }
    return ids;
  }

  std::string dir_;
  Reaper reaper_;
  std::vector<std::string> notices_;
};

using V = std::vector<std::string>;

// The payload takes 900 of 1000 bytes. The index and the 500 bytes of log must not count,
// otherwise the request for 100 more would fail.
TEST_F(TrashTest, BudgetCountsPayloadsOnly) {
  Entry("drop-c/2027-01-15/" + std::string(kID1), kID1, kRealmA, 1h, std::string(900, 'x'));
  std::ofstream(reaper_.TrashRoot + "/purged.jsonl") << std::string(500, '\n');
  reaper_.MaxTrashBytes = 1000;
  // checkTrashBudget does not take ownership itself, so the test holds the root for all the calls.
  base::Result<publicshares::storage::Owner> owner = reaper_.ownTrash();
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_FALSE(reaper_.checkTrashBudget(base::Background(), owner->dir(), 100));
  EXPECT_EQ(reaper_.checkTrashBudget(base::Background(), owner->dir(), 101), ErrTrashFull);
  // A negative size is refused before the walk starts.
  EXPECT_TRUE(reaper_.checkTrashBudget(base::Background(), owner->dir(), -1).is(ErrIncomplete));
  reaper_.MaxTrashBytes = 0;
  EXPECT_FALSE(reaper_.checkTrashBudget(base::Background(), owner->dir(), 1 << 30));
  // The limit is zero at this point, yet the link must still be reported, because the walk runs
  // before the limit is considered.
  fs::create_symlink("/etc/passwd", reaper_.TrashRoot + "/drop-c/link");
  base::Error state = reaper_.checkTrashBudget(base::Background(), owner->dir(), 1);
  EXPECT_TRUE(state.is(ErrTrashState));
  EXPECT_EQ(state.text(), ErrTrashState.text() + ": unsafe rejection storage entry: " +
                              reaper_.TrashRoot + "/drop-c/link");
  EXPECT_FALSE(owner->Close());
}

// Five seeds from the table and one more give six entries, all received at kNow.
TEST_F(TrashTest, SeedIsListedHiddenAndFetchedByItsRealmOnly) {
  struct Name {
    std::string given, stored;
  } names[] = {{"x/../report.pdf", "report.pdf"}, {".", "eicar.com"}, {"", "eicar.com"},
               {"..", "eicar.com"}, {"test.com", "test.com"}};
  for (const Name& n : names) {
    // The empty time makes SeedReject use the reaper's own clock, which is fixed at kNow.
    base::Result<Index> seeded = reaper_.SeedReject(kRealmA, n.given, {});
    ASSERT_TRUE(seeded) << seeded.error().text();
    EXPECT_EQ(seeded->OriginalName, n.stored) << n.given;
  }
  base::Result<Index> seeded = reaper_.SeedReject(kRealmA, "eicar.com", kNow);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->RelPath, "seed/" + base::FormatRFC3339(kNow).substr(0, 10) + "/" +
                                 seeded->UploadID);
  // The EICAR test string is 68 bytes long.
  EXPECT_EQ(seeded->Size, 68);
  EXPECT_EQ(seeded->AVVerdict, "Eicar-Test-Signature");
  base::Result<WaitingList> list = reaper_.ListWaiting(kRealmA, kNow);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Entries.size(), 6u);
  EXPECT_EQ(list->Entries.back().RemainingHours, 48);
  EXPECT_TRUE(Listed(kRealmB).empty());
  // A foreign realm gets the same answer as for an id that does not exist.
  EXPECT_EQ(reaper_.FetchWaiting(kRealmB, seeded->UploadID, kNow).error(), ErrNotFound);
  EXPECT_EQ(reaper_.HideWaiting(kRealmB, seeded->UploadID, kNow), ErrNotFound);
  base::Result<Reaper::Fetched> fetched = reaper_.FetchWaiting(kRealmA, seeded->UploadID, kNow);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_TRUE(avscan::LooksLikeEICAR(fetched->Payload));
  EXPECT_EQ(fetched->RemainingHours, 48);
  EXPECT_FALSE(reaper_.HideWaiting(kRealmA, seeded->UploadID, kNow));
  // The entry is hidden by now, so neither a second hide nor a fetch finds it.
  EXPECT_EQ(reaper_.HideWaiting(kRealmA, seeded->UploadID, kNow), ErrNotFound);
  EXPECT_EQ(reaper_.FetchWaiting(kRealmA, seeded->UploadID, kNow).error(), ErrNotFound);
  EXPECT_EQ(Listed(kRealmA).size(), 5u);
  // Hidden entries are purged at 48 h like the others.
  EXPECT_EQ(Purged(kRealmA, kNow.add(48h)).size(), 6u);
  // Removing the last entry also clears the empty date directory and then "seed" itself.
  EXPECT_FALSE(fs::exists(reaper_.TrashRoot + "/seed"));
}

TEST_F(TrashTest, ExpiryPurgesAndTheLogForgets) {
  const std::string rel = "drop-c/2027-01-15/" + std::string(kID1);
  // An age of 47 h 10 min leaves 50 minutes, which are reported as 1 hour and not 0.
  Entry(rel, kID1, kRealmA, 47h + 10min);
  base::Result<WaitingList> list = reaper_.ListWaiting(kRealmA, kNow);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Entries.size(), 1u);
  EXPECT_EQ(list->Entries[0].RemainingHours, 1);
  // Brings the age to exactly 48 h. Nothing remains, so the entry counts as expired.
  const base::Time later = kNow.add(50min);
  // This call does the purge; the following ones read what it left in the log.
  EXPECT_EQ(Listed(kRealmA, later), V{});
  EXPECT_EQ(Purged(kRealmA, later), V{kID1});
  EXPECT_EQ(Purged(kRealmB, later), V{});
  EXPECT_FALSE(fs::exists(reaper_.TrashRoot + "/drop-c"));
  // An undecodable line is kept but never shown; the item goes after 48 h.
  { std::ofstream(reaper_.TrashRoot + "/purged.jsonl", std::ios::app) << "not json\n"; }
  // The purge happened at `later`. The item is still shown exactly 48 h afterwards and is gone one
  // nanosecond later.
  EXPECT_EQ(Purged(kRealmA, later.add(48h)), V{kID1});
  EXPECT_EQ(Purged(kRealmA, later.add(48h + 1ns)), V{});
  std::ifstream in(reaper_.TrashRoot + "/purged.jsonl");
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The expired item has left the file itself and not just the listing, while the unreadable line
  // survives the rewrite.
  EXPECT_EQ(all, "not json\n");
  for (const auto& e : fs::directory_iterator(reaper_.TrashRoot)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".purged-log-")) << e.path();
  }
}

// Two expired entries are damaged in different ways and a third is still live. The pass has to
// succeed, report both and leave the live one alone.
TEST_F(TrashTest, OneBadEntryDoesNotStopThePurge) {
  Entry("drop-c/2027-01-13/" + std::string(kID1), kID1, kRealmA, 49h);
  Entry("drop-c/2027-01-14/" + std::string(kID2), kID2, kRealmA, 49h);
  Entry("drop-c/2027-01-15/" + std::string(kID1), kID1, kRealmA, 1h);
  // An index that does not read, and a stray file in an expired entry.
  std::ofstream(reaper_.TrashRoot + "/drop-c/2027-01-13/" + kID1 + "/index.json") << "{";
  std::ofstream(reaper_.TrashRoot + "/drop-c/2027-01-14/" + kID2 + "/notes.txt") << "x";
  EXPECT_FALSE(reaper_.PurgeExpired(base::Background(), kNow));
  // Checked before Listed, since listing purges again and would repeat both notices.
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[0], reaper_.TrashRoot + "/drop-c/2027-01-13/" + kID1 +
                             "/index.json: quarantine index is invalid");
  EXPECT_EQ(notices_[1], reaper_.TrashRoot + "/drop-c/2027-01-14/" + kID2 +
                             "/index.json: unknown file in expired rejection entry");
  // The id is shared with the damaged entry of the 13th, but the one listed is the live entry of
  // the 15th.
  EXPECT_EQ(Listed(kRealmA), V{kID1});
}

// Both entries have the same id and realm, and the hidden one lies in the earlier date directory.
// The payload text shows which of them was fetched.
TEST_F(TrashTest, AVisibleTwinIsFoundBehindAHiddenOne) {
  Entry("drop-c/2027-01-14/" + std::string(kID1), kID1, kRealmA, 30h, "first", true);
  Entry("drop-c/2027-01-15/" + std::string(kID1), kID1, kRealmA, 2h, "second");
  base::Result<Reaper::Fetched> fetched = reaper_.FetchWaiting(kRealmA, kID1, kNow);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->Payload, "second");
  EXPECT_FALSE(reaper_.HideWaiting(kRealmA, kID1, kNow));
  // Both twins are hidden now, so the id no longer resolves.
  EXPECT_EQ(reaper_.FetchWaiting(kRealmA, kID1, kNow).error(), ErrNotFound);
}

TEST_F(TrashTest, OwnerlessEntriesBelongToNoRealm) {
  Entry("hand/2027-01-15/" + std::string(kID1), kID1, "", 1h);
  for (const char* realm : {kRealmA, kRealmB}) {
    EXPECT_EQ(Listed(realm), V{}) << realm;
    EXPECT_EQ(reaper_.FetchWaiting(realm, kID1, kNow).error(), ErrNotFound) << realm;
    EXPECT_EQ(reaper_.HideWaiting(realm, kID1, kNow), ErrNotFound) << realm;
  }
  // Only an empty realm matches an entry without an owner.
  EXPECT_EQ(Listed(""), V{kID1});
}

TEST_F(TrashTest, TheRootMustBePrivateAndFree) {
  fs::create_directories(reaper_.TrashRoot);
  ::chmod(reaper_.TrashRoot.c_str(), 0750);
  // Group access on the root is enough to make every operation fail.
  EXPECT_FALSE(reaper_.ListWaiting(kRealmA, kNow));
  EXPECT_FALSE(reaper_.SeedReject(kRealmA, "x.com", kNow));
  ::chmod(reaper_.TrashRoot.c_str(), 0700);
  // Holds the root so that the next calls meet an owner that is already there.
  base::Result<publicshares::storage::Owner> other = reaper_.ownTrash();
  ASSERT_TRUE(other);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reaper_.PurgeExpired(base::Background(), kNow));
  EXPECT_TRUE(reaper_.HideWaiting(kRealmA, kID1, kNow));
  // The calls must give up on a held root instead of waiting for it without end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(other->Close());
  EXPECT_FALSE(reaper_.PurgeExpired(base::Background(), kNow));
  reaper_.MaxTrashBytes = -1;
  // Purging never looks at the budget, but ownTrash refuses a negative limit for every operation.
  EXPECT_TRUE(reaper_.PurgeExpired(base::Background(), kNow).is(ErrIncomplete));
}

}  // namespace
}  // namespace torvex::uploadworker
