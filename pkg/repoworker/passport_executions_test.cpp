/*
 * Checks the life of a passport acquisition record against real files in a temporary directory,
 * and then the health and root checks of the maintenance pass. The fixture builds a valid armed
 * record in memory, stores it through the acquisition locker and lets the reader, the hook
 * admission or the reaper act on it; reading the file back shows the state that was left. Table
 * cases change one thing in a valid value, so each expected text names the rule that change
 * breaks. Error texts are mostly compared exactly, so rewording a message breaks these tests.
 */
#include "pkg/repoworker/passport_executions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/passport_maintenance.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;

constexpr char kRepo[] = "e0000001-1111-4222-8333-555555555555";
constexpr char kClient[] = "c0000001-1111-4222-8333-555555555555";
constexpr char kRealm[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kAcquisition[] = "a0000001-1111-4222-8333-555555555555";
constexpr char kUuid[] = "f0000001-1111-4222-8333-555555555555";

// Times are handed in relative to this constant, so boundary cases can hit an exact second.
const base::Time kNow = base::Time::FromUnix(1'800'000'000);

// A passport that passes every check: issued at kNow, expiring after one hour, hard expiry after
// two. Its acquisition id is the one Store files records under, so admission can find the record
// from the comment alone.
passport::Metadata Meta() {
  passport::Metadata m;
  m.acquisition_id = kAcquisition;
  m.passport_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  m.instance_uid = "1f0e0d0c-0b0a-4908-8706-050403020100";
  m.realm_id = kRealm;
  m.issued_at.utc = kNow;
  m.expires_at.utc = kNow.add(std::chrono::hours(1));
  m.hard_expires_at.utc = kNow.add(std::chrono::hours(2));
  return m;
}

TEST(ExecutionMetadata, RefusesWhatAnAcquisitionMayNotCarry) {
  struct Case {
    const char* name;
    std::function<std::string()> comment;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"canonical", [] { return passport::CanonicalComment(Meta()); }, ""},
      {"blank after a colon",
       [] {
         // Turns the first `":"` into `": "`. The JSON means the same but its bytes are no longer
         // canonical, which is enough to refuse it. Should the canonical form hold no such
         // sequence, find gives npos and replace throws.
         std::string c = passport::CanonicalComment(Meta());
         c.replace(c.find("\":\""), 3, "\": \"");
         return c;
       },
       "invalid acquisition metadata"},
      {"not a passport", [] { return std::string("editing"); }, "invalid acquisition metadata"},
      {"no acquisition id",
       [] {
         passport::Metadata m = Meta();
         m.acquisition_id.clear();
         return passport::CanonicalComment(m);
       },
       "invalid acquisition identity"},
      {"upper-case id",
       [] {
         // Only the letter case differs from Meta(), so this shows that ids are judged as text and
         // not by their UUID value.
         passport::Metadata m = Meta();
         m.passport_id = "0F0E0D0C-0B0A-4908-8706-050403020100";
         return passport::CanonicalComment(m);
       },
       "invalid acquisition identity"},
      {"hard expiry beyond a day after issue",
       [] {
         // One second past the limit, while expires_at stays at one hour: the 24 hours are counted
         // from issue to hard expiry. The next case, at exactly 24 hours, shows that the limit
         // itself is allowed.
         passport::Metadata m = Meta();
         m.hard_expires_at.utc = kNow.add(std::chrono::hours(24) + std::chrono::seconds(1));
         return passport::CanonicalComment(m);
       },
       "invalid acquisition lifetime"},
      {"exactly a day",
       [] {
         passport::Metadata m = Meta();
         m.hard_expires_at.utc = kNow.add(std::chrono::hours(24));
         return passport::CanonicalComment(m);
       },
       ""},
  };
  // Success is mapped to an empty string, so a single comparison covers accepted and refused
  // comments, and error() is read only after a failure.
  for (const Case& c : cases) {
    base::Result<passport::Metadata> m = executionMetadata(c.comment());
    EXPECT_EQ(m ? std::string() : m.error().text(), c.want) << c.name;
  }
}

class ExecutionFiles : public ::testing::Test {
 protected:
  // The repository sits one level down, under "repos", because the acquisition registry is created
  // beside it. That keeps the registry inside dir_, where TearDown removes it too.
  void SetUp() override {
    dir_ = *base::MakeTempDir("passport-exec-");
    repo_ = dir_ + "/repos/" + kRepo;
    fs::create_directories(repo_ + "/db");
    std::ofstream(repo_ + "/db/uuid") << kUuid << "\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The realm and expiry repeat what the comment's passport says, and the reader demands that they
  // agree; changing one side alone makes the record invalid. The path has no leading "/", unlike
  // the one the hook receives.
  passportExecution Armed() const {
    passportExecution r;
    r.schema = std::string(kPassportExecutionSchema);
    r.repo_id = kRepo;
    r.repository_uuid = kUuid;
    r.client_id = kClient;
    r.realm_id = kRealm;
    r.path = "docs/a.txt";
    r.comment = passport::CanonicalComment(Meta());
    r.state = "armed";
    r.expires_at = Meta().expires_at.utc;
    return r;
  }
  // Writes the record without judging it, so tests can store invalid ones for readExecution to
  // refuse. Going through the locker creates the registry directories and yields the record path.
  // The id is the same on each call, so a later record replaces the earlier one.
  std::string Store(const passportExecution& r) {
    std::string at;
    EXPECT_FALSE(withExecutionLocker(repo_, kAcquisition, &WithFileLock, [&](const std::string& p) {
      at = p;
      return atomicJSON(p, r);
    }));
    return at;
  }

  std::string dir_;
  std::string repo_;
};

TEST_F(ExecutionFiles, ReaderChecksTheExecutorRules) {
  struct Case {
    const char* name;
    std::function<void(passportExecution&)> change;
    std::string want;
  };
  // An armed record must have pid 0 and a started one a pid above 1. An observed token also needs
  // an executor, even once the record is closed.
  const Case cases[] = {
      {"armed", [](passportExecution&) {}, ""},
      {"started with its executor", [](passportExecution& r) { r.state = "started"; r.executor_pid = 4242; }, ""},
      {"started without executor", [](passportExecution& r) { r.state = "started"; },
       "invalid acquisition executor"},
      {"armed with a pid", [](passportExecution& r) { r.executor_pid = 7; },
       "invalid acquisition executor"},
      {"init as executor", [](passportExecution& r) { r.state = "closing"; r.executor_pid = 1; },
       "invalid acquisition executor"},
      {"token without executor",
       [](passportExecution& r) { r.state = "closed"; r.observed_token = "opaquelocktoken:x"; },
       "invalid acquisition executor"},
      {"unknown state", [](passportExecution& r) { r.state = "open"; }, "unknown acquisition state"},
      {"expiry differs from the passport",
       [](passportExecution& r) { r.expires_at = r.expires_at.add(std::chrono::seconds(1)); },
       "invalid acquisition record"},
      {"realm differs from the passport",
       [](passportExecution& r) { r.realm_id = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee"; },
       "invalid acquisition record"},
  };
  for (const Case& c : cases) {
    passportExecution r = Armed();
    c.change(r);
    base::Result<passportExecution> back = readExecution(Store(r));
    EXPECT_EQ(back ? std::string() : back.error().text(), c.want) << c.name;
  }
}

TEST_F(ExecutionFiles, ReaderRefusesUnsafeOversizedAndIncompleteFiles) {
  const std::string path = Store(Armed());
  ASSERT_TRUE(readExecution(path));
  ::chmod(path.c_str(), 0640);
  // The contents are still valid here, so the group read bit alone causes the refusal.
  EXPECT_EQ(readExecution(path).error().text(), "unsafe acquisition file");
  ::chmod(path.c_str(), 0600);

  std::string text;
  {
    // The JSON text holds no NUL, so reading up to one takes in the whole file.
    std::ifstream in(path);
    std::getline(in, text, '\0');
  }
  std::string without = text;
  // The 17 characters replaced are `"executor_pid": 0`, with the blank the writer puts after the
  // colon. A null must count as missing: read as the default 0, it would pass for a proper armed
  // record.
  without.replace(without.find("\"executor_pid\": 0"), 17, "\"executor_pid\": null");
  // Truncating keeps the file's 0600 mode, so the reader gets past the permission check to the
  // contents.
  std::ofstream(path, std::ios::trunc) << without;
  EXPECT_EQ(readExecution(path).error().text(), "missing acquisition executor field");
  // Trailing blanks leave the JSON valid, so only the size, now over 16384 bytes, can be the
  // reason.
  std::ofstream(path, std::ios::trunc) << text << std::string(16384, ' ');
  EXPECT_EQ(readExecution(path).error().text(), "oversized acquisition record");

  fs::remove(path);
  // The target does not exist, yet the error is not about a missing file: the link itself is
  // judged, not what it points to.
  fs::create_symlink(dir_ + "/elsewhere", path);
  EXPECT_EQ(readExecution(path).error().text(), "unsafe acquisition file");
}

TEST_F(ExecutionFiles, LockerRefusesBadIdsAndOpenDirectories) {
  auto noop = [](const std::string&) { return base::Error{}; };
  EXPECT_EQ(withExecutionLocker(repo_, "A0000001-1111-4222-8333-555555555555", &WithFileLock, noop)
                .text(),
            "invalid acquisition ID");
  // This successful call creates the registry directory whose mode is then loosened; without it
  // the chmod would have nothing to act on.
  ASSERT_FALSE(withExecutionLocker(repo_, kAcquisition, &WithFileLock, noop));
  ::chmod((dir_ + "/repos/.torvex-passport-executions").c_str(), 0750);
  EXPECT_EQ(withExecutionLocker(repo_, kAcquisition, &WithFileLock, noop).text(),
            "unsafe acquisition directory");
}

// The order matters: refused requests come first and must leave the record armed, or the matching
// request further down would fail.
TEST_F(ExecutionFiles, AdmissionMarksOnlyTheMatchingRequestStarted) {
  const std::string path = Store(Armed());
  const std::string comment = Armed().comment;
  // Builds the hook's five arguments in order: repository, path, user, comment and steal flag.
  auto args = [&](std::string user, std::string file, std::string steal = "0") {
    return std::vector<std::string>{repo_, file, user, comment, steal};
  };
  EXPECT_EQ(AdmitPassportExecution(args(kClient, "/docs/a.txt", "1"), 4242, kNow).text(),
            "force lock is forbidden");
  // A comment that is no passport is let through, so ordinary locks keep working without an
  // acquisition.
  EXPECT_FALSE(AdmitPassportExecution({repo_, "/x", kClient, "plain comment", "0"}, 4242, kNow));
  EXPECT_EQ(AdmitPassportExecution(args(kClient, "/docs/a.txt"), 1, kNow).text(),
            "invalid SVN executor");
  // The hook's path must start with "/"; without it the request fails with the same text as a
  // parent pid of 1.
  EXPECT_EQ(AdmitPassportExecution(args(kClient, "docs/a.txt"), 4242, kNow).text(),
            "invalid SVN executor");
  EXPECT_EQ(AdmitPassportExecution(args("someone", "/docs/a.txt"), 4242, kNow).text(),
            "acquisition is not armed for this SVN request");
  ASSERT_FALSE(AdmitPassportExecution(args(kClient, "/docs/a.txt"), 4242, kNow));
  base::Result<passportExecution> started = readExecution(path);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->state, "started");
  EXPECT_EQ(started->executor_pid, 4242);
  // Admitted once: the same request again finds it no longer armed.
  EXPECT_EQ(AdmitPassportExecution(args(kClient, "/docs/a.txt"), 4242, kNow).text(),
            "acquisition is not armed for this SVN request");
}

TEST_F(ExecutionFiles, AdmissionAfterExpiryClosesTheRecord) {
  const std::string path = Store(Armed());
  // The time given is exactly expires_at, kNow plus one hour, so that instant already counts as
  // expired although hard expiry is an hour away. The refusal also changes the record, which ends
  // up closed.
  EXPECT_EQ(AdmitPassportExecution({repo_, "/docs/a.txt", kClient, Armed().comment, "0"}, 4242,
                                   Meta().expires_at.utc)
                .text(),
            "acquisition expired");
  EXPECT_EQ(readExecution(path)->state, "closed");
}

TEST_F(ExecutionFiles, ReapSkipsLockFilesAndReportsBadNamesButGoesOn) {
  const std::string path = Store(Armed());
  // The file gets mode 0600 afterwards, so its name is the only thing wrong with it.
  std::ofstream(fs::path(path).parent_path() / "not-an-id.json") << "{}";
  ::chmod((fs::path(path).parent_path() / "not-an-id.json").c_str(), 0600);
  PassportExecutions executions;
  executions.Authority.Locks.SVNAdmin = "/usr/bin/svnadmin";
  executions.Authority.Locks.RepositoriesRoot = dir_ + "/repos";
  executions.Authority.Now = [] { return kNow; };
  base::Error err = executions.Reap(base::Background());
  // The exact match shows that nothing else in the directory is reported. The good record has not
  // expired at kNow, so it stays armed.
  EXPECT_EQ(err.text(), std::string(kRepo) + ": not-an-id: invalid acquisition ID");
  EXPECT_EQ(readExecution(path)->state, "armed");

  std::ofstream(dir_ + "/repos/.torvex-passport-executions/stray") << "";
  // Searched for as a part of the text, since not-an-id.json is still there and the error may
  // report it as well.
  EXPECT_NE(executions.Reap(base::Background()).text().find(
                "stray: unexpected acquisition registry entry stray"),
            std::string::npos);
}

TEST(PassportMaintenance, HealthJudgesTheLastPass) {
  const base::Time now = kNow;
  // `age` is how long ago the pass finished; its start is put one second earlier. A negative age
  // gives a finish in the future.
  auto status = [&](std::string state, base::Duration age, std::string error = "") {
    return PassportReapStatus{std::string(kPassportMaintenanceSchema), std::move(state),
                              now.add(-age - std::chrono::seconds(1)), now.add(-age),
                              std::move(error)};
  };
  struct Case {
    const char* name;
    PassportReapStatus s;
    bool healthy;
  };
  // The limit is inclusive and runs from the finish: at an age of 300 s the pass began 301 s ago
  // and is still healthy.
  const Case cases[] = {
      {"fresh", status("checked", std::chrono::seconds(0)), true},
      {"exactly 300 s", status("checked", std::chrono::seconds(300)), true},
      {"301 s", status("checked", std::chrono::seconds(301)), false},
      {"in the future", status("checked", -std::chrono::seconds(1)), false},
      {"running", status("running", std::chrono::seconds(1)), false},
      {"failed", status("failed", std::chrono::seconds(1)), false},
      {"checked with an error", status("checked", std::chrono::seconds(1), "x"), false},
      {"never started", PassportReapStatus{std::string(kPassportMaintenanceSchema), "checked", {}, now, ""},
       false},
  };
  for (const Case& c : cases) {
    base::Error err = CheckPassportMaintenance(now, std::chrono::seconds(300), c.s);
    EXPECT_EQ(!err, c.healthy) << c.name;
    if (err) {
      EXPECT_EQ(err.text(), "passport maintenance unhealthy or stale");
    }
  }
  // The pass finished just now, so its age of 0 would fit a limit of 0; the error shows that a
  // zero limit is itself refused.
  EXPECT_TRUE(CheckPassportMaintenance(now, base::Duration(0), status("checked", {})));
}

TEST(PassportMaintenance, RootMustBeARealScopedDirectory) {
  const std::string dir = *base::MakeTempDir("passport-root-");
  // The link leads to a directory that is accepted under its own name, so its refusal below is due
  // to being a link.
  fs::create_directory_symlink(dir, dir + "-link");
  EXPECT_FALSE(ValidateMaintenanceRoot(dir));
  EXPECT_EQ(ValidateMaintenanceRoot("/").text(),
            "maintenance root must be an absolute scoped directory");
  EXPECT_EQ(ValidateMaintenanceRoot("relative").text(),
            "maintenance root must be an absolute scoped directory");
  EXPECT_EQ(ValidateMaintenanceRoot(dir + "-link").text(), "maintenance root must be a real directory");
  // The link lies beside the directory, not in it, so it has to be removed separately.
  fs::remove(dir + "-link");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvex::repoworker
