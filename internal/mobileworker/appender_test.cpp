/*
 * Exercises how an interrupted upload is settled, at two levels. AppenderLedger gives recover and
 * prior hand-made records and a fake log search, so the state changes can be checked without a
 * repository. RecoveryRepo runs real commits through SVNAppender, breaks them off at a chosen
 * point (a lost receipt, a process killed after or during its commit) and lets prior find the
 * outcome in the log. Both fixtures use one fixed request id, so a test works on a single ledger
 * file and a later Put replaces the earlier record.
 */
#include "internal/mobileworker/appender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/hash.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_runner.hpp"
#include "internal/mobileworker/svn_testing.hpp"

namespace torvex::mobileworker {
namespace {

using testing::ReadText;
using testing::Scratch;
using testing::WriteText;

constexpr std::string_view kRequest = "6f1d2c3b-4a59-4e8f-9b7a-0c1d2e3f4a5b";

// A reader whose log search answers from a fixed result and counts its
// runs.
class FakeReader : public testing::StubReader, public RequestFinder {
 public:
  base::Result<std::int64_t> answer = 0;
  mutable int searches = 0;
  // Starts at -1, which no test passes as a revision, so a search that never ran cannot look like
  // one from a real starting point.
  mutable std::int64_t searched_after = -1;

  base::Result<std::int64_t> FindRequestRevision(const base::Context&, const std::string&,
                                                 std::string_view request_id,
                                                 std::int64_t after) const override {
    ++searches;
    searched_after = after;
    EXPECT_EQ(request_id, kRequest);
    return answer;
  }
};

// The upload the tests agree on. It has no state yet: a test sets the state and fence it needs
// before storing it, or passes it to prior as the intent.
Record Intent() {
  Record r;
  r.operation = "UPLOAD_TREE";
  r.size = 100;
  r.file_count = 3;
  r.request_id = std::string(kRequest);
  r.client_id = "client-1";
  r.repo_id = "repo-1";
  r.path = "mobile-uploads/trip";
  r.payload_hash = std::string(64, 'b');
  return r;
}

class AppenderLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_ = std::make_shared<FakeReader>();
    appender_.Reader = reader_;
    appender_.Ledger.Dir = scratch_ / "ledger";
  }
  // Stores `r` and returns its file's bytes.
  std::string Store(Record& r) {
    EXPECT_FALSE(appender_.Ledger.Put(r));
    return ReadText(File());
  }
  std::string File() const { return appender_.Ledger.Dir + "/" + std::string(kRequest) + ".json"; }

  Scratch scratch_;
  std::shared_ptr<FakeReader> reader_;
  Appender appender_;
};

