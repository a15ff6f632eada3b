/*
 * Runs uploads against real Subversion repositories in scratch directories, with a real ledger and
 * spool, and checks the answer, the stored record, the youngest revision and leftover files
 * together. The fixture loads a repository at revision 1 and wires an Appender to it; tests then
 * swap the svn program, the committer or the storage to make a commit fail at a chosen point. Many
 * of them send the same request again to show that it settles on one revision. Two tests go
 * through the Dispatcher to see what the device is told and what is logged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "base/files_testing.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "internal/mobileworker/dispatcher.hpp"
#include "internal/mobileworker/upload_copy.hpp"
#include "pkg/mobile/v1/frame.hpp"
#include "internal/mobileworker/appender.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_testing.hpp"
#include "internal/mobileworker/upload_testing.hpp"

namespace torvex::mobileworker {
namespace {

namespace v1 = mobile::v1;
using testing::AddDir;
using testing::AddFile;
using testing::Look;
using testing::Bytes;
using testing::ViewAuthority;
using testing::Tool;
using testing::WriteText;

constexpr char kClient[] = "client-1";
constexpr const char* kRepo = testing::kUploadRepo;
constexpr char kRequest[] = "3e0f6a1b-7c2d-4e5f-9a8b-0c1d2e3f4a5b";

// An input that must never be read.
base::Result<std::size_t> Untouched(char*, std::size_t) {
  // Both parts matter: the first marks the test as failed, the second ends the upload at once so
  // that it cannot go on with made-up input.
  ADD_FAILURE() << "the input was read";
  return base::Fail(base::Error::New("input read"));
}

// Size and digest are taken from the content given here, so a test makes a mismatch by sending
// other bytes or by changing a field afterwards.
v1::UploadObjectPayload Payload(const std::string& parent, const std::string& name,
                                const std::string& content) {
  v1::UploadObjectPayload p;
  p.repo_id = kRepo;
  p.parent_path = parent;
  p.filename = name;
  p.size = static_cast<std::int64_t>(content.size());
  p.sha256 = base::Sha256Hex(content);
  return p;
}

// Holds one scratch directory with the repository, ledger, spool and temp directory, and an
// Appender built on them. The authority is shared with the Appender, so a test can change access
// or the repository path between uploads without wiring it again.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_ / "repo";
    ASSERT_EQ(::mkdir((dir_ / "tmp").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ / "spool").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ / "bin").c_str(), 0700), 0);
    // Temporary files go to a directory of the test's own, which lets expectNoLeftovers look there
    // as well as in the spool.
    tmpdir_.emplace(dir_ / "tmp");
    // The load makes a single revision, so the youngest is 1 and the first commit in a test is 2.
    ASSERT_EQ(testing::LoadRepo(repo_, testing::Dump({{AddDir("mobile-uploads"),
                                                       AddFile("mobile-uploads/old.txt", "old"),
                                                       AddDir("mobile-uploads/dir"),
                                                       AddFile("mobile-uploads/plain", "x")}})),
              "");
    authority_->repo_path = repo_;
    useSvn("/usr/bin/svn");
  }
  // Only the committer gets the given svn program. The reader keeps the real one, so a wrapper
  // that spoils commits does not disturb the lookups that Upload makes before and after them.
  void useSvn(const std::string& svn) {
    appender_.Authority = authority_;
    appender_.Reader = std::make_shared<SVNReader>("/usr/bin/svn", "/usr/bin/svnlook");
    appender_.Committer = std::make_shared<SVNAppender>(svn, "/usr/bin/svnlook");
    appender_.Ledger.Dir = dir_ / "ledger";
    appender_.SpoolDir = dir_ / "spool";
  }
  base::Result<v1::UploadObjectResult> upload(const v1::UploadObjectPayload& p,
                                              const std::string& sent,
                                              const char* request = kRequest) {
    return appender_.Upload(base::Background(), kClient, request,
                            Bytes(std::make_shared<std::string>(sent)), p);
  }
  std::optional<Record> record(const char* request = kRequest) {
    base::Result<std::optional<Record>> r = appender_.Ledger.Lookup(request);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  // Every entry in either directory is a failure, so this must run once an upload has returned and
  // not while one is still going.
  void expectNoLeftovers() {
    for (const char* sub : {"spool", "tmp"}) {
      base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir_ / sub);
      ASSERT_TRUE(entries.has_value());
      for (const base::DirEntry& e : *entries) ADD_FAILURE() << "left in " << sub << ": " << e.name;
    }
  }
  std::string youngest() { return Look({"youngest", repo_}); }

  testing::MemScratch dir_;
  std::string repo_;
  std::optional<testing::TmpdirOverride> tmpdir_;
  std::shared_ptr<ViewAuthority> authority_ = std::make_shared<ViewAuthority>();
  Appender appender_;
};

TEST_F(UploadTest, CommitsOneTaggedRevisionAndRepeatsFromTheLedger) {
  // Both passes share one repository, so the first commit is revision 2 and the second 3. The
  // second sends an empty file, for which the copy loop does not run at all.
  for (const std::string& content : {std::string("photo bytes"), std::string()}) {
    SCOPED_TRACE(content.size());
    const std::string request = content.empty() ? "5a6b7c8d-0000-4000-8000-000000000001" : kRequest;
    // Subversion reads what follows an '@' in a target as a peg revision, so this name also checks
    // that the commit treats it as plain text.
    const std::string name = content.empty() ? "empty.bin" : "pic@2x.png";
    const std::string rev = content.empty() ? "3" : "2";
    // The directory "trip" is not in the loaded repository, so the first pass also needs the
    // parent created in the same single revision.
    auto p = Payload("mobile-uploads/trip", name, content);
    auto r = upload(p, content, request.c_str());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->outcome, v1::kOutcomeCommitted);
    EXPECT_EQ(r->revision, std::stoll(rev));
    EXPECT_EQ(r->final_path, "mobile-uploads/trip/" + name);
    EXPECT_EQ(youngest(), rev + "\n");
    const std::string path = "mobile-uploads/trip/" + name;
    EXPECT_EQ(Look({"cat", "-r", rev, repo_, path}), content);
    EXPECT_EQ(Look({"propget", "-r", rev, repo_, "svn:needs-lock", path}), "*");
    EXPECT_EQ(Look({"propget", "-r", rev, repo_, "torvex:append-only", path}), "*");
    EXPECT_EQ(Look({"propget", "--revprop", "-r", rev, repo_, "torvex:request-id"}), request);
    auto stored = record(request.c_str());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, kStateCommitted);
    EXPECT_EQ(stored->revision, std::stoll(rev));
    EXPECT_EQ(stored->operation, "UPLOAD_OBJECT");
    EXPECT_TRUE(stored->recovery_fenced);
    // The record keeps the head seen before the commit, which here is one below the revision that
    // the commit made.
    EXPECT_EQ(stored->before_revision, std::stoll(rev) - 1);
    expectNoLeftovers();

    // The repeat gets an input that fails the test when touched, so an equal answer can only have
    // come from the ledger.
    auto again = appender_.Upload(base::Background(), kClient, request, Untouched, p);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(youngest(), rev + "\n");
  }
}

TEST_F(UploadTest, OutcomesAndRefusals) {
  // Each case starts from a valid upload and changes one thing about it. Its expectation is either
  // an outcome, which is a normal answer to the device, or an error, never both.
  struct Case {
    const char* name;
    std::function<void(v1::UploadObjectPayload&, std::string&)> change;
    std::string outcome;         // or empty with an error
    const base::Error* error;    // or null with an outcome
    std::string error_text;      // when no sentinel names it
  };
  const std::string body = "new content";
  const std::vector<Case> cases = {
      {"prefix only", [](auto& p, auto&) { p.parent_path = "mobile-uploadsx"; },
       std::string(v1::kOutcomePolicyRejected), nullptr, ""},
      {"later segment", [](auto& p, auto&) { p.parent_path = "a/mobile-uploads"; },
       std::string(v1::kOutcomePolicyRejected), nullptr, ""},
      {"not clean", [](auto& p, auto&) { p.parent_path = "mobile-uploads/../x"; },
       std::string(v1::kOutcomePolicyRejected), nullptr, ""},
      {"backslash", [](auto& p, auto&) { p.parent_path = "mobile-uploads\\x"; },
       std::string(v1::kOutcomePolicyRejected), nullptr, ""},
      {"declared too large",
       [](auto& p, auto& sent) {
         // This is 2^31 + 1. Nothing is sent along, so the refusal has to come from the declared
         // size alone and not from counting bytes.
         p.size = 2147483649;
         sent.clear();
       },
       std::string(v1::kOutcomePolicyRejected), nullptr, ""},
      {"parent is a file", [](auto& p, auto&) { p.parent_path = "mobile-uploads/plain"; },
       std::string(v1::kOutcomeDestinationGone), nullptr, ""},
      {"name is a directory", [](auto& p, auto&) { p.filename = "dir"; p.parent_path = "mobile-uploads"; },
       std::string(v1::kOutcomeNameTakenDiff), nullptr, ""},
      {"one byte more", [](auto&, auto& sent) { sent += "!"; }, "", &errUploadLimit, ""},
      {"one byte less", [](auto&, auto& sent) { sent.pop_back(); }, "", &errPayloadDigest, ""},
      {"size differs",
       [](auto& p, auto& sent) {
         // The digest now fits the 10 bytes sent while the size still says 11, which is the way to
         // get past the digest check and reach the size check.
         sent.pop_back();
         p.sha256 = base::Sha256Hex(sent);
       },
       "", &errPayloadSize, ""},
      {"other repository", [](auto& p, auto&) { p.repo_id = "elsewhere"; }, "", &ErrAccessDenied, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Payload("mobile-uploads/new", "f.txt", body);
    std::string sent = body;
    c.change(p, sent);
    auto r = upload(p, sent);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*c.error)) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->outcome, c.outcome);
      // None of these answers carries a digest, not even the taken name, because what holds that
      // name is a directory.
      EXPECT_EQ(r->existing_sha256, "");
    }
    // All cases use one request id, which works only because a refused upload leaves no record; a
    // stored one would make the next case fail as a changed intent.
    EXPECT_FALSE(record());
    EXPECT_EQ(youngest(), "1\n");
    expectNoLeftovers();
  }
}

TEST_F(UploadTest, AccessAndSharedRepositories) {
  auto p = Payload("mobile-uploads", "f.txt", "abc");
  authority_->access = "r";
  auto r = upload(p, "abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, v1::kOutcomeAccessRevoked);
  EXPECT_FALSE(record());
  // The access check comes before the request lock and the ledger, so a client without write
  // access does not even cause the ledger directory to be made.
  EXPECT_NE(::access((dir_ / "ledger").c_str(), F_OK), 0);

  authority_->access = "rw";
  authority_->shared = true;
  p.automatic = true;
  r = upload(p, "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrAutomaticShared));
  // The same request id is good for a third try since neither refusal was recorded. Only the
  // automatic flag changes, which shows that a shared repository still takes uploads made by hand.
  p.automatic = false;
  r = upload(p, "abc");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->outcome, v1::kOutcomeCommitted);
}

TEST_F(UploadTest, SameContentIsRecordedAsCommittedWithoutChanges) {
  auto p = Payload("mobile-uploads", "old.txt", "old");
  auto r = upload(p, "old");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->outcome, v1::kOutcomeNameTakenSame);
  EXPECT_EQ(r->existing_sha256, base::Sha256Hex("old"));
  auto stored = record();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, kStateCommitted);
  EXPECT_EQ(stored->outcome, v1::kOutcomeNameTakenSame);
  EXPECT_TRUE(stored->no_changes);
  // No commit was made, so the recorded revision is the head at which the equal file was found.
  EXPECT_EQ(stored->revision, 1);
  auto again = appender_.Upload(base::Background(), kClient, kRequest, Untouched, p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);

  // Different bytes under a taken name are answered but not recorded, so this id remains free and
  // the name is judged anew on a repeat.
  auto other = Payload("mobile-uploads", "old.txt", "different");
  r = upload(other, "different", "5a6b7c8d-0000-4000-8000-000000000002");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, v1::kOutcomeNameTakenDiff);
  EXPECT_EQ(r->existing_sha256, base::Sha256Hex("old"));
  EXPECT_FALSE(record("5a6b7c8d-0000-4000-8000-000000000002"));
  EXPECT_EQ(youngest(), "1\n");
}

TEST_F(UploadTest, RequestIdWithAnotherIntentFails) {
  ASSERT_TRUE(upload(Payload("mobile-uploads", "a.txt", "abc"), "abc"));
  // Only the filename differs from the first upload. The request must fail on comparing intents,
  // before its input is read, and revision 2 from the first upload must stay the youngest.
  auto r = appender_.Upload(base::Background(), kClient, kRequest, Untouched,
                            Payload("mobile-uploads", "b.txt", "abc"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errIntentMismatch)) << r.error().text();
  EXPECT_EQ(youngest(), "2\n");
}

// A commit that lands but reports failure (its receipt lost) is the
// device's own commit, not a name someone else took.
TEST_F(UploadTest, CommitThatLandsButFailsAnswersItsRevision) {
  const std::string svn = dir_ / "bin/svn";
  // The wrapper lets the real commit through and then exits with 1, so the committer sees a
  // failure although revision 2 exists. Calls other than commit pass straight to the real program.
  WriteText(svn,
            "#!/bin/sh\ncase \" $* \" in *' commit '*)\n"
            "  /usr/bin/svn \"$@\" || exit $?\n"
            "  echo 'svn: E200042: Commit succeeded, but other errors follow:' >&2; exit 1;;\nesac\n"
            "exec /usr/bin/svn \"$@\"\n",
            0755);
  useSvn(svn);
  auto p = Payload("mobile-uploads", "late.txt", "late");
  auto r = upload(p, "late");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->outcome, v1::kOutcomeCommitted);
  // The failed commit sends Upload to look at the new head, where the name holds the same bytes;
  // the log then ties revision 2 to this request.
  EXPECT_EQ(r->revision, 2);
  EXPECT_EQ(r->final_path, "mobile-uploads/late.txt");
  auto stored = record();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, kStateCommitted);
  EXPECT_EQ(stored->revision, 2);
  auto again = appender_.Upload(base::Background(), kClient, kRequest, Untouched, p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(youngest(), "2\n");
}

// Another request took the name with the same bytes while this commit
// failed: the name is answered as taken, the record stays for recovery.
TEST_F(UploadTest, FailedCommitAfterAnotherTookTheName) {
  const std::string svn = dir_ / "bin/svn";
  // In place of the commit, the wrapper imports a file with the same bytes under the same name and
  // fails. That revision carries no request id, so the log cannot tie it to this upload.
  WriteText(svn,
            "#!/bin/sh\ncase \" $* \" in *' commit '*)\n"
            "  printf race > '" + dir_ / "race.txt" + "'\n"
            "  /usr/bin/svn import -q -m other '" + dir_ / "race.txt" + "' 'file://" + repo_ +
                "/mobile-uploads/race.txt'\n"
            "  echo 'svn: E160020: File already exists' >&2; exit 1;;\nesac\n"
            "exec /usr/bin/svn \"$@\"\n",
            0755);
  useSvn(svn);
  auto r = upload(Payload("mobile-uploads", "race.txt", "race"), "race");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->outcome, v1::kOutcomeNameTakenSame);
  EXPECT_EQ(r->existing_sha256, base::Sha256Hex("race"));
  auto stored = record();
  ASSERT_TRUE(stored);
  // The revision turned out to be someone else's, so the record is settled as rejected and no
  // longer says committing, while the device still learns that its bytes are there.
  EXPECT_EQ(stored->state, kStateRejected);
}

// A device that stops sending must not keep the write gate: the spool ends
// once no byte arrived for the limit, nothing is recorded, the shared lock
// goes with the request.
TEST_F(UploadTest, StalledUploadEndsAndFreesTheGate) {
  const std::string lock = dir_ / "writer.lock";
  Dispatcher dispatcher;
  dispatcher.Appender = std::make_shared<Appender>(appender_);
  dispatcher.ClientID = kClient;
  // Stands in for the write gate. The descriptor is local to this call, so the shared lock lasts
  // exactly as long as the operation and goes when the descriptor closes.
  dispatcher.WithWrites = [&](const base::Context&, const std::function<base::Error()>& op) {
    base::Result<base::Fd> fd = base::OpenFile(lock, O_RDWR | O_CREAT, 0600);
    if (!fd) return fd.error();
    ::flock(fd->get(), LOCK_SH);
    return op();
  };
  v1::Request request{std::string(v1::kSchema), kRequest, std::string(v1::kUploadObject),
                      base::json::Raw(*base::json::EncodeCompact(
                          Payload("mobile-uploads", "slow.bin", "0123456789")))};
  std::string frame;
  ASSERT_FALSE(v1::WriteFrame(
      [&](std::string_view b) {
        frame.append(b);
        return base::Error();
      },
      v1::kRequestMagic, *v1::Encode(request)));
  base::Result<base::Pipe> in = base::MakePipe();
  base::Result<base::Pipe> out = base::MakePipe();
  ASSERT_TRUE(in && out);
  // Three of the ten declared bytes follow the frame and the write end stays open. The reader
  // therefore sees silence and not an end of input, which would have been a digest mismatch
  // instead.
  ASSERT_FALSE(base::WriteAll(in->write.get(), frame + "012"));
  // Serve runs on another thread so that the test can bound its wait: 20 seconds against an idle
  // limit of 300 milliseconds.
  auto served = std::async(std::launch::async, [&] {
    return dispatcher.Serve(base::Background(),
                            idleBoundedSource(in->read.get(), std::chrono::milliseconds(300)),
                            out->write.get());
  });
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "Serve did not end within 20 s";
  // The stalled upload is not an error of Serve itself; it reaches the device as an answer and the
  // log as its cause.
  EXPECT_FALSE(served.get());
  (void)out->write.close();
  base::Result<std::string> answer = base::ReadAll(out->read.get(), 1 << 20);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"worker.failed\""), std::string::npos) << *answer;
  // An exclusive lock taken without waiting succeeds only when nobody holds the shared one any
  // more.
  testing::Run r = testing::Tool("flock", {"-n", "-x", lock, "true"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(record());
  EXPECT_NE(testing::ReadText(dir_ / "ledger/errors.log").find(errUploadStalled.text()),
            std::string::npos);
  expectNoLeftovers();
}

// A committer that stands for a process killed around the commit: before
// it (nothing committed) or after it (committed, no answer).
class InterruptedCommitter : public Committer, public RecoveryFenced {
 public:
  explicit InterruptedCommitter(bool commit_first) : commit_first_(commit_first) {}
  base::Result<std::int64_t> AppendFile(const base::Context& ctx, const std::string& repo,
                                        const std::string& parent, const std::string& name,
                                        const std::string& spool, const std::string& request,
                                        bool automatic) const override {
    // With commit_first_ the real committer makes the revision and its number is then dropped, so
    // the caller sees the same failure whether or not the commit landed.
    if (commit_first_) {
      base::Result<std::int64_t> rev =
          real_.AppendFile(ctx, repo, parent, name, spool, request, automatic);
      if (!rev) return rev;
    }
    return base::Fail(base::Error::New("killed"));
  }
  base::Result<std::int64_t> CommitTree(const base::Context&, const std::string&,
                                        const std::string&, const std::vector<TreeFile>&,
                                        const std::string&, bool) const override {
    return base::Fail(base::Error::New("killed"));
  }
  void recoveryFence() const override {}

 private:
  bool commit_first_;
  SVNAppender real_{"/usr/bin/svn", "/usr/bin/svnlook"};
};

// Each interruption is followed by the same request, which ends with
// exactly one revision carrying the request id.
TEST_F(UploadTest, InterruptedCommitsSettleToOneRevision) {
  // The two passes need different ids and names because they share a repository and a ledger. The
  // first takes the head from 1 to 2, the second from 2 to 3.
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after the commit" : "before the commit");
    const std::string request = committed ? "5a6b7c8d-0000-4000-8000-00000000000b"
                                          : "5a6b7c8d-0000-4000-8000-00000000000a";
    const std::string name = committed ? "after.txt" : "before.txt";
    const std::string head_before = youngest();
    auto p = Payload("mobile-uploads", name, "bytes of " + name);
    appender_.Committer = std::make_shared<InterruptedCommitter>(committed);
    // The lost answer: with the commit in, the name is now taken by the
    // same bytes, and the log shows it was this request's.
    auto first = upload(p, "bytes of " + name, request.c_str());
    // Only the pass that committed can be answered at once, since a second look at the head finds
    // its revision. The other finds the name free, returns the commit's error and leaves the
    // record as committing.
    if (committed) {
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(first->outcome, v1::kOutcomeCommitted);
    } else {
      ASSERT_FALSE(first);
      auto stored = record(request.c_str());
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->state, kStateCommitting);
    }
    // The repeat runs with a working committer. After the first kind of interruption it makes the
    // commit, after the second it must find the one already made.
    useSvn("/usr/bin/svn");
    auto again = upload(p, "bytes of " + name, request.c_str());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->outcome, v1::kOutcomeCommitted);
    EXPECT_EQ(youngest(), std::to_string(std::stoll(head_before) + 1) + "\n");
    EXPECT_EQ(Look({"propget", "--revprop", "-r", std::to_string(again->revision), repo_,
                    "torvex:request-id"}),
              request);
    auto stored = record(request.c_str());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, kStateCommitted);
  }
}

// A full repository file system fails the commit as storage full and
// keeps the record for the retry; with space freed the repeat commits once.
TEST_F(UploadTest, FullStorageIsRetried) {
  testing::MemScratch small("size=6m");
  if (!small.mounted()) GTEST_SKIP() << "needs a tmpfs of its own";
  const std::string repo = small / "repo";
  ASSERT_EQ(testing::LoadRepo(repo, testing::Dump({{AddDir("mobile-uploads")}})), "");
  authority_->repo_path = repo;
  const std::string filler = small / "filler";
  // The filler asks for 200 blocks of 64 KiB, 12.5 MiB in a file system of 6 MiB, so dd is
  // expected to stop with an error once the space is gone.
  testing::Run fill = Tool("/usr/bin/dd", {"if=/dev/zero", "of=" + filler, "bs=64k", "count=200"});
  (void)fill;  // fills what it can
  const std::string body(3 << 20, 'q');
  auto p = Payload("mobile-uploads", "big.bin", body);
  auto r = upload(p, body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsStorageFull(r.error())) << r.error().text();
  auto stored = record();
  ASSERT_TRUE(stored);
  // The spool lies outside the small file system, so the bytes were received and verified, and the
  // record was written before the commit ran out of room.
  EXPECT_EQ(stored->state, kStateCommitting);
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  r = upload(p, body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->outcome, v1::kOutcomeCommitted);
  EXPECT_EQ(Look({"youngest", repo}), "2\n");
  expectNoLeftovers();

  // A spool directory without room: storage full, nothing recorded.
  testing::MemScratch spool("size=1m");
  // Here 3 MiB go into a spool of 1 MiB, so the write fails while the input is being received,
  // before the ledger is touched.
  appender_.SpoolDir = spool.path();
  auto q = Payload("mobile-uploads", "other.bin", body);
  // A new request id is needed, as the first one is committed with another intent and would fail
  // for that reason.
  r = upload(q, body, "5a6b7c8d-0000-4000-8000-00000000000c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsStorageFull(r.error())) << r.error().text();
  EXPECT_FALSE(record("5a6b7c8d-0000-4000-8000-00000000000c"));
  base::Result<std::vector<base::DirEntry>> left = base::ReadDir(spool.path());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// Killed inside the commit: the commit's svn child keeps the request lock,
// so a repeat cannot start a second commit; once the hook lets the commit
// through, the repeat answers its revision.
TEST_F(UploadTest, KilledInsideTheCommitKeepsTheRequestLocked) {
  const std::string fifo = dir_ / "hook.fifo";
  const std::string mark = dir_ / "hook.reached";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The hook leaves its mark and then blocks on reading the FIFO, which holds the commit open
  // inside Subversion until the test writes there.
  WriteText(repo_ + "/hooks/pre-commit",
            "#!/bin/sh\ntouch '" + mark + "'\ncat '" + fifo + "' >/dev/null\nexit 0\n", 0755);
  const std::string body = "held commit";
  auto p = Payload("mobile-uploads", "held.txt", body);
  // Whatever fails below, a hook left waiting is let go. The hook marks
  // its start before it opens the FIFO, so the release waits for it.
  struct Release {
    std::string fifo;
    bool done = false;
    bool go() {
      if (!done) done = base::testing::WriteToFifo(fifo, "go\n");
      return done;
    }
    // Runs on each way out, including a failed assertion, so that svn does not stay blocked in the
    // hook. The short time limit keeps a hook that never started from holding up the test.
    ~Release() {
      if (!done) (void)base::testing::WriteToFifo(fifo, "go\n", std::chrono::seconds(1));
    }
  } release{fifo};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs none of the fixture's cleanup, which would remove
  // the scratch directory that the parent still uses.
  if (child == 0) {
    (void)upload(p, body);
    ::_exit(0);
  }
  const auto reached = [&](const std::function<bool()>& done, const char* what) {
    // 400 rounds of 50 milliseconds make the 20 seconds. The condition is called once more after
    // the loop, so it has to hold when asked again.
    for (int i = 0; i < 400 && !done(); ++i) ::usleep(50'000);
    EXPECT_TRUE(done()) << what << " within 20 s";
  };
  reached([&] { return ::access(mark.c_str(), F_OK) == 0; }, "the hook ran");
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that its own descriptors are closed, so a lock still held
  // after this is held by the svn process it started.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  auto busy = upload(p, body);
  ASSERT_FALSE(busy);
  // The repeat is turned away at the request lock without waiting, so the caller sees a busy
  // request and not a second commit attempt.
  EXPECT_EQ(base::ErrnoOf(busy.error()), EWOULDBLOCK) << busy.error().text();
  auto stored = record();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, kStateCommitting);

  ASSERT_TRUE(release.go());
  reached([&] { return youngest() == "2\n"; }, "the commit landed");
  // The commit can be visible before svn has exited and let go of the lock, so early repeats may
  // still fail. The first that succeeds, and the extra call after it, must both answer revision 2.
  reached(
      [&] {
        auto r = upload(p, body);
        if (!r) return false;
        EXPECT_EQ(r->outcome, v1::kOutcomeCommitted);
        EXPECT_EQ(r->revision, 2);
        return true;
      },
      "the lock came free and the repeat answered");
  EXPECT_EQ(youngest(), "2\n");
}

// What the device is told, and what the log keeps: a digest mismatch is an
// unexpected failure with its cause logged, more bytes than declared is the
// size limit and logs nothing.
TEST_F(UploadTest, DispatcherAnswersAndLogs) {
  Dispatcher dispatcher;
  dispatcher.Appender = std::make_shared<Appender>(appender_);
  dispatcher.ClientID = kClient;
  const std::string body = "0123456789";
  // The payload declares 10 bytes in both cases. One sends 11 and runs into the limit, the other
  // sends 9 and fails on the digest.
  struct Case {
    const char* request;
    std::string sent;
    std::string code;
    bool logged;
  };
  for (const Case& c : {Case{"5a6b7c8d-0000-4000-8000-000000000101", body + "!", "tree.limit", false},
                        Case{"5a6b7c8d-0000-4000-8000-000000000102", body.substr(1), "worker.failed",
                             true}}) {
    SCOPED_TRACE(c.code);
    v1::Request request{std::string(v1::kSchema), c.request, std::string(v1::kUploadObject),
                        base::json::Raw(*base::json::EncodeCompact(
                            Payload("mobile-uploads", "f.bin", body)))};
    // The input is the framed request with the raw payload bytes right behind it, the way a device
    // sends them over one stream.
    auto input = std::make_shared<std::string>();
    ASSERT_FALSE(v1::WriteFrame(
        [&](std::string_view b) {
          input->append(b);
          return base::Error();
        },
        v1::kRequestMagic, *v1::Encode(request)));
    *input += c.sent;
    base::Result<base::Pipe> out = base::MakePipe();
    ASSERT_TRUE(out);
    EXPECT_FALSE(dispatcher.Serve(base::Background(), Bytes(input), out->write.get()));
    (void)out->write.close();
    base::Result<std::string> answer = base::ReadAll(out->read.get(), 1 << 20);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"code\":\"" + c.code + "\""), std::string::npos) << *answer;
    const std::string log = testing::ReadText(dir_ / "ledger/errors.log");
    // Both cases write to one log, so the request id tells which of them left an entry.
    EXPECT_EQ(log.find(c.request) != std::string::npos, c.logged) << log;
    if (c.logged) {
      EXPECT_NE(log.find("payload sha256 mismatch"), std::string::npos) << log;
    }
  }
}

TEST(UnderMobileUploads, Table) {
  // Slashes around the whole path are accepted, but a doubled slash, a dot segment or a backslash
  // inside it is refused, even where the cleaned path would lie under the uploads directory.
  const std::pair<const char*, bool> cases[] = {
      {"mobile-uploads", true},     {"/mobile-uploads/", true},   {"mobile-uploads/a/b", true},
      {"mobile-uploadsx", false},   {"a/mobile-uploads", false},  {"", false},
      {"mobile-uploads//a", false}, {"mobile-uploads/./a", false}, {"mobile-uploads\\a", false},
      {"mobile-uploads/..", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(underMobileUploads(path), want) << path;
}

}  // namespace
}  // namespace torvex::mobileworker
