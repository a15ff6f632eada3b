/*
 * Checks the ledger's stored form, its reading rules, its file modes, the request lock and what
 * survives an interrupted write. Most tests go through `Ledger` and then look at the files
 * directly, because the names, modes and bytes on disk must stay readable for later programs.
 * Failure is provoked with a write-protected directory, with malformed files and with a writer
 * process that is killed at random moments.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/hash.hpp"
#include "internal/mobileworker/ledger.hpp"
#include "internal/mobileworker/svn_testing.hpp"

namespace torvex::mobileworker {
namespace {

using testing::ReadText;
using testing::Scratch;
using testing::WriteText;

// An upload that has begun but not ended: no revision and no final path. The path contains "<",
// ">" and "&" so that the escaping shows in the stored form.
Record Sample() {
  Record r;
  r.recovery_fenced = true;
  r.before_revision = 41;
  r.operation = "UPLOAD_OBJECT";
  r.size = 5;
  r.request_id = "0b9f5e0c-3c59-4c43-9d5e-1f8c2a0f7d11";
  r.client_id = "c1";
  r.repo_id = "r1";
  r.path = "mobile-uploads/<a>&b.txt";
  r.payload_hash = std::string(64, 'a');
  r.state = std::string(kStateCommitting);
  r.updated_at = base::Time::FromUnix(1767225600, 120000000);
  return r;
}

// Pins the exact bytes, including the order of members. Members marked to be omitted vanish at
// zero, such as `revision` and `file_count` here, while the unmarked ones are written even when
// empty, as the second record shows.
TEST(LedgerRecord, StoredForm) {
  EXPECT_EQ(*encodeLedgerRecord(Sample()),
            "{\n"
            "  \"recovery_fenced\": true,\n"
            "  \"before_revision\": 41,\n"
            "  \"operation\": \"UPLOAD_OBJECT\",\n"
            "  \"size\": 5,\n"
            "  \"request_id\": \"0b9f5e0c-3c59-4c43-9d5e-1f8c2a0f7d11\",\n"
            "  \"client_id\": \"c1\",\n"
            "  \"repo_id\": \"r1\",\n"
            "  \"path\": \"mobile-uploads/\\u003ca\\u003e\\u0026b.txt\",\n"
            "  \"payload_hash\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"state\": \"COMMITTING\",\n"
                "  \"updated_at\": \"2026-01-01T00:00:00.12Z\"\n"
                "}\n");
  Record empty;
  EXPECT_EQ(*encodeLedgerRecord(empty),
            "{\n  \"request_id\": \"\",\n  \"client_id\": \"\",\n  \"repo_id\": \"\",\n"
            "  \"path\": \"\",\n  \"payload_hash\": \"\",\n  \"state\": \"\",\n"
            "  \"updated_at\": \"0001-01-01T00:00:00Z\"\n}\n");
}

// Neither "var" nor "ledger" exists at first, so `Put` and `lockOperation` must create both
// levels. `scratch_` has to be declared before `ledger_`, whose initializer uses it.
class LedgerDir : public ::testing::Test {
 protected:
  Scratch scratch_;
  Ledger ledger_{scratch_ / "var/ledger"};
};

// An id without a file is a success that holds no record, hence the two separate checks.
TEST_F(LedgerDir, PutAndLookup) {
  base::Result<std::optional<Record>> none = ledger_.Lookup("missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  Record r = Sample();
  const base::Time before = base::Clock::SystemNow();
  ASSERT_FALSE(ledger_.Put(r));
  EXPECT_GE(r.updated_at, before);
  struct stat st {};
  ASSERT_EQ(::stat(ledger_.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string file = ledger_.Dir + "/" + r.request_id + ".json";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(file), *encodeLedgerRecord(r));
  // The comparison includes `updated_at`, since `Put` stamped `r` itself. The first star opens the
  // result, the second the optional.
  EXPECT_EQ(**ledger_.Lookup(r.request_id), r);

  r.state = std::string(kStateCommitted);
  r.revision = 42;
  r.final_path = r.path;
  ASSERT_FALSE(ledger_.Put(r));
  EXPECT_EQ(**ledger_.Lookup(r.request_id), r);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(ledger_.Dir);
  ASSERT_TRUE(entries.has_value());
  // Completed replacements leave no temporary files.
  for (const base::DirEntry& e : *entries) EXPECT_FALSE(e.name.starts_with(".ledger-")) << e.name;
}

TEST_F(LedgerDir, LenientRead) {
  ASSERT_EQ(::mkdir((scratch_ / "var").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(ledger_.Dir.c_str(), 0700), 0);
  // Puts several tolerated oddities into one file: a member name in other letter case, an unknown
  // member with nested content and a repeated "state", of which the last one counts. The absent
  // "operation" stays empty, as in older records.
  WriteText(ledger_.Dir + "/old.json",
            R"({"Request_ID": "old", "client_id": "c", "repo_id": "r", "path": "p",
                "payload_hash": "h", "state": "COMMITTING", "future_member": {"x": [1]},
                "updated_at": "2025-01-01T00:00:00Z", "state": "COMMITTED"})",
            0644);
  base::Result<std::optional<Record>> old = ledger_.Lookup("old");
  ASSERT_TRUE(old.has_value()) << old.error().text();
  EXPECT_EQ((*old)->request_id, "old");
  EXPECT_EQ((*old)->state, "COMMITTED");
  EXPECT_EQ((*old)->operation, "");

  // Lenience ends at wrong types: a number does not become a string.
  WriteText(ledger_.Dir + "/bad.json", "{\"state\": 7}");
  base::Result<std::optional<Record>> bad = ledger_.Lookup("bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("decode ledger record: ")) << bad.error().text();
  // A second value after the record makes the whole file invalid.
  WriteText(ledger_.Dir + "/trailing.json", "{} {}");
  EXPECT_FALSE(ledger_.Lookup("trailing").has_value());
  // A directory in place of the file is an error, not a missing record.
  ASSERT_EQ(::mkdir((ledger_.Dir + "/dir.json").c_str(), 0700), 0);
  EXPECT_FALSE(ledger_.Lookup("dir").has_value());
  // Refused for its slash, before any file is opened.
  EXPECT_FALSE(ledger_.Lookup("../x").has_value());
}

TEST_F(LedgerDir, FailedPutKeepsTheOlderRecord) {
  Record r = Sample();
  ASSERT_FALSE(ledger_.Put(r));
  const std::string stored = ReadText(ledger_.Dir + "/" + r.request_id + ".json");
  // Without write permission on the directory no new file can be created or renamed in it,
  // although the old record itself is still writable.
  ASSERT_EQ(::chmod(ledger_.Dir.c_str(), 0500), 0);
  Record changed = r;
  changed.state = std::string(kStateRejected);
  base::Error err = ledger_.Put(changed);
  ASSERT_EQ(::chmod(ledger_.Dir.c_str(), 0700), 0);
  // Root is not bound by the directory's mode, so its `Put` may succeed. Failure is demanded only
  // of other users, and the old bytes are compared only if there was one.
  if (::geteuid() != 0) {
    EXPECT_TRUE(err);
  }
  if (err) {
    EXPECT_EQ(ReadText(ledger_.Dir + "/" + r.request_id + ".json"), stored);
  }

  Record invalid = Sample();
  invalid.request_id = "a/b";
  EXPECT_TRUE(ledger_.Put(invalid));
}

TEST_F(LedgerDir, RequestLock) {
  const std::string id = "B9F5E0C3C594C439D5E1F8C2A0F7D111";
  base::Result<base::Fd> held = ledger_.lockOperation(id);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  const std::string file = ledger_.Dir + "/" + base::Sha256Hex(id) + ".lock";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same process is turned away as well: the lock belongs to the opened file, not to the
  // process.
  base::Result<base::Fd> again = ledger_.lockOperation(id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(base::ErrnoOf(again.error()), EWOULDBLOCK);
  EXPECT_TRUE(ledger_.lockOperation("another").has_value());

  // Closing releases the lock, but the lock file remains for the next caller.
  ASSERT_FALSE(held->close());
  EXPECT_TRUE(ledger_.lockOperation(id).has_value());
  EXPECT_EQ(::stat(file.c_str(), &st), 0);

  ASSERT_EQ(::unlink(file.c_str()), 0);
  // A link in place of the lock file must be refused, and its target must not be created.
  ASSERT_EQ(::symlink((scratch_ / "elsewhere").c_str(), file.c_str()), 0);
  EXPECT_FALSE(ledger_.lockOperation(id).has_value());
  EXPECT_EQ(::access((scratch_ / "elsewhere").c_str(), F_OK), -1);
}

// A writer killed at any moment of a replacement leaves either record in
// full, never a mix or nothing.
TEST_F(LedgerDir, KilledPutLeavesOldOrNewRecord) {
  Record first = Sample();
  // Stored before the first round, so from here on a lookup that finds nothing is a failure.
  ASSERT_FALSE(ledger_.Put(first));
  Record second = first;
  second.state = std::string(kStateCommitted);
  second.revision = 42;
  second.final_path = std::string(3000, 'p');  // a longer write
  std::mt19937 random(std::random_device{}());
  // The child inherits a copy of the generator, and the parent draws one number per round for its
  // pause, so each child starts one step further along the sequence.
  for (int round = 0; round < 25; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Replaces the file without pause until SIGKILL, which cannot be caught, so no cleanup runs
      // in the child. The pause before it is 0 to 3999 microseconds, to hit different moments of a
      // replacement.
      for (;;) {
        Record r = (random() % 2) != 0 ? first : second;
        (void)ledger_.Put(r);
      }
    }
    ::usleep(static_cast<useconds_t>(random() % 4000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    base::Result<std::optional<Record>> got = ledger_.Lookup(first.request_id);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    Record seen = **got;
    // Each `Put` in the child sets a new time, so the times are cleared on all three sides and the
    // remaining members must match one record completely.
    seen.updated_at = {};
    Record a = first;
    Record b = second;
    a.updated_at = b.updated_at = {};
    EXPECT_TRUE(seen == a || seen == b) << "round " << round;
  }
}

}  // namespace
}  // namespace torvex::mobileworker
