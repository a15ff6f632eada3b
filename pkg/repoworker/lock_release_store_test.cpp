/*
 * Runs FileLockReleaseStore against a real temporary directory with a clock the tests move by
 * hand. The fixture's Ask makes the standard request and FilePath names its file, so a test can go
 * through the store's calls and then read, damage or replace what lies on disk. Requests built
 * from an unchanged Input share one key, hence one file, so the state left by one step decides
 * what the next Request returns.
 */
#include "pkg/repoworker/lock_release_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

constexpr char kRepo[] = "e2000001-1111-4222-8333-444444444444";
constexpr char kRequester[] = "c2000001-1111-4222-8333-444444444444";
constexpr char kRequesterRealm[] = "a2000001-1111-4222-8333-444444444444";
constexpr char kHolder[] = "c2000002-1111-4222-8333-444444444444";
constexpr char kHolderRealm[] = "a2000002-1111-4222-8333-444444444444";
constexpr char kOtherHolder[] = "c2000003-1111-4222-8333-444444444444";
constexpr char kToken[] = "opaquelocktoken:1";

class LockReleaseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("lock-release-store-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The directory does not exist yet; the store's first call creates it.
    store_.Root = dir_ + "/requests";
    // Captures this, so a test that assigns now_ moves the store's time at once.
    store_.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  static LockReleaseRequest Input() {
    return {kRepo, "docs/plan.odt", kToken, kRequester, kRequesterRealm, kHolder, kHolderRealm};
  }
  LockReleaseRecord Ask() {
    LockReleaseOutcome o = store_.Request(Input());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_FALSE(o.error) << o.error.text();
    return o.record;
  }
  std::string FilePath() const {
    return store_.Root + "/" + lockReleaseKey(kRepo, kToken, kRequester) + ".json";
  }

  std::string dir_;
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
  FileLockReleaseStore store_;
};

TEST_F(LockReleaseStoreTest, RepeatedRequestFindsTheSameRecord) {
  LockReleaseOutcome first = store_.Request(Input());
  ASSERT_FALSE(first.error) << first.error.text();
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.record.state, "pending");
  EXPECT_EQ(first.record.expires_at, now_.add(hours(3)));  // TTL unset
  EXPECT_TRUE(fs::exists(FilePath()));
  EXPECT_EQ(fs::status(FilePath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The clock moves so that a rewritten record would differ in its timestamps and fail the
  // comparison below.
  now_ = now_.add(minutes(5));
  LockReleaseOutcome again = store_.Request(Input());
  ASSERT_FALSE(again.error);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.record, first.record);

  // The file reads back as the record, in the stored form.
  LockReleaseRecord back;
  ASSERT_FALSE(base::json::Decode(testing::ReadText(FilePath()), back));
  EXPECT_EQ(back, first.record);
  EXPECT_EQ(testing::ReadText(FilePath()).back(), '\n');
}