TEST_F(AppenderLedger, RecoverTransitions) {
  const base::Error log_broken = base::Error::New("svn log: exit status 1");
  struct Case {
    const char* name;
    std::string_view state;
    bool fenced;
    bool no_changes;
    base::Result<std::int64_t> found;
    std::string_view want_state;  // as stored afterwards
    std::int64_t want_revision;
    base::Error want_error;
    int searches;
  };
  // The fence matters only when the search answers 0: with it the record becomes REJECTED, without
  // it the outcome stays uncertain. A revision that is found settles the record either way, and
  // no_changes turns 0 into before_revision, hence the 50. States that are already final expect
  // zero searches, although the fake would have answered 58.
  const Case cases[] = {
      {"found", kStateCommitting, true, false, 57, kStateCommitted, 57, {}, 1},
      {"found unfenced", kStateCommitting, false, false, 57, kStateCommitted, 57, {}, 1},
      {"fenced not found", kStateCommitting, true, false, 0, kStateRejected, 0, {}, 1},
      {"unfenced not found", kStateCommitting, false, false, 0, kStateCommitting, 0,
       errOperationUncertain, 1},
      {"nothing to commit", kStateCommitting, false, true, 0, kStateCommitted, 50, {}, 1},
      {"nothing to commit, fenced", kStateCommitting, true, true, 0, kStateCommitted, 50, {}, 1},
      {"nothing to commit but found", kStateCommitting, true, true, 52, kStateCommitted, 52, {}, 1},
      {"unfenced rejection found", kStateRejected, false, false, 58, kStateCommitted, 58, {}, 1},
      {"unfenced rejection not found", kStateRejected, false, false, 0, kStateRejected, 0,
       errOperationUncertain, 1},
      {"fenced rejection", kStateRejected, true, false, 58, kStateRejected, 0, {}, 0},
      {"committed", kStateCommitted, true, false, 58, kStateCommitted, 44, {}, 0},
      {"search fails", kStateCommitting, true, false, base::Fail(log_broken), kStateCommitting, 0,
       log_broken, 1},
  };
  for (const Case& c : cases) {
    Record r = Intent();
    r.state = std::string(c.state);
    r.recovery_fenced = c.fenced;
    r.no_changes = c.no_changes;
    r.before_revision = 50;
    // A committed record needs its own result here; 44 differs from the 58 the search would
    // return, so an overwritten revision would show.
    if (c.state == kStateCommitted) {
      r.revision = 44;
      r.final_path = r.path;
    }
    const std::string before = Store(r);
    reader_->answer = c.found;
    reader_->searches = 0;
    base::Error err = appender_.recover(base::Background(), "/repo", r);
    if (c.want_error) {
      EXPECT_TRUE(err.is(c.want_error)) << c.name << ": " << err.text();
      // A recovery that fails must leave the file byte for byte as it was. This covers the
      // unfenced rejection, whose state recover has already changed in memory by then.
      EXPECT_EQ(ReadText(File()), before) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
    EXPECT_EQ(reader_->searches, c.searches) << c.name;
    if (c.searches > 0) {
      // The search has to start from the record's before_revision.
      EXPECT_EQ(reader_->searched_after, 50) << c.name;
    }
    base::Result<std::optional<Record>> stored = appender_.Ledger.Lookup(kRequest);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << c.name;
    EXPECT_EQ((*stored)->state, c.want_state) << c.name;
    EXPECT_EQ((*stored)->revision, c.want_revision) << c.name;
    if (c.want_state == kStateCommitted) {
      EXPECT_EQ((*stored)->final_path, r.path) << c.name;
    }
    if (!c.want_error) {
      // The caller's record and the stored one must agree in every compared field, since recover
      // updates the first in place and then stores it.
      EXPECT_EQ(**stored, r) << c.name;
    }
  }

  // StubReader offers no RequestFinder, so the cast in recover yields null. The record is fenced
  // to show that the error comes from the missing search: with a search answering 0 it would have
  // been rejected instead.
  appender_.Reader = std::make_shared<testing::StubReader>();
  Record r = Intent();
  r.state = std::string(kStateCommitting);
  r.recovery_fenced = true;
  EXPECT_TRUE(appender_.recover(base::Background(), "/repo", r).is(errOperationUncertain));
}

TEST_F(AppenderLedger, PriorMatchesTheIntent) {
  // Nothing is stored yet: an unknown request is a success holding no record, not an error.
  base::Result<std::optional<Record>> none =
      appender_.prior(base::Background(), "client-1", kRequest, "/repo", Intent());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  Record committed = Intent();
  committed.state = std::string(kStateCommitted);
  committed.revision = 9;
  committed.final_path = committed.path;
  Store(committed);
  struct Case {
    const char* name;
    void (*change)(Record&);
    std::string client = "client-1";
  };
  // Each case differs from the stored record in one field only. The client case leaves the intent
  // alone, because prior takes the client from its own argument and overwrites the one in the
  // intent.
  const Case mismatches[] = {
      {"client", [](Record&) {}, "client-2"},
      {"repository", [](Record& r) { r.repo_id = "repo-2"; }},
      {"path", [](Record& r) { r.path += "2"; }},
      {"digest", [](Record& r) { r.payload_hash = std::string(64, 'c'); }},
      {"operation", [](Record& r) { r.operation = "UPLOAD_OBJECT"; }},
      {"size", [](Record& r) { r.size = 101; }},
      {"file count", [](Record& r) { r.file_count = 4; }},
  };
  for (const Case& c : mismatches) {
    Record intent = Intent();
    c.change(intent);
    base::Result<std::optional<Record>> got =
        appender_.prior(base::Background(), c.client, kRequest, "/repo", intent);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().is(errIntentMismatch)) << c.name;
    EXPECT_EQ(got.error().text(), "request_id reused with a different intent");
  }
  base::Result<std::optional<Record>> same =
      appender_.prior(base::Background(), "client-1", kRequest, "/repo", Intent());
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_EQ((*same)->revision, 9);
  // Neither the mismatches nor the committed record may reach the log: the former fail before
  // recover, the latter is already settled.
  EXPECT_EQ(reader_->searches, 0);

  // A record from before the operation was kept: size, count and operation
  // are not compared.
  Record old = committed;
  // An empty operation is what makes SameIntent stop after client, repository, path and digest.
  old.operation.clear();
  old.size = 0;
  old.file_count = 0;
  Store(old);
  Record intent = Intent();
  // Size 555 against a stored 0, and a file count of 3 against 0, must still match.
  intent.size = 555;
  base::Result<std::optional<Record>> matched =
      appender_.prior(base::Background(), "client-1", kRequest, "/repo", intent);
  ASSERT_TRUE(matched.has_value()) << matched.error().text();
  EXPECT_EQ((*matched)->revision, 9);

  // The revision has the wrong JSON type. An unreadable record must surface as an error, because
  // reporting it as absent would let the same request be uploaded again.
  WriteText(File(), "{\"revision\": \"nine\"}");
  EXPECT_FALSE(
      appender_.prior(base::Background(), "client-1", kRequest, "/repo", Intent()).has_value());
}

