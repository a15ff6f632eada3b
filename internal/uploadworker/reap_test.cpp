/*
 * Runs the reaper against real Subversion repositories in a temporary directory, with only the
 * scanner and the clock replaced. ReapTest builds a shelf, a quarantine repository, a channel and
 * an empty intake; a test then writes uploads with Put, runs Pass, and reads the result back from
 * the counts, the recorded status, the intake marker and the repositories. The scanner object is
 * shared between fixture and reaper, so a test can change verdicts between or during passes.
 * Publisher.Run is the hook for making svnmucc appear to fail or answer oddly. The last test
 * checks the text and URL helpers without the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "internal/uploadworker/errors.hpp"
#include "internal/uploadworker/reap_testing.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "public-shares/channel/trash_ids.hpp"

namespace torvex::uploadworker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IntakeUpload;
using testing::WriteIntake;

constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000042";
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000042";
constexpr const char* kShelf = "11111111-2222-4333-8444-0000000000aa";
constexpr const char* kOp = "0d0d0d0d-0000-4000-8000-000000000042";
constexpr const char* kUnknownChannel = "0e0e0e0e-0000-4000-8000-000000000042";
// One hour after the default `received` of IntakeUpload (1'800'000'000 + 3'600), which is what
// gives the remaining hours checked below their value.
const base::Time kNow = base::Time::FromUnix(1'800'003'600);

// Zero-pads `n` to twelve digits, so Up(1) ends in 000000000001 and the id keeps its UUID shape.
// Equal numbers give equal ids, which lets Put, Status, Marker and RejectionDir refer to one
// upload by its number.
std::string Up(int n) { return fmt::format("0f0f0f0f-0000-4000-8000-{:012d}", n); }

// Verdicts chosen per file by a function of its bytes.
class FakeScanner final : public avscan::Scanner {
 public:
  // Must be set before the first scan, since calling an empty std::function throws. SetUp installs
  // a default and tests replace it.
  std::function<avscan::ScanResult(const std::string& path)> verdict;
  // Mutable because Scan is const in the interface; tests read it to prove that an upload was
  // refused before any scan, or that a pass stopped after one.
  mutable int calls = 0;
  avscan::ScanResult Scan(const base::Context&, const std::string& path) const override {
    ++calls;
    return verdict(path);
  }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an exception.
std::string ReadPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs a tool by absolute path with a fixed environment and locale, so its output does not depend
// on the machine's settings. The 30 second limit keeps a hanging tool from blocking the test run.
std::string Tool(const std::vector<std::string>& argv, int* status = nullptr) {
  base::Command cmd;
  cmd.path = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  cmd.stdout_to = base::Output::Capture(16 << 20);
  cmd.stderr_to = base::Output::Capture(1 << 20);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  base::Result<base::CommandResult> r = cmd.run(ctx);
  cancel();
  // A non-fatal check, because the fatal gtest assertions cannot be used in a function that
  // returns a value. The exit code goes only to a caller that passes `status`, with -1 when there
  // is no result at all.
  EXPECT_TRUE(r) << argv[0];
  if (status) *status = r ? r->state.exit_code : -1;
  return r ? r->stdout_data : "";
}

class ReapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("upload-reap-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    repos_ = dir_ + "/repos";
    fs::create_directories(repos_);
    shelf_ = repos_ + "/" + kShelf;
    // The reaper finds a realm's quarantine repository by this derived id under ReposRoot, so the
    // directory name has to come from the same function.
    quarantine_ = repos_ + "/" + publicshares::channel::TrashRepositoryID(kRealm);
    Tool({"/usr/bin/svnadmin", "create", shelf_});
    Tool({"/usr/bin/svnadmin", "create", quarantine_});
    // Creates revision 1 of the shelf. The first commit a pass makes is therefore revision 2, the
    // number many checks below rely on; another setup commit would shift them all.
    Tool({"/usr/bin/svnmucc", "--non-interactive", "-m", "setup", "mkdir", fileURL(shelf_) + "/a"});

    store_ = std::make_shared<publicshares::channel::Store>();
    store_->Root = dir_ + "/state";
    store_->Authority = std::make_shared<testing::EveryRealm>();
    store_->TokenKey = std::string(32, 'k');
    base::Result<std::string> made = testing::CreateShelfChannel(*store_, kOp, kRealm, kRepo, kShelf);
    ASSERT_TRUE(made) << made.error().text();
    channel_ = *made;

    scanner_ = std::make_shared<FakeScanner>();
    // The verdict depends on the bytes read through the path the reaper hands over. The detail
    // begins with that path, so a test can see from the index which path was scanned.
    scanner_->verdict = [](const std::string& path) -> avscan::ScanResult {
      if (ReadPath(path).find("VIRUS") != std::string::npos) {
        return {avscan::Infected, path + ": Test.Virus FOUND", {}};
      }
      return {avscan::Clean, "", {}};
    };
    // Publisher.Run stays empty here, so the real tools are started. MaxTrashBytes stays 0, which
    // does not stop rejections from being stored. The trash root is only named, not created; tests
    // that need it beforehand create it themselves.
    reaper_.Intake.Root = dir_ + "/intake";
    reaper_.Channels = store_;
    reaper_.ReposRoot = repos_;
    reaper_.TrashRoot = dir_ + "/trash";
    reaper_.Scanner = scanner_;
    reaper_.Publisher.SVNMucc = "/usr/bin/svnmucc";
    reaper_.Publisher.SVNLook = "/usr/bin/svnlook";
    reaper_.Now = [] { return kNow; };
    fs::create_directories(reaper_.Intake.Root);
  }
  void TearDown() override { fs::remove_all(dir_); }

  publicshares::intake::Record Put(int n, const std::string& name, const std::string& bytes,
                                   const std::string& rel = "") {
    return WriteIntake(reaper_.Intake.Root, {Up(n), channel_, name, rel, bytes});
  }
  std::pair<Result, base::Error> Pass() { return reaper_.Reap(base::Background()); }
  // The token digest of 64 'e' characters matches the default in IntakeUpload. The lookup is
  // always under `channel_`, so it does not serve for an upload written for another channel.
  publicshares::channel::UploadStatus Status(int n) {
    base::Result<publicshares::channel::UploadStatus> s =
        store_->ReadUploadStatus(channel_, Up(n), std::string(64, 'e'));
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : publicshares::channel::UploadStatus{};
  }
  // Tells the claim state from the marker files: READY is waiting, PROCESSING is claimed, "gone"
  // means the whole entry was removed, and "?" is a directory with neither marker.
  std::string Marker(int n) {
    const std::string d = reaper_.Intake.Root + "/" + Up(n);
    if (fs::exists(d + "/READY")) return "READY";
    if (fs::exists(d + "/PROCESSING")) return "PROCESSING";
    return fs::exists(d) ? "?" : "gone";
  }
  // Trimmed because svnlook ends the number with a newline; the result is compared as text.
  std::string Youngest(const std::string& repo) {
    return std::string(base::TrimSpace(Tool({"/usr/bin/svnlook", "youngest", repo})));
  }
  std::string RevProp(const std::string& repo, const std::string& rev, const std::string& name) {
    return Tool({"/usr/bin/svnlook", "propget", "--revprop", "-r", rev, repo, name});
  }
  // The layout is drop-<channel>/<day>/<upload id>, where "drop" is the channel's slug and the day
  // is the first ten characters of the timestamp. It is tied to kNow and does not follow a changed
  // reaper_.Now.
  std::string RejectionDir(int n) {
    return reaper_.TrashRoot + "/drop-" + channel_ + "/" + base::FormatRFC3339(kNow).substr(0, 10) +
           "/" + Up(n);
  }

  std::string dir_, repos_, shelf_, quarantine_, channel_;
  std::shared_ptr<publicshares::channel::Store> store_;
  std::shared_ptr<FakeScanner> scanner_;
  Reaper reaper_;
};

TEST_F(ReapTest, OnePassCommitsRejectsAndCounts) {
  Put(1, "c.pdf", "clean pdf bytes", "a/b/c.pdf");
  Put(2, "bad.exe", "VIRUS inside");
  auto [counts, err] = Pass();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(counts.Accepted, 1);
  EXPECT_EQ(counts.Rejected, 1);
  EXPECT_EQ(counts.Failed, 0);
  EXPECT_EQ(counts.Unindexed, 0);

  // One revision: the missing folder and the file, with the three properties.
  EXPECT_EQ(Youngest(shelf_), "2");
  // Folder `a` exists from SetUp, so only `a/b` is new, and it arrives in the same revision as the
  // file.
  EXPECT_EQ(Tool({"/usr/bin/svnlook", "changed", "-r", "2", shelf_}), "A   a/b/\nA   a/b/c.pdf\n");
  EXPECT_EQ(Tool({"/usr/bin/svnlook", "cat", shelf_, "a/b/c.pdf"}), "clean pdf bytes");
  EXPECT_EQ(Tool({"/usr/bin/svnlook", "log", "-r", "2", shelf_}), "torvex: accept upload " + Up(1) + "\n");
  EXPECT_EQ(RevProp(shelf_, "2", "torvex:upload-id"), Up(1));
  EXPECT_EQ(RevProp(shelf_, "2", "torvex:upload-sha256"), base::Sha256Hex("clean pdf bytes"));
  EXPECT_EQ(RevProp(shelf_, "2", "torvex:upload-channel"), channel_);
  publicshares::channel::UploadStatus accepted = Status(1);
  EXPECT_EQ(accepted.State, "accepted");
  EXPECT_EQ(accepted.RepoPath, "a/b/c.pdf");
  EXPECT_EQ(accepted.Revision, 2);
  EXPECT_EQ(Marker(1), "gone");

  // The rejected payload waits in the rejection storage; its index is
  // committed to the realm's quarantine repository.
  EXPECT_EQ(ReadPath(RejectionDir(2) + "/payload"), "VIRUS inside");
  // Cuts the trash root and its slash off the path. The index is committed under the same relative
  // path that the payload has in the rejection storage.
  const std::string rel = RejectionDir(2).substr(reaper_.TrashRoot.size() + 1);
  base::Result<Index> index = parseIndex(Tool({"/usr/bin/svnlook", "cat", quarantine_, rel + "/index.json"}));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->OwnerRealm, kRealm);
  // The fake scanner puts the path it was given at the start of its detail, so these eight
  // characters show that the scan went through an open descriptor and not through the intake path.
  EXPECT_EQ(index->AVVerdict.substr(0, 8), "/dev/fd/");
  EXPECT_EQ(Tool({"/usr/bin/svnlook", "log", quarantine_}), "torvex: reject upload " + Up(2) + "\n");
  publicshares::channel::UploadStatus rejected = Status(2);
  EXPECT_EQ(rejected.State, "rejected");
  EXPECT_EQ(rejected.Reason, "antivirus");
  EXPECT_EQ(Marker(2), "gone");
  base::Result<WaitingList> waiting = reaper_.ListWaiting(kRealm, kNow);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->Entries.size(), 1u);
  // The 48 hours count from when the upload was received, one hour before kNow, which leaves 47.
  EXPECT_EQ(waiting->Entries[0].RemainingHours, 47);
}

TEST_F(ReapTest, RefusalsRecordAttentionAndRelease) {
  // Runs one pass over a single bad upload and returns the recorded reason. It expects the entry
  // to be released to READY, then deletes it; otherwise the next pass would pick it up again and
  // Failed would no longer be 1.
  auto refuse = [&](int n) {
    auto [counts, err] = Pass();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(counts.Failed, 1);
    EXPECT_EQ(Marker(n), "READY");
    publicshares::channel::UploadStatus status = Status(n);
    EXPECT_EQ(status.State, "attention");
    fs::remove_all(reaper_.Intake.Root + "/" + Up(n));
    return status.Reason;
  };
  // Digest mismatch: never scanned.
  Put(1, "x.pdf", "bytes");
  // Same length as the recorded "bytes", so the size agrees and only the digest can expose the
  // change.
  std::ofstream(reaper_.Intake.Root + "/" + Up(1) + "/payload") << "BYTES";
  EXPECT_EQ(refuse(1), "operation");
  EXPECT_EQ(scanner_->calls, 0);
  // A name without an extension.
  Put(2, "README", "bytes");
  EXPECT_EQ(refuse(2), "operation");
  // A linked payload is not read.
  Put(3, "x.pdf", "secret");
  // Holds the same bytes as the recorded payload, so following the link would pass both size and
  // digest. The refusal can then come only from the link itself.
  std::ofstream(dir_ + "/state-file") << "secret";
  fs::remove(reaper_.Intake.Root + "/" + Up(3) + "/payload");
  fs::create_symlink(dir_ + "/state-file", reaper_.Intake.Root + "/" + Up(3) + "/payload");
  EXPECT_EQ(refuse(3), "operation");
  // The name is taken.
  Put(4, "a.pdf", "bytes");
  // This commit is the shelf's revision 2, so the youngest revision staying at 2 shows that the
  // refused upload committed nothing.
  Tool({"/usr/bin/svnmucc", "--non-interactive", "-m", "x", "put", "/dev/null", fileURL(shelf_) + "/a.pdf"});
  EXPECT_EQ(refuse(4), "collision");
  EXPECT_EQ(Youngest(shelf_), "2");
  // An unknown channel.
  WriteIntake(reaper_.Intake.Root, {Up(5), kUnknownChannel, "y.pdf", "", "bytes"});
  auto [counts, err] = Pass();
  EXPECT_FALSE(err);
  EXPECT_EQ(counts.Failed, 1);
  EXPECT_EQ(Marker(5), "READY");
  fs::remove_all(reaper_.Intake.Root + "/" + Up(5));
  // A record whose shelf id would leave the repositories root.
  const std::string record = store_->Root + "/upload-channels/" + channel_ + ".json";
  std::string text = ReadPath(record);
  const std::string good = std::string("\"upload_repo_id\": \"") + kShelf + "\"";
  // Guards the replacement below: if the record were formatted differently, find would return npos
  // and replace would throw.
  ASSERT_NE(text.find(good), std::string::npos);
  std::string bad = text;
  bad.replace(bad.find(good), good.size(), "\"upload_repo_id\": \"../x\"");
  std::ofstream(record) << bad;
  Put(6, "z.pdf", "bytes");
  EXPECT_EQ(refuse(6), "operation");
  // Puts the valid record back, so that the next case is refused for the revocation and not for
  // the shelf id.
  std::ofstream(record) << text;
  // A revoked channel.
  ASSERT_TRUE(store_->RevokeUpload(kRealm, channel_));
  Put(7, "z.pdf", "bytes");
  EXPECT_EQ(refuse(7), "operation");
  EXPECT_EQ(Youngest(shelf_), "2");
  EXPECT_FALSE(fs::exists(repos_ + "/../x"));
}

TEST_F(ReapTest, AnUnavailableScannerStopsThePass) {
  Put(1, "x.pdf", "one");
  Put(2, "y.pdf", "two");
  scanner_->verdict = [](const std::string&) -> avscan::ScanResult {
    return {avscan::Unavailable, "database missing", avscan::ErrUnavailable};
  };
  // A missing scanner affects every upload, so the pass ends with the error after the first one.
  // That upload gets a status but is not counted as Failed, and both go back to READY for a later
  // pass.
  auto [counts, err] = Pass();
  EXPECT_TRUE(err.is(avscan::ErrUnavailable));
  EXPECT_EQ(counts.Failed, 0);
  EXPECT_EQ(Status(1).Reason, "scanner");
  EXPECT_EQ(Marker(1), "READY");
  EXPECT_EQ(Marker(2), "READY");
  EXPECT_EQ(scanner_->calls, 1);
}

TEST_F(ReapTest, RejectionStorageThatIsFullOrUnsafeStopsWithStorage) {
  // Four bytes is less than either nine-byte payload, so the first rejection already exceeds the
  // budget. Unlike an unavailable scanner, this does count the upload as Failed.
  reaper_.MaxTrashBytes = 4;
  Put(1, "x.exe", "VIRUS one");
  Put(2, "y.exe", "VIRUS two");
  auto [counts, err] = Pass();
  EXPECT_TRUE(err.is(ErrTrashFull)) << err.text();
  EXPECT_EQ(counts.Failed, 1);
  EXPECT_EQ(Status(1).Reason, "storage");
  EXPECT_EQ(Marker(2), "READY");
  reaper_.MaxTrashBytes = 0;
  // The trash root exists by now, left by the first pass. With the limit lifted, the foreign link
  // inside it is what stops the second pass.
  fs::create_symlink("/etc/passwd", reaper_.TrashRoot + "/link");
  auto [again, state] = Pass();
  EXPECT_TRUE(state.is(ErrTrashState)) << state.text();
  EXPECT_EQ(Status(1).Reason, "storage");
}

TEST_F(ReapTest, ACommitReportedAsFailedIsFoundAgain) {
  Put(1, "x.pdf", "bytes");
  bool fail_once = true;
  reaper_.Publisher.Run = [&](const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) -> base::Result<std::string> {
    // Has an empty Run, so it starts the program itself; going through reaper_.Publisher would
    // call this hook again without end.
    Publisher real{reaper_.Publisher.SVNMucc, reaper_.Publisher.SVNLook, {}};
    std::vector<std::string> copy = args;
    std::string staged;
    for (std::string& a : copy) {
      // The hook is not told which descriptors the child should keep, so a "/dev/fd/<n>" argument
      // would not be usable there. Its content is read in this process and passed on as an
      // ordinary file.
      if (a.starts_with("/dev/fd/")) {
        staged = dir_ + "/staged";
        std::ofstream(staged) << ReadPath(a);
        a = staged;
      }
    }
    base::Result<std::string> out = real.run(ctx, program, copy);
    // Fails only after the real commit has gone through, so the shelf has revision 2 while the
    // reaper sees an error.
    if (program == real.SVNMucc && fail_once) {
      fail_once = false;
      return base::Fail(base::Error::New("svnmucc: exit status 1"));
    }
    return out;
  };
  auto [first, err] = Pass();
  EXPECT_FALSE(err);
  EXPECT_EQ(first.Failed, 1);
  EXPECT_EQ(Status(1).Reason, "confirmation");
  EXPECT_EQ(Youngest(shelf_), "2");
  // The retry recognises its own commit by the upload id in the revision properties. It records
  // revision 2 and adds no second commit, where a plain name check would report a collision.
  auto [second, err2] = Pass();
  EXPECT_FALSE(err2);
  EXPECT_EQ(second.Accepted, 1);
  EXPECT_EQ(Status(1).State, "accepted");
  EXPECT_EQ(Status(1).Revision, 2);
  EXPECT_EQ(Youngest(shelf_), "2");
  EXPECT_EQ(Marker(1), "gone");
}

TEST_F(ReapTest, ACommitWithoutARevisionLineIsStillAccepted) {
  Put(1, "x.pdf", "bytes");
  reaper_.Publisher.Run = [&](const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) -> base::Result<std::string> {
    Publisher real{reaper_.Publisher.SVNMucc, reaper_.Publisher.SVNLook, {}};
    std::vector<std::string> copy = args;
    std::vector<int> fds;
    for (const std::string& a : copy) {
      // Skips the eight characters of "/dev/fd/", so "/dev/fd/7" yields 7. Passing the numbers on
      // keeps those descriptors open in the child, which then needs no staged copy.
      if (a.starts_with("/dev/fd/")) fds.push_back(std::stoi(a.substr(8)));
    }
    base::Result<std::string> out = real.run(ctx, program, copy, fds);
    if (out && program == real.SVNMucc) return std::string("committed\n");
    return out;
  };
  auto [counts, err] = Pass();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(counts.Accepted, 1);
  EXPECT_EQ(counts.Unindexed, 0);
  EXPECT_EQ(Status(1).State, "accepted");
  // The replaced output has no "r<revision>" line, so the revision parses as 0. The commit still
  // counts as accepted, with its revision unknown.
  EXPECT_EQ(Status(1).Revision, 0);
  EXPECT_EQ(Youngest(shelf_), "2");
}

TEST_F(ReapTest, APayloadSwappedAfterTheCheckIsNotWhatIsCommitted) {
  Put(1, "x.pdf", "uploaded bytes");
  std::ofstream(dir_ + "/state-file") << "state secret";
  const std::string payload = reaper_.Intake.Root + "/" + Up(1) + "/payload";
  // The scan runs after the digest check and before the commit, so swapping the file here hits the
  // gap between them. The commit still carries the uploaded bytes because it does not open the
  // intake path again.
  scanner_->verdict = [&](const std::string&) -> avscan::ScanResult {
    fs::remove(payload);
    fs::create_symlink(dir_ + "/state-file", payload);
    return {avscan::Clean, "", {}};
  };
  auto [counts, err] = Pass();
  ASSERT_FALSE(err);
  EXPECT_EQ(counts.Accepted, 1);
  EXPECT_EQ(Tool({"/usr/bin/svnlook", "cat", shelf_, "x.pdf"}), "uploaded bytes");
}

TEST_F(ReapTest, ARetriedRejectionReusesItsDayAndStartsANewOneLater) {
  // One failure for each of the first two passes: an infected upload reaches svnmucc only to
  // commit its index. The third pass succeeds.
  int failures = 2;
  reaper_.Publisher.Run = [&](const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) -> base::Result<std::string> {
    Publisher real{reaper_.Publisher.SVNMucc, reaper_.Publisher.SVNLook, {}};
    if (program == real.SVNMucc && failures > 0) {
      --failures;
      return base::Fail(base::Error::New("svnmucc: exit status 1"));
    }
    return real.run(ctx, program, args);
  };
  Put(1, "x.exe", "VIRUS bytes");
  auto [first, err] = Pass();
  EXPECT_FALSE(err);
  EXPECT_EQ(first.Failed, 1);
  EXPECT_EQ(Status(1).Reason, "operation");
  const std::string day_one = RejectionDir(1);
  struct stat copied {};
  ASSERT_EQ(::stat((day_one + "/payload").c_str(), &copied), 0);
  // The same day: the copy stays, only verified again.
  auto [second, err2] = Pass();
  EXPECT_EQ(second.Failed, 1);
  struct stat again {};
  ASSERT_EQ(::stat((day_one + "/payload").c_str(), &again), 0);
  // A new copy would be written to .payload.tmp beside the old file and so have another inode. The
  // same inode means that the first copy was kept.
  EXPECT_EQ(again.st_ino, copied.st_ino);
  // A day later: a second entry under the new day.
  reaper_.Now = [] { return kNow.add(24h); };
  auto [third, err3] = Pass();
  ASSERT_FALSE(err3) << err3.text();
  EXPECT_EQ(third.Rejected, 1);
  const std::string day_two = reaper_.TrashRoot + "/drop-" + channel_ + "/" +
                              base::FormatRFC3339(kNow.add(24h)).substr(0, 10) + "/" + Up(1);
  EXPECT_NE(day_two, day_one);
  EXPECT_EQ(ReadPath(day_two + "/payload"), "VIRUS bytes");
  EXPECT_TRUE(fs::exists(day_one + "/index.json"));
}

TEST_F(ReapTest, ALeftoverCopyDoesNotBlockTheEntry) {
  Put(1, "x.exe", "VIRUS bytes");
  fs::create_directories(RejectionDir(1));
  ::chmod(reaper_.TrashRoot.c_str(), 0700);
  // The name copyFile uses while writing, as an interrupted copy would leave it. The entry must
  // still complete and the partial file must not remain.
  std::ofstream(RejectionDir(1) + "/.payload.tmp") << "half a copy";
  auto [counts, err] = Pass();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(counts.Rejected, 1);
  EXPECT_EQ(ReadPath(RejectionDir(1) + "/payload"), "VIRUS bytes");
  EXPECT_FALSE(fs::exists(RejectionDir(1) + "/.payload.tmp"));
}

TEST_F(ReapTest, AnOwnedTrashFailsThePassBeforeAnyClaim) {
  Put(1, "x.pdf", "bytes");
  fs::create_directories(reaper_.TrashRoot);
  ::chmod(reaper_.TrashRoot.c_str(), 0700);
  // Holding the storage from here makes the pass fail as a whole. No upload is claimed and nothing
  // is scanned, so even a clean upload waits.
  base::Result<publicshares::storage::Owner> other = reaper_.ownTrash();
  ASSERT_TRUE(other);
  auto [counts, err] = Pass();
  EXPECT_TRUE(err);
  EXPECT_EQ(Marker(1), "READY");
  EXPECT_EQ(scanner_->calls, 0);
  EXPECT_FALSE(other->Close());
}

TEST_F(ReapTest, ARejectionMeetingAnotherOwnerIsReleased) {
  Put(1, "x.exe", "VIRUS bytes");
  // Lives outside the callback so that the storage is still owned when the pass goes on to reject
  // the upload.
  std::optional<publicshares::storage::Owner> other;
  scanner_->verdict = [&](const std::string&) -> avscan::ScanResult {
    // Succeeds in the middle of a pass, so the reaper does not hold the rejection storage while
    // scanning. Losing it at this point fails only this upload, not the pass.
    base::Result<publicshares::storage::Owner> owner = reaper_.ownTrash();
    EXPECT_TRUE(owner);
    if (owner) other.emplace(std::move(*owner));
    return {avscan::Infected, "found", {}};
  };
  auto [counts, err] = Pass();
  EXPECT_FALSE(err);
  EXPECT_EQ(counts.Failed, 1);
  EXPECT_EQ(Status(1).Reason, "operation");
  EXPECT_EQ(Marker(1), "READY");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Close());
}

TEST_F(ReapTest, AnEmptyUploadIsCommittedButNotIndexed) {
  Put(1, "empty.txt", "");
  auto [counts, err] = Pass();
  ASSERT_FALSE(err);
  EXPECT_EQ(counts.Accepted, 1);
  // Unindexed is counted on top of Accepted, not instead of it: the one empty file appears in
  // both.
  EXPECT_EQ(counts.Unindexed, 1);
  EXPECT_EQ(Youngest(shelf_), "2");
}

TEST_F(ReapTest, IncompleteWiringTouchesNothing) {
  Put(1, "x.pdf", "bytes");
  // A bare program name is refused where an absolute path is required, and this is noticed before
  // any upload is claimed.
  reaper_.Publisher.SVNLook = "svnlook";
  auto [counts, err] = Pass();
  EXPECT_EQ(err, ErrIncomplete);
  EXPECT_EQ(Marker(1), "READY");
  reaper_.Publisher.SVNLook = "/usr/bin/svnlook";
  // An intake directory that does not exist counts as having no uploads, not as an error.
  reaper_.Intake.Root = dir_ + "/no-intake";
  auto [none, ok] = Pass();
  EXPECT_FALSE(ok);
  EXPECT_EQ(none.Accepted + none.Rejected + none.Failed, 0);
}

TEST(PublishTextTest, RevisionsAndURLs) {
  // The first line made of "r" and a positive number wins, with leading spaces allowed: "rev 4" is
  // passed over and "r4" gives 4. Zero, a sign, a missing number and a value too large for 64 bits
  // all give 0.
  struct Rev {
    std::string out;
    std::int64_t want;
  } revs[] = {
      {"r5 committed by root at 2027-01-01T00:00:00Z\n", 5},
      {"  \nwarning\n  r12 committed\n", 12},
      {"r0 committed\nrx\nr-3 y\n", 0},
      {"", 0},
      {"rev 4\nr4\n", 4},
      {"r99999999999999999999 x\n", 0},
  };
  for (const Rev& r : revs) EXPECT_EQ(committedRevision(r.out), r.want) << r.out;
  // The heading and the dashes are skipped, and the first row is the latest change, hence 7 and
  // not 3.
  EXPECT_EQ(historyRevision("REVISION   PATH\n--------   ----\n       7   /a/b.pdf\n       3   /a\n"),
            7);
  EXPECT_EQ(historyRevision("REVISION   PATH\n"), 0);
  // Encoding works on UTF-8 bytes, so "ü" becomes %C3%BC. Slashes between segments are kept, and
  // the root's trailing slash is not doubled.
  EXPECT_EQ(appendURL("file:///srv/r/", "a b/ü;x,y?.pdf"),
            "file:///srv/r/a%20b/%C3%BC%3Bx%2Cy%3F.pdf");
  EXPECT_EQ(appendURL("file:///srv/r", "k-_.~$&+:=@.txt"), "file:///srv/r/k-_.~$&+:=@.txt");
  EXPECT_EQ(fileURL("/srv/repos/x y"), "file:///srv/repos/x%20y");
}

}  // namespace
}  // namespace torvex::uploadworker