TEST_F(LockReleaseStoreTest, DismissedRequestIsRenewedOnlyAfterItsWait) {
  std::vector<LockReleaseRecord> replaced;
  store_.BeforeReplace = [&](const LockReleaseRecord& r) {
    replaced.push_back(r);
    return base::Error();
  };
  const LockReleaseRecord first = Ask();
  LockReleaseOutcome dismissed = store_.Respond(first.request_id, kHolder, "dismissed");
  ASSERT_FALSE(dismissed.error) << dismissed.error.text();

  // One hour into the default three, so the dismissed record still stands and the hook is not
  // called. Dismissing did not change expires_at.
  now_ = now_.add(hours(1));
  LockReleaseOutcome early = store_.Request(Input());
  EXPECT_FALSE(early.created);
  EXPECT_EQ(early.record.state, "dismissed");
  EXPECT_TRUE(replaced.empty());

  // Now exactly three hours after creation; expires_at is no longer later than the clock, which is
  // enough for a renewal.
  now_ = now_.add(hours(2));
  LockReleaseOutcome renewed = store_.Request(Input());
  ASSERT_FALSE(renewed.error);
  EXPECT_TRUE(renewed.created);
  EXPECT_EQ(renewed.record.state, "pending");
  EXPECT_NE(renewed.record.request_id, first.request_id);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].request_id, first.request_id);
  // The renewal overwrote the file under the same key, so the first id is gone.
  EXPECT_EQ(store_.Get(first.request_id).error, ErrLockReleaseNotFound);

  // A failing replacement hook keeps the old record in place.
  store_.Respond(renewed.record.request_id, kHolder, "dismissed");
  now_ = now_.add(hours(4));
  store_.BeforeReplace = [](const LockReleaseRecord&) { return base::Error::New("views busy"); };
  LockReleaseOutcome refused = store_.Request(Input());
  EXPECT_EQ(refused.error.text(), "views busy");
  // Get expires pending records only, so a dismissed one past its time still reads as dismissed,
  // which shows that the refused request wrote nothing.
  EXPECT_EQ(store_.Get(renewed.record.request_id).record.state, "dismissed");
}

TEST_F(LockReleaseStoreTest, AcceptedStaleAndGoneRequestsAreNeverReplaced) {
  const LockReleaseRecord first = Ask();
  ASSERT_FALSE(store_.Respond(first.request_id, kHolder, "accepted").error);
  // A year is far beyond the three hour expiry, so it is the accepted state alone that keeps the
  // record.
  now_ = now_.add(hours(24 * 365));
  LockReleaseOutcome later = store_.Request(Input());
  EXPECT_FALSE(later.created);
  EXPECT_EQ(later.record.request_id, first.request_id);
  EXPECT_EQ(later.record.state, "accepted");
}

TEST_F(LockReleaseStoreTest, RespondChecksTheStateTheActorAndTheClock) {
  const LockReleaseRecord first = Ask();
  EXPECT_EQ(store_.Respond(first.request_id, kHolder, "expired").error, ErrLockReleaseInvalidState);
  EXPECT_EQ(store_.Respond(first.request_id, kRequester, "dismissed").error, ErrLockReleaseForbidden);
  EXPECT_EQ(store_.Respond(first.request_id, "holder", "dismissed").error.text(),
            "lock release holder client ID must be UUID");
  EXPECT_EQ(store_.Respond("not-a-uuid", kHolder, "dismissed").error.text(),
            "lock release request ID must be UUID");

  // The exact moment of expiry already counts as due, so the answer comes too late and the record
  // returns as expired.
  now_ = now_.add(hours(3));
  LockReleaseOutcome late = store_.Respond(first.request_id, kHolder, "accepted");
  EXPECT_EQ(late.error, ErrLockReleaseTerminal);
  EXPECT_EQ(late.record.state, "expired");
  EXPECT_EQ(late.record.updated_at, now_);
  // The expiry was saved, and a non-holder is refused even now.
  EXPECT_NE(testing::ReadText(FilePath()).find("\"expired\""), std::string::npos);
  EXPECT_EQ(store_.Respond(first.request_id, kRequester, "accepted").error, ErrLockReleaseForbidden);
}