// Uploads against a real repository: the appender's commit, the ledger
// and the log search together.
class RecoveryRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_ / "repo";
    // The loaded dump adds one directory in revision 1, so the first upload of a test lands as
    // revision 2.
    ASSERT_EQ(testing::LoadRepo(repo_, testing::Dump({{testing::AddDir("mobile-uploads")}})), "");
    spool_ = dir_ / "spool";
    WriteText(spool_, "payload", 0600);
    appender_.Reader = std::make_shared<SVNReader>("/usr/bin/svn", "/usr/bin/svnlook");
    appender_.Ledger.Dir = dir_ / "ledger";
    intent_ = Intent();
    intent_.operation = "UPLOAD_OBJECT";
    intent_.file_count = 0;
    // Size and digest describe the seven bytes of "payload" written to the spool file above.
    intent_.size = 7;
    intent_.path = "mobile-uploads/f.txt";
    intent_.payload_hash = base::Sha256Hex("payload");
  }

  // The record an upload writes just before its commit.
  Record Committing() {
    Record r = intent_;
    r.state = std::string(kStateCommitting);
    // The search must begin after revision 1, the repository's head before the upload, to see a
    // commit in revision 2.
    r.before_revision = 1;
    r.recovery_fenced = true;
    return r;
  }

  // In a forked child: what an upload does under its request lock, up to
  // the commit; the exit status says how far it got (3: lock or record).
  void UploadInChild(bool die_after_commit) {
    // A killed child never removes its working copy: keep it in the fixture.
    const std::string tmp = dir_ / "child-tmp";
    // The child leaves through _exit here and below, so it neither returns into the test framework
    // nor runs the fixture's destructors, which would work on directories the parent still uses.
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) ::_exit(3);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    base::Result<base::Fd> lock = appender_.Ledger.lockOperation(kRequest);
    Record r = Committing();
    // The record is stored under the lock and before the commit starts; without it a death after
    // the commit would leave nothing for prior to settle.
    if (!lock || appender_.Ledger.Put(r)) ::_exit(3);
    // The descriptor moves into the context, from where the Subversion processes inherit it. An
    // flock lasts until the last copy of its descriptor is closed, so it can outlive this process.
    base::Context ctx = inheritOperationLock(base::Background(),
                                             std::make_shared<const base::Fd>(std::move(*lock)));
    base::Result<std::int64_t> rev = SVNAppender().AppendFile(ctx, repo_, "mobile-uploads", "f.txt",
                                                              spool_, std::string(kRequest), false);
    // SIGKILL cannot be handled, so no cleanup runs and the ledger keeps saying COMMITTING
    // although the commit is in the repository.
    if (rev && die_after_commit) ::raise(SIGKILL);
    ::_exit(rev ? 0 : 4);
  }

  base::Result<std::optional<Record>> Prior() {
    return appender_.prior(base::Background(), intent_.client_id, kRequest, repo_, intent_);
  }

  testing::MemScratch dir_;
  std::string repo_;
  std::string spool_;
  Appender appender_;
  Record intent_;
};

TEST_F(RecoveryRepo, LostReceiptIsSettledFromTheLog) {
  const std::string svn = testing::ReceiptDroppingSvn(dir_.path());
  Record r = Committing();
  ASSERT_FALSE(appender_.Ledger.Put(r));
  // The svn used here lets the commit land but loses its receipt, so AppendFile reports failure
  // for a revision that exists.
  base::Result<std::int64_t> rev = SVNAppender(svn, "").AppendFile(
      base::Background(), repo_, "mobile-uploads", "f.txt", spool_, std::string(kRequest), false);
  ASSERT_FALSE(rev.has_value());
  EXPECT_TRUE(rev.error().is(errCommitReceiptMissing));

  base::Result<std::optional<Record>> settled = Prior();
  ASSERT_TRUE(settled.has_value()) << settled.error().text();
  ASSERT_TRUE(settled->has_value());
  EXPECT_EQ((*settled)->state, kStateCommitted);
  EXPECT_EQ((*settled)->revision, 2);
  // Read back from the ledger, to show that the settlement was stored and not merely returned.
  EXPECT_EQ((*appender_.Ledger.Lookup(kRequest))->revision, 2);

  // A fenced attempt that never reached the repository is rejected, so the
  // upload may run again.
  Record lost = Committing();
  // Starting after revision 2 hides the earlier commit, which carries the same request id, so the
  // search finds nothing.
  lost.before_revision = 2;
  ASSERT_FALSE(appender_.Ledger.Put(lost));
  settled = Prior();
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ((*settled)->state, kStateRejected);
}

// The upload process dies after its commit and before the record says so.
TEST_F(RecoveryRepo, KilledAfterTheCommitIsSettledByTheNextPrior) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) UploadInChild(true);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that got no further than the lock, record or commit exits normally with 3 or 4; only
  // the kill after a successful commit ends it by a signal.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  // The death must fall between commit and settlement, otherwise the next prior would have nothing
  // to recover.
  EXPECT_EQ((*appender_.Ledger.Lookup(kRequest))->state, kStateCommitting);

  // The dead child's lock is free again. It is taken and kept here because prior expects its
  // caller to hold it.
  base::Result<base::Fd> lock = appender_.Ledger.lockOperation(kRequest);
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  base::Result<std::optional<Record>> settled = Prior();
  ASSERT_TRUE(settled.has_value()) << settled.error().text();
  EXPECT_EQ((*settled)->state, kStateCommitted);
  EXPECT_EQ((*settled)->revision, 2);
  EXPECT_EQ((*settled)->final_path, "mobile-uploads/f.txt");
}

// The request lock lives on in the commit the killed process started: the
// pre-commit hook waits on a FIFO, and until it is released no other
// process may take the request.
TEST_F(RecoveryRepo, ChildrenHoldTheLockAfterTheProcessIsKilled) {
  const std::string started = dir_ / "started.fifo";
  const std::string release = dir_ / "release.fifo";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  WriteText(repo_ + "/hooks/pre-commit",
            "#!/bin/sh\necho started > '" + started + "'\nread go < '" + release + "'\nexit 0\n",
            0755);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child does not kill itself this time; the parent kills it while the hook is holding up the
  // commit.
  if (pid == 0) UploadInChild(false);
  {
    base::Result<base::Fd> hook = base::OpenFile(started, O_RDONLY);  // waits for the hook
    ASSERT_TRUE(hook.has_value());
    EXPECT_EQ(*base::ReadAll(hook->get(), 64), "started\n");
  }
  // Only the upload process gets the signal. Its Subversion processes go on, still waiting in the
  // hook with their copies of the lock.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  base::Result<base::Fd> refused = appender_.Ledger.lockOperation(kRequest);
  ASSERT_FALSE(refused.has_value());
  // EWOULDBLOCK shows that lockOperation refuses at once instead of waiting for the holder.
  EXPECT_EQ(base::ErrnoOf(refused.error()), EWOULDBLOCK);

  {
    // This open waits for the hook to open the FIFO for reading; the line then ends its read and
    // lets the commit through.
    base::Result<base::Fd> go = base::OpenFile(release, O_WRONLY);
    ASSERT_TRUE(go.has_value());
    ASSERT_FALSE(base::WriteAll(go->get(), "go\n"));
  }
  // Waits (without a bound of its own) until the commit's processes end.
  base::Result<base::Fd> waiter = base::OpenFile(
      appender_.Ledger.Dir + "/" + base::Sha256Hex(kRequest) + ".lock", O_RDWR | O_NOFOLLOW);
  ASSERT_TRUE(waiter.has_value());
  // A blocking flock on a separately opened descriptor is granted once the last inherited copy is
  // gone, so the commit is over when it returns.
  ASSERT_EQ(::flock(waiter->get(), LOCK_EX), 0);
  // Closing gives the lock up again; while this descriptor held it, lockOperation below would be
  // refused even within the same process.
  ASSERT_FALSE(waiter->close());

  base::Result<base::Fd> lock = appender_.Ledger.lockOperation(kRequest);
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  base::Result<std::optional<Record>> settled = Prior();
  ASSERT_TRUE(settled.has_value()) << settled.error().text();
  EXPECT_EQ((*settled)->state, kStateCommitted);
  // The commit finished as revision 2 after its uploader was dead, and the log alone reveals that.
  EXPECT_EQ((*settled)->revision, 2);
}

}  // namespace
}  // namespace torvex::mobileworker