TEST_F(LockReleaseStoreTest, ReconcileAppliesObservations) {
  struct Case {
    const char* name;
    std::optional<LockReleaseObservation> seen;
    std::string state;
    std::string holder;
    std::string error;
  };
  // The last three observations are refused, and a refused one must leave the stored record
  // pending with its old holder. The new holder case keeps the token, so the request stays open
  // and follows the lock.
  const Case cases[] = {
      {"no lock", std::nullopt, "lock_gone", kHolder, ""},
      {"other token", LockReleaseObservation{"opaquelocktoken:2", kHolder, ""}, "stale", kHolder, ""},
      {"new holder", LockReleaseObservation{kToken, kOtherHolder, ""}, "pending", kOtherHolder, ""},
      {"requester holds it", LockReleaseObservation{kToken, kRequester, ""}, "pending", kHolder,
       "lock release requester cannot become the holder"},
      {"bad token", LockReleaseObservation{" x", kHolder, ""}, "pending", kHolder,
       "lock release observed lock ID is invalid"},
      {"bad realm", LockReleaseObservation{kToken, kHolder, "r"}, "pending", kHolder,
       "lock release holder realm ID must be UUID"},
  };
  for (const Case& c : cases) {
    // All cases share one key; without this a stale or lock_gone record from the previous case
    // would be returned instead of a fresh one.
    fs::remove_all(store_.Root);
    const LockReleaseRecord first = Ask();
    now_ = now_.add(minutes(1));
    LockReleaseOutcome o = store_.Reconcile(first.request_id, c.seen);
    EXPECT_EQ(o.error.text(), c.error) << c.name;
    LockReleaseOutcome stored = store_.Get(first.request_id);
    EXPECT_EQ(stored.record.state, c.state) << c.name;
    EXPECT_EQ(stored.record.holder_client_id, c.holder) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(stored.record.updated_at, now_) << c.name;
    }
    LockReleaseOutcome terminal = store_.Reconcile(first.request_id, c.seen);
    if (c.state != "pending") {
      EXPECT_EQ(terminal.error, ErrLockReleaseTerminal) << c.name;
    }
  }

  // The same lock and holder again writes nothing at all.
  fs::remove_all(store_.Root);
  const LockReleaseRecord first = Ask();
  const std::string before = testing::ReadText(FilePath());
  // Sets the modification time to the file clock's epoch, so even a rewrite with identical bytes
  // would show.
  fs::last_write_time(FilePath(), fs::file_time_type{});
  now_ = now_.add(minutes(1));
  // The realm must be given too: an empty one would differ from the stored realm and count as a
  // change.
  LockReleaseOutcome same =
      store_.Reconcile(first.request_id, LockReleaseObservation{kToken, kHolder, kHolderRealm});
  ASSERT_FALSE(same.error);
  EXPECT_EQ(same.record, first);
  EXPECT_EQ(testing::ReadText(FilePath()), before);
  EXPECT_EQ(fs::last_write_time(FilePath()), fs::file_time_type{});
}

TEST_F(LockReleaseStoreTest, DamagedRecordsAreRefusedOnLoad) {
  const LockReleaseRecord first = Ask();
  const std::string good = testing::ReadText(FilePath());
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    // Changes the first occurrence only. If `from` is missing, find gives npos and
    // std::string::replace throws, so a case cannot pass on an undamaged text by mistake.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // In a fresh record updated_at holds the same time as created_at, so this text finds the
  // updated_at value as well.
  const std::string created = base::FormatRFC3339(first.created_at);
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;
  };
  // The 70000 spaces push the rest of the record beyond the 65536 byte limit, so the text is cut
  // short and fails as a decoding error. The timestamp cases are well-formed JSON and are caught
  // by Validate instead.
  const Case cases[] = {
      {"unknown key", replace("{", "{\"color\": 1,"), "decode lock release request: "},
      {"second value", good + "{}", "lock release request contains trailing data"},
      {"updated before created",
       replace("\"updated_at\": \"" + created, "\"updated_at\": \"2000-01-01T00:00:00Z"),
       "invalid lock release request timestamps"},
      {"expires at creation",
       replace("\"expires_at\": \"" + base::FormatRFC3339(first.expires_at),
               "\"expires_at\": \"" + created),
       "invalid lock release request timestamps"},
      {"unknown state", replace("\"pending\"", "\"released\""), "invalid lock release request state"},
      {"over 64 KiB", replace("\"pending\"", "\"pending\"" + std::string(70000, ' ')),
       "decode lock release request: "},
  };
  for (const Case& c : cases) {
    testing::WriteText(FilePath(), c.text);
    LockReleaseOutcome o = store_.Get(first.request_id);
    EXPECT_TRUE(o.error.text().starts_with(c.error_start)) << c.name << ": " << o.error.text();
    // The damaged record also blocks a new request under its key.
    EXPECT_TRUE(store_.Request(Input()).error) << c.name;
  }
}

// Something planted where a record belongs is refused by name and never
// read through: a link to a record elsewhere, or a FIFO that would hold an
// open.
TEST_F(LockReleaseStoreTest, LinksAndOtherFilesAreNoRecords) {
  const LockReleaseRecord first = Ask();
  const std::string target = dir_ + "/elsewhere.json";
  // The link will lead to a valid record, so a store that followed it would succeed and the test
  // would notice.
  fs::rename(FilePath(), target);
  const std::string target_text = testing::ReadText(target);
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), FilePath().c_str()), 0); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(FilePath().c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    c.plant();
    const std::string want = FilePath() + ": not a regular file";
    // Get, Respond and Reconcile meet the planted entry while searching the directory, Request by
    // opening the key's path; both ways end in the same refusal.
    EXPECT_EQ(store_.Get(first.request_id).error.text(), want) << c.name;
    EXPECT_EQ(store_.Request(Input()).error.text(), want) << c.name;
    EXPECT_EQ(store_.Respond(first.request_id, kHolder, "accepted").error.text(), want) << c.name;
    EXPECT_EQ(store_.Reconcile(first.request_id, std::nullopt).error.text(), want) << c.name;
    // Request must not have replaced the planted entry. symlink_status looks at the link itself,
    // where status would follow it.
    EXPECT_EQ(fs::symlink_status(FilePath()).type(), c.name == std::string("FIFO")
                                                         ? fs::file_type::fifo
                                                         : fs::file_type::symlink)
        << c.name;
    EXPECT_EQ(testing::ReadText(target), target_text) << c.name;
    // Removes the link, not its target, and clears the name so that mkfifo does not fail on an
    // existing file.
    fs::remove(FilePath());
  }
}

TEST_F(LockReleaseStoreTest, OnlyRecordNamesAreRead) {
  const LockReleaseRecord first = Ask();
  // The first two names have the wrong length (63 digits give 68 characters, not 69), the third is
  // like a leftover temporary file, and the directory has a valid name but is no file.
  testing::WriteText(store_.Root + "/notes.json", "garbage");
  testing::WriteText(store_.Root + "/" + std::string(63, 'a') + ".json", "garbage");
  testing::WriteText(store_.Root + "/.lock-release-x.tmp", "garbage");
  fs::create_directories(store_.Root + "/" + std::string(64, 'b') + ".json");
  EXPECT_FALSE(store_.Get(first.request_id).error);
  EXPECT_EQ(store_.Get("e2000009-1111-4222-8333-444444444444").error, ErrLockReleaseNotFound);
}

TEST_F(LockReleaseStoreTest, InputAndRootChecks) {
  LockReleaseRequest self = Input();
  self.HolderClientID = kRequester;
  EXPECT_EQ(store_.Request(self).error.text(), "lock release requester cannot be the holder");
  LockReleaseRequest realm = Input();
  realm.RequesterRealmID = "x";
  EXPECT_EQ(store_.Request(realm).error.text(), "lock release requester realm ID must be UUID");
  LockReleaseRequest path = Input();
  path.Path = "a/../b";
  EXPECT_EQ(store_.Request(path).error.text(),
            "lock release path must be canonical and repository-relative");
  FileLockReleaseStore relative;
  // Refused before the input is looked at and before any directory is made.
  relative.Root = "requests";
  EXPECT_EQ(relative.Request(Input()).error.text(), "lock release request root must be absolute");
  // The refused requests above wrote nothing, so Ask creates a record now and the 30 minute TTL
  // applies.
  store_.TTL = minutes(30);
  EXPECT_EQ(Ask().expires_at, now_.add(minutes(30)));
}

}  // namespace
}  // namespace torvex::repoworker
