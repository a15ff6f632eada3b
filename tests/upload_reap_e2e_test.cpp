// The worker's upload maintenance modes as an operator runs them: the
// built worker as the state account, over an intake written by the link web
// program's account, with a real clamscan and real repositories.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/uploadworker/reap_testing.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "pkg/avscan/scan.hpp"
#include "public-shares/channel/trash_ids.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uploadworker::testing::IntakeUpload;

// kShelf is a real repository under repos, the one accepted uploads are committed to. kRepo has no
// directory on disk and is only given to the channel when it is made.
constexpr const char* kRepo = "11111111-2222-4333-8444-0000000000b1";
constexpr const char* kShelf = "11111111-2222-4333-8444-0000000000b2";
constexpr const char* kChannelOp = "0d0d0d0d-0000-4000-8000-0000000000b3";
// Harmless text that counts as infected because the fixture enters its MD5 and length in the
// scanner's signature file. Changing it is fine as long as both are computed from it.
constexpr const char* kSample = "torvex generated antivirus sample 4d0c\n";

// The number is padded to twelve digits to fill the last group of a UUID: Up(7) ends in
// 000000000007. The same number then finds an upload's directory, marker and status.
std::string Up(int n) { return fmt::format("0f0f0f0f-0000-4000-8000-{:012d}", n); }

// A file that cannot be opened reads as an empty string. The polling loop in the killed-pass test
// relies on this while the file it waits for does not exist yet.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A test fills the intake as its own user, hands the tree to the service accounts, runs the
// worker, and then judges the run by its output, the markers left in the intake, the recorded
// status and the revisions in the two repositories.
class UploadReapE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    WorkerE2E::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before its results are used.
    if (IsSkipped() || HasFatalFailure()) return;
    base::Result<StateAccount> state = EnsureStateAccounts();
    ASSERT_TRUE(state) << state.error().text();
    state_ = *state;
    base::Result<StateAccount> links = EnsureLinksAccount();
    ASSERT_TRUE(links) << links.error().text();
    links_ = *links;
    worker_ = StageProgram(TORVEX_WORKER_PATH);

    // The scanner: a wrapper that records each call, may be told to fail or
    // wait, then runs clamscan on a local hash signature of the sample.
    const std::string av = dir_ + "/av";
    fs::create_directories(av);
    // A signature line is MD5, length and name. Because it comes from a local database, clamscan
    // reports the name with .UNOFFICIAL added.
    WriteText(av + "/test.hdb", base::Md5Hex(kSample) + ":" + std::to_string(std::strlen(kSample)) +
                                    ":Torvex.Test.Sample\n");
    // One line is added to calls for each run, which is what ScanCalls counts. The mode file is
    // sourced, not executed, so its text can exit in the wrapper's place, see the scanned path as
    // $1, and record the wrapper's own process id with $$.
    WriteText(av + "/scan.sh",
              "#!/bin/sh\necho \"$@\" >> " + av + "/calls\n[ -f " + av + "/mode ] && . " + av +
                  "/mode\nexec /usr/bin/clamscan --no-summary -d " + av + "/test.hdb \"$@\"\n",
              0755);

    fs::create_directories(dir_ + "/repos");
    shelf_ = dir_ + "/repos/" + kShelf;
    // The worker gets no path for this repository. It is made under the id derived from the realm,
    // where the rejected entries are looked for later.
    quarantine_ = dir_ + "/repos/" + publicshares::channel::TrashRepositoryID(kRealm);
    Tool("svnadmin", {"create", shelf_});
    Tool("svnadmin", {"create", quarantine_});
    // This commit is revision 1 of the shelf, so the first accepted upload is revision 2 in the
    // tests below. It also makes the directory a, while the quarantine repository stays at
    // revision 0.
    Tool("svnmucc", {"--non-interactive", "-m", "setup", "mkdir", "file://" + shelf_ + "/a"});

    // The test's own handle on the directory the worker writes to. Statuses are read back through
    // it and the channel is revoked through it.
    store_.Root = dir_ + "/results/public-shares";
    store_.Authority = std::make_shared<uploadworker::testing::EveryRealm>();
    store_.TokenKey = std::string(32, 'p');
    base::Result<std::string> made =
        uploadworker::testing::CreateShelfChannel(store_, kChannelOp, kRealm, kRepo, kShelf);
    ASSERT_TRUE(made) << made.error().text();
    channel_ = *made;
    UploadConfig();
  }

  // server.json with an upload section; `upload` replaces its members.
  void UploadConfig(const std::string& upload = "", const std::string& repositories = "") {
    // The text "none" leaves the whole section out. Any other text stands for the full list of
    // members, so a caller that changes one limit has to repeat the roots and the scanner command.
    const std::string members =
        upload.empty() ? "\"intake_root\": \"" + dir_ + "/intake\", \"trash_root\": \"" + dir_ +
                             "/trash\", \"av_command\": [\"" + dir_ + "/av/scan.sh\"]"
                       : upload;
    WriteConfig(dir_ + "/repos", upload == "none" ? "" : ",\n\"upload\": {" + members + "}",
                repositories);
  }
  publicshares::intake::Record Intake(int n, const std::string& name, const std::string& bytes,
                                      const std::string& rel = "") {
    return uploadworker::testing::WriteIntake(dir_ + "/intake", {Up(n), channel_, name, rel, bytes});
  }
  // An upload whose record claims `claimed` bytes over a payload of
  // `apparent` bytes, all of them a hole.
  void Claim(int n, std::int64_t claimed, std::int64_t apparent) {
    // The upload is first written properly with an empty payload. Then its record is replaced by
    // one with the false size, and the payload is stretched to the length wanted.
    publicshares::intake::Record r = Intake(n, fmt::format("f{}.pdf", n), "");
    r.Size = claimed;
    const std::string dir = dir_ + "/intake/" + Up(n);
    WriteText(dir + "/meta.json", *base::json::EncodeIndented(r) + "\n", 0660);
    // Extending a file with truncate allocates no data blocks, so even a payload of 1 TiB costs
    // the host almost nothing.
    ASSERT_EQ(::truncate((dir + "/payload").c_str(), apparent), 0) << std::strerror(errno);
  }
  // The reaper's work directory on a tmpfs of `size` of its own.
  std::string SmallWorkDirectory(const std::string& size) {
    return MountTmpfs("upload-reap",
                      fmt::format("size={},mode=0700,uid={},gid={}", size, state_.uid, state_.gid));
  }
  // Hands the fixture to the state account and the intake to the link web
  // program's account, shared through _torvex-public.
  void HandOver() {
    // The order matters: the whole tree goes to the state account first, and the intake is then
    // taken out of it. The other way round, the first step would undo the second.
    ChownTree(dir_, state_);
    fs::create_directories(dir_ + "/intake");
    // With -h a link is changed itself and not its target. One test puts a link to a state file in
    // the intake, and following it would give that file to the links account.
    Tool("chown", {"-R", "-h", fmt::format("{}:_torvex-public", links_.uid), dir_ + "/intake"});
    Tool("chmod", {"0770", dir_ + "/intake"});
  }
  // This does not hand the tree over. Tests that start the worker in the background, or two at
  // once, call HandOver themselves beforehand.
  base::Command ModeCommand(const std::string& mode, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = AsStateAccount("_torvex-state");
    argv.push_back(worker_);
    argv.push_back(mode);
    argv.insert(argv.end(), args.begin(), args.end());
    return NamespaceCommand(argv);
  }
  Outcome Mode(const std::string& mode, const std::vector<std::string>& args = {}) {
    // Repeated before each run, because files the test has written since the last one belong to
    // the test's own user.
    HandOver();
    return RunCommand(ModeCommand(mode, args), 120s);
  }
  // READY means the upload waits for a pass and PROCESSING that a pass has claimed it. A question
  // mark means the directory is there with neither marker, and gone that the upload has been dealt
  // with.
  std::string Marker(int n) {
    const std::string d = dir_ + "/intake/" + Up(n);
    if (fs::exists(d + "/READY")) return "READY";
    if (fs::exists(d + "/PROCESSING")) return "PROCESSING";
    return fs::exists(d) ? "?" : "gone";
  }
  publicshares::channel::UploadStatus Status(int n) {
    auto s = store_.ReadUploadStatus(channel_, Up(n), std::string(64, 'e'));
    // A failed read marks the test as failed but returns an empty status, so the comparisons after
    // it still run and report.
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : publicshares::channel::UploadStatus{};
  }
  std::string Youngest(const std::string& repo) {
    return std::string(base::TrimSpace(Tool("svnlook", {"youngest", repo})));
  }
  int ScanCalls() {
    // If the scanner has never run there is no file, and the count is zero.
    std::ifstream in(dir_ + "/av/calls");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string Day() {
    // The first ten characters are the date, such as 2027-01-01, which names the directory of a
    // day's rejected uploads.
    return base::FormatRFC3339(base::Clock::SystemNow()).substr(0, 10);
  }

  // Subversion tools beside a wrapper svnadmin, named in server.json. After
  // a commit whose arguments hold the text in <bin>/kill-on, svnmucc kills
  // the worker; with <bin>/fail-on, it exits 1. Each file is used once.
  std::string WrapTools() {
    const std::string bin = dir_ + "/bin";
    for (const char* tool : {"svnadmin", "svnlook"}) {
      WriteText(bin + "/" + tool, std::string("#!/bin/sh\nexec /usr/bin/") + tool + " \"$@\"\n",
                0755);
    }
    // The real svnmucc runs first and its failure is passed on, so the kill or false failure comes
    // after the revision exists. The trigger file is removed before the kill, which lets the next
    // pass run undisturbed. $PPID is the process that started the wrapper, here the worker.
    WriteText(bin + "/svnmucc",
              "#!/bin/sh\n/usr/bin/svnmucc \"$@\" || exit $?\nfor k in kill-on fail-on; do\n"
              "  f=" + bin + "/$k\n  [ -f $f ] || continue\n"
              "  case \"$*\" in *\"$(cat $f)\"*) rm -f $f\n"
              "    if [ $k = kill-on ]; then kill -9 $PPID; else exit 1; fi;; esac\ndone\n",
              0755);
    // Only the svnadmin path is replaced, since the worker takes the other Subversion tools from
    // beside it. Writing the configuration again would undo this, so UploadConfig must not be
    // called afterwards.
    std::string text = Read(dir_ + "/etc/server.json");
    const std::string svnadmin = "\"/usr/bin/svnadmin\"";
    EXPECT_NE(text.find(svnadmin), std::string::npos);
    text.replace(text.find(svnadmin), svnadmin.size(), "\"" + bin + "/svnadmin\"");
    WriteText(dir_ + "/etc/server.json", text);
    return bin;
  }

  StateAccount state_, links_;
  std::string worker_, shelf_, quarantine_, channel_;
  publicshares::channel::Store store_;
};

TEST_F(UploadReapE2E, OnePassAcceptsAndRejects) {
  // The three uploads take the three ways through a pass: clean, caught by the scanner, and
  // recognised as the antivirus test file without the scanner.
  Intake(1, "c.pdf", "clean pdf", "a/b/c.pdf");
  Intake(2, "sample.bin", kSample);
  Intake(3, "eicar.com", std::string(avscan::kEicarTestString) + "\n");
  Outcome r = Mode("upload-reap");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted=1 rejected=2 failed=0\n");
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(Youngest(shelf_), "2");
  // Only a/b/ and the file are added, because the setup commit already made a. Missing parent
  // directories arrive in the same revision as the upload.
  EXPECT_EQ(Tool("svnlook", {"changed", "-r", "2", shelf_}), "A   a/b/\nA   a/b/c.pdf\n");
  EXPECT_EQ(Tool("svnlook", {"log", "-r", "2", shelf_}), "torvex: accept upload " + Up(1) + "\n");
  EXPECT_EQ(Tool("svnlook", {"propget", "--revprop", "-r", "2", shelf_, "torvex:upload-id"}), Up(1));
  EXPECT_EQ(Tool("svnlook", {"propget", "--revprop", "-r", "2", shelf_, "torvex:upload-channel"}),
            channel_);
  EXPECT_EQ(Status(1).State, "accepted");
  EXPECT_EQ(Status(1).Revision, 2);
  for (int n : {1, 2, 3}) EXPECT_EQ(Marker(n), "gone") << n;

  // One relative path serves twice: the payload lies under it in the trash directory, and
  // index.json is committed under it in the quarantine repository.
  const std::string rel = "drop-" + channel_ + "/" + Day() + "/" + Up(2);
  EXPECT_EQ(Read(dir_ + "/trash/" + rel + "/payload"), kSample);
  const std::string index = Tool("svnlook", {"cat", quarantine_, rel + "/index.json"});
  EXPECT_NE(index.find("Torvex.Test.Sample.UNOFFICIAL FOUND"), std::string::npos) << index;
  EXPECT_EQ(Status(2).State, "rejected");
  EXPECT_EQ(Status(2).Reason, "antivirus");
  EXPECT_EQ(Status(3).Reason, "antivirus");
  // The test file never reached the scanner: two calls, for 1 and 2.
  EXPECT_EQ(ScanCalls(), 2);
  // The quarantine repository began at revision 0, so the two rejections were one commit each.
  EXPECT_EQ(Youngest(quarantine_), "2");
  // The budget lock the pass made is the link web program's to take too.
  struct stat lock {};
  ASSERT_EQ(::stat((dir_ + "/intake/.intake-budget.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0660u);
  EXPECT_EQ(lock.st_gid, ::getgrnam("_torvex-public")->gr_gid);
}

TEST_F(UploadReapE2E, ASizeThePayloadCannotBackCopiesNothing) {
  // A copy that went ahead anyway would fill this tmpfs, not the host.
  const std::string work = SmallWorkDirectory("8m");
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  // The first two claim more than their payload holds, 2^63-1 bytes over 5 and 1 TiB over 1 MiB,
  // and are refused as inconsistent. The third is consistent at 1 TiB, but the 8 MiB work
  // directory cannot take it, so its reason is storage.
  const struct {
    int upload;
    std::int64_t claimed, apparent;
    std::string reason;
  } cases[] = {
      {1, std::numeric_limits<std::int64_t>::max(), 5, "operation"},
      {2, kTiB, 1 << 20, "operation"},
      {3, kTiB, kTiB, "storage"},
  };
  for (const auto& c : cases) Claim(c.upload, c.claimed, c.apparent);
  // Creating or removing an entry changes a directory's modification time. Comparing it before and
  // after therefore catches a file that was made and deleted again, which the emptiness check
  // alone would miss.
  struct stat before {};
  ASSERT_EQ(::stat(work.c_str(), &before), 0);
  Outcome r = Mode("upload-reap");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted=0 rejected=0 failed=3\n");
  for (const auto& c : cases) {
    EXPECT_EQ(Status(c.upload).State, "attention") << c.upload;
    EXPECT_EQ(Status(c.upload).Reason, c.reason) << c.upload;
    EXPECT_EQ(Marker(c.upload), "READY") << c.upload;
  }
  EXPECT_EQ(ScanCalls(), 0);
  // Not a file was made there, not even an empty one.
  struct stat after {};
  ASSERT_EQ(::stat(work.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(fs::is_empty(work));
  const fs::space_info space = fs::space(work);
  EXPECT_EQ(space.free, space.capacity);
}

TEST_F(UploadReapE2E, AWorkDirectoryWithoutRoomKeepsTheUploadsForALaterPass) {
  const std::string work = SmallWorkDirectory("8m");
  // 9 << 20 is 9437184 bytes, one MiB more than the work directory holds. The sample's few bytes
  // would fit alone, but it is kept back for storage as well.
  const std::string big(9 << 20, 'b');
  Intake(1, "big.pdf", big);
  Intake(2, "sample.bin", kSample);
  Outcome full = Mode("upload-reap");
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, "accepted=0 rejected=0 failed=2\n");
  EXPECT_EQ(full.err, "");
  for (int n : {1, 2}) {
    EXPECT_EQ(Status(n).State, "attention") << n;
    EXPECT_EQ(Status(n).Reason, "storage") << n;
    EXPECT_EQ(Marker(n), "READY") << n;
  }
  EXPECT_EQ(ScanCalls(), 0);
  EXPECT_TRUE(fs::is_empty(work));

  // With room again the next pass takes both; the rejected copy crosses
  // over to the rejection storage's own file system.
  ASSERT_EQ(::mount("tmpfs", work.c_str(), "tmpfs", MS_REMOUNT, "size=128m"), 0)
      << std::strerror(errno);
  Outcome room = Mode("upload-reap");
  ASSERT_EQ(room.status, 0) << room.err;
  EXPECT_EQ(room.out, "accepted=1 rejected=1 failed=0\n");
  EXPECT_EQ(Status(1).State, "accepted");
  // The digest and the size in the shelf show that the 9 MiB arrived whole and that nothing of the
  // failed first attempt was used.
  EXPECT_EQ(Status(1).SHA256, base::Sha256Hex(big));
  EXPECT_EQ(Tool("svnlook", {"filesize", shelf_, "big.pdf"}), std::to_string(big.size()) + "\n");
  EXPECT_EQ(Status(2).Reason, "antivirus");
  EXPECT_EQ(Read(dir_ + "/trash/drop-" + channel_ + "/" + Day() + "/" + Up(2) + "/payload"),
            kSample);
  for (int n : {1, 2}) EXPECT_EQ(Marker(n), "gone") << n;
  EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(UploadReapE2E, RefusalsKeepTheUploadWithTheirReason) {
  Intake(1, "x.pdf", "bytes");
  // The new text has the same length as the recorded one, so a check of the size alone would let
  // it through. Only the digest tells them apart.
  WriteText(dir_ + "/intake/" + Up(1) + "/payload", "BYTES", 0660);
  Intake(2, "README", "bytes");
  Intake(3, "a.pdf", "bytes");
  // This commit puts a.pdf in the way of upload 3 and is revision 2 of the shelf. That the
  // youngest revision is still 2 after both passes shows that neither committed anything.
  Tool("svnmucc", {"--non-interactive", "-m", "taken", "put", "/dev/null", "file://" + shelf_ + "/a.pdf"});
  // This upload names a channel the store does not have. Its status is not read below, because
  // Status asks under the fixture's own channel.
  uploadworker::testing::WriteIntake(dir_ + "/intake",
                                     {Up(4), "0e0e0e0e-0000-4000-8000-0000000000b4", "y.pdf", "", "b"});
  Intake(5, "p.pdf", "state secret");
  WriteText(dir_ + "/results/secret", "state secret", 0600);
  fs::remove(dir_ + "/intake/" + Up(5) + "/payload");
  // The file behind the link holds exactly the bytes that were recorded, so size and digest would
  // both match. The upload has to be refused because its payload is a link.
  fs::create_symlink(dir_ + "/results/secret", dir_ + "/intake/" + Up(5) + "/payload");
  Outcome r = Mode("upload-reap");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted=0 rejected=0 failed=5\n");
  EXPECT_EQ(Status(1).Reason, "operation");
  EXPECT_EQ(Status(2).Reason, "operation");
  EXPECT_EQ(Status(3).Reason, "collision");
  EXPECT_EQ(Status(5).Reason, "operation");
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(Marker(n), "READY") << n;
  EXPECT_EQ(Youngest(shelf_), "2");
  EXPECT_EQ(ScanCalls(), 2);  // only the two whose bytes matched

  // A revoked channel keeps its uploads too, pass after pass.
  ASSERT_TRUE(store_.RevokeUpload(kRealm, channel_));
  Intake(6, "z.pdf", "bytes");
  Outcome again = Mode("upload-reap");
  // The five uploads kept from the first pass are tried again and fail again, and the new one
  // makes six.
  EXPECT_EQ(again.out, "accepted=0 rejected=0 failed=6\n");
  EXPECT_EQ(Status(6).Reason, "operation");
  EXPECT_EQ(Youngest(shelf_), "2");
}

TEST_F(UploadReapE2E, APayloadSwappedForALinkDuringTheScanIsCommittedAsUploaded) {
  Intake(1, "x.pdf", "uploaded bytes");
  WriteText(dir_ + "/results/secret", "state secret", 0600);
  const std::string payload = dir_ + "/intake/" + Up(1) + "/payload";
  // The wrapper runs this before clamscan, so the swap happens after the worker has handed the
  // scanner its file. A commit that went back to the intake path would publish the state file.
  WriteText(dir_ + "/av/mode", "rm -f " + payload + "; ln -s " + dir_ + "/results/secret " +
                                   payload + "\n");
  Outcome r = Mode("upload-reap");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted=1 rejected=0 failed=0\n");
  EXPECT_EQ(Tool("svnlook", {"cat", shelf_, "x.pdf"}), "uploaded bytes");
}

TEST_F(UploadReapE2E, APayloadRewrittenInPlaceDuringTheScanIsNotWhatIsKept) {
  // The scanner keeps what it was given, says it holds the scan, and waits
  // on a FIFO until the test has rewritten the intake's payload.
  const std::string av = dir_ + "/av";
  ASSERT_EQ(::mkfifo((av + "/go").c_str(), 0600), 0);
  // i is the number of held files so far, 0 in the first scan and 1 in the second, and so matches
  // the index into cases. The copy is finished before the held file appears, so a test that sees
  // held.0 can rely on scanned.0.
  WriteText(av + "/mode", "i=$(ls " + av + " | grep -c '^held')\ncat \"$1\" > " + av +
                              "/scanned.$i\n: > " + av + "/held.$i\ntimeout 30 cat " + av +
                              "/go > /dev/null\n");
  // The payload is overwritten without being cut first, so the new text must be at least as long
  // as the old one or a tail of it would remain. Here it is 22 characters over 21, and the same
  // length for the sample.
  const struct Case {
    int upload;
    std::string name, uploaded, rewritten;
  } cases[] = {
      {1, "x.pdf", "the bytes as uploaded", "THE BYTES AS REWRITTEN"},
      {2, "s.bin", kSample, std::string(std::strlen(kSample), 'z')},
  };
  for (const Case& c : cases) Intake(c.upload, c.name, c.uploaded);
  HandOver();
  Outcome r;
  // The pass needs a thread because the test acts while the scanner waits. Until join the loop
  // uses EXPECT and not ASSERT: an early return would destroy a joinable thread, which ends the
  // whole program.
  std::thread pass([&] { r = RunCommand(ModeCommand("upload-reap"), 120s); });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string held = av + "/held." + std::to_string(i);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(held) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(fs::exists(held)) << "scan " << i << " never started";
    // The link web program's account writes its own file, without a new
    // inode, while the scan is held.
    const std::string payload = dir_ + "/intake/" + Up(c.upload) + "/payload";
    base::Command rewrite;
    rewrite.path = "/usr/bin/setpriv";
    // The shell's 1<> opens the payload for reading and writing without truncating or replacing
    // it. A descriptor opened on it earlier therefore sees the new bytes, unlike after a swap of
    // the file.
    rewrite.args = {"--reuid=_torvex-links", fmt::format("--regid={}", links_.gid),
                    "--init-groups", "/bin/sh", "-c", "printf %s \"$1\" 1<> \"$2\"", "sh",
                    c.rewritten, payload};
    Outcome wrote = RunCommand(rewrite, 30s);
    EXPECT_EQ(wrote.status, 0) << wrote.err;
    EXPECT_EQ(Read(payload), c.rewritten);
    int go = -1;
    while (go < 0 && std::chrono::steady_clock::now() < until + 30s) {
      // Opening a FIFO for writing without blocking fails while nobody reads it, so success means
      // the scanner's cat is waiting. Closing the descriptor gives that cat its end of file and
      // lets the scan go on.
      go = ::open((av + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (go < 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(go, 0) << "the scanner never waited";
    if (go >= 0) ::close(go);
  }
  pass.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted=1 rejected=1 failed=0\n");

  // What was scanned is what was uploaded, and the shelf holds those bytes
  // under the digest that was recorded and checked.
  EXPECT_EQ(Read(av + "/scanned.0"), cases[0].uploaded);
  EXPECT_EQ(Read(av + "/scanned.1"), cases[1].uploaded);
  // The digest is computed from the bytes the shelf returns and compared with both the revision
  // property and the status, so neither can describe anything but what was committed.
  const std::string committed = Tool("svnlook", {"cat", shelf_, "x.pdf"});
  EXPECT_EQ(committed, cases[0].uploaded);
  EXPECT_EQ(Tool("svnlook", {"propget", "--revprop", "-r", "2", shelf_, "torvex:upload-sha256"}),
            base::Sha256Hex(committed));
  EXPECT_EQ(Status(1).SHA256, base::Sha256Hex(committed));
  // The rejected bytes kept for the realm are the scanned ones too.
  const std::string kept = dir_ + "/trash/drop-" + channel_ + "/" + Day() + "/" + Up(2) + "/payload";
  EXPECT_EQ(Read(kept), cases[1].uploaded);
  EXPECT_EQ(Status(2).Reason, "antivirus");

  // The copies lived in the reaper's own directory and are gone.
  struct stat work {};
  ASSERT_EQ(::stat((dir_ + "/upload-reap").c_str(), &work), 0);
  // The mask takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(work.st_mode & 07777, 0700u);
  EXPECT_EQ(work.st_uid, state_.uid);
  EXPECT_TRUE(fs::is_empty(dir_ + "/upload-reap"));
}

TEST_F(UploadReapE2E, AFailingScannerStopsThePass) {
  Intake(1, "x.pdf", "one");
  Intake(2, "y.pdf", "two");
  // The exit happens in the wrapper itself, before clamscan is started. Status 2 is the one
  // clamscan uses for an error, while 1 means that something was found.
  WriteText(dir_ + "/av/mode", "echo 'LibClamAV Error: no database' >&2; exit 2\n");
  Outcome r = Mode("upload-reap");
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.err, "upload-reap: antivirus scanner is unavailable\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Status(1).Reason, "scanner");
  EXPECT_EQ(Marker(1), "READY");
  EXPECT_EQ(Marker(2), "READY");
  // A broken scanner ends the pass at the first upload. The second is neither scanned nor claimed,
  // as its fault-free payload would only meet the same scanner.
  EXPECT_EQ(ScanCalls(), 1);
}

TEST_F(UploadReapE2E, AFullOrUnsafeRejectionStorageStopsWithStorage) {
  // The sample is 39 bytes long, so the limit of 8 leaves no room for it. The second upload is
  // clean but stays as well, because the pass ends at the first.
  UploadConfig("\"intake_root\": \"" + dir_ + "/intake\", \"trash_root\": \"" + dir_ +
               "/trash\", \"max_trash_size\": 8, \"av_command\": [\"" + dir_ + "/av/scan.sh\"]");
  Intake(1, "s.bin", kSample);
  Intake(2, "t.pdf", "clean");
  Outcome full = Mode("upload-reap");
  EXPECT_EQ(full.status, 70);
  EXPECT_EQ(full.err, "upload-reap: upload rejection storage has reached its payload size limit; "
                      "intake retained\n");
  EXPECT_EQ(Status(1).Reason, "storage");
  EXPECT_EQ(Marker(1), "READY");
  EXPECT_EQ(Marker(2), "READY");

  // The default limit is restored so that the next stop is caused by the stray link and not by the
  // size. The link can be made because the first pass has already created the trash directory.
  UploadConfig();
  fs::create_symlink("/etc/hostname", dir_ + "/trash/stray");
  Outcome unsafe = Mode("upload-reap");
  EXPECT_EQ(unsafe.status, 70);
  EXPECT_TRUE(unsafe.err.starts_with("upload-reap: upload rejection storage usage cannot be "
                                     "established; intake retained: unsafe rejection storage "
                                     "entry: "))
      << unsafe.err;
  EXPECT_EQ(Status(1).Reason, "storage");
  EXPECT_EQ(Marker(1), "READY");
}

TEST_F(UploadReapE2E, AnOwnedTrashFailsThePassBeforeAnyClaim) {
  Intake(1, "x.pdf", "one");
  HandOver();
  fs::create_directories(dir_ + "/trash");
  ::chmod((dir_ + "/trash").c_str(), 0700);
  WriteText(dir_ + "/trash/.maintenance.lock", "", 0600);
  ChownTree(dir_ + "/trash", state_);
  base::Command holder;
  holder.path = "/usr/bin/flock";
  // flock holds the lock for as long as the sleep it starts. The short wait after the start gives
  // it time to take the lock before the worker runs.
  holder.args = {"-n", dir_ + "/trash/.maintenance.lock", "/bin/sleep", "30"};
  holder.own_process_group = true;
  base::Result<base::Process> held = holder.start(base::Background());
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(300ms);
  Outcome r = RunCommand(ModeCommand("upload-reap"), 60s);
  EXPECT_EQ(r.status, 70) << r.err;
  EXPECT_TRUE(r.err.starts_with("upload-reap: ")) << r.err;
  // READY and no scan together show that the pass gave up before it claimed anything.
  EXPECT_EQ(Marker(1), "READY");
  EXPECT_EQ(ScanCalls(), 0);
  (void)held->signal(SIGKILL);
  (void)held->wait();
}

TEST_F(UploadReapE2E, ARejectionMeetingAnotherOwnerGetsOperation) {
  Intake(1, "s.bin", kSample);
  // The scanner starts another owner of the rejection storage, which holds
  // it while the pass tries to reject. The holder is the locking process
  // itself (a shell that takes the lock and becomes sleep), so killing it
  // leaves nothing behind.
  WriteText(dir_ + "/av/mode", "(exec 9>>" + dir_ + "/trash/.maintenance.lock; /usr/bin/flock -n 9 && "
                               "exec /bin/sleep 20) </dev/null >/dev/null 2>&1 &\necho $! > " + dir_ +
                               "/av/holder\n/bin/sleep 0.5\n");
  // The holder can take the lock only because the pass does not own the storage while it scans.
  Outcome r = Mode("upload-reap");
  const std::string holder(base::TrimSpace(Read(dir_ + "/av/holder")));
  if (!holder.empty()) ::kill(std::stoi(holder), SIGKILL);
  // Losing the storage in the middle of a pass fails that one upload and leaves the exit status at
  // 0. In the test above, where it was taken before the start, the whole pass ends with 70.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted=0 rejected=0 failed=1\n");
  EXPECT_EQ(Status(1).State, "attention");
  EXPECT_EQ(Status(1).Reason, "operation");
  EXPECT_EQ(Marker(1), "READY");
}

TEST_F(UploadReapE2E, AnEntryThePurgeCannotReadIsNamedAndPassedOver) {
  const std::string bad = dir_ + "/trash/drop-x/2027-01-01/" + Up(9);
  // A single brace is not complete JSON, so the purge cannot tell how old this entry is or whether
  // it may go.
  WriteText(bad + "/index.json", "{", 0600);
  ::chmod((dir_ + "/trash").c_str(), 0700);
  Intake(1, "x.pdf", "one");
  Outcome r = Mode("upload-reap");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted=1 rejected=0 failed=0\n");
  // The full path is reported so that an operator can find the entry. The upload is still accepted
  // and the exit status is still 0.
  EXPECT_EQ(r.err, "upload-reap purge: " + bad + "/index.json: quarantine index is invalid\n");
}

TEST_F(UploadReapE2E, AHeldGateTouchesNothing) {
  Intake(1, "x.pdf", "one");
  for (const char* phase : {"draining", "held"}) {
    SetGatePhase(phase);
    Outcome r = Mode("upload-reap");
    EXPECT_EQ(r.status, 75) << phase << r.err;
    EXPECT_TRUE(r.err.starts_with("server capacity write stop: ")) << r.err;
    EXPECT_EQ(Marker(1), "READY");
    // The trash directory is made during a normal pass, so its absence shows that the gate is
    // asked before the worker prepares its directories.
    EXPECT_FALSE(fs::exists(dir_ + "/trash"));
  }
  EXPECT_EQ(ScanCalls(), 0);
}

// The configurations go from no upload section to a complete one. Besides the exit status, each
// step checks how much the worker had already created on disk when it stopped.
TEST_F(UploadReapE2E, ModeTables) {
  UploadConfig("none");
  Outcome off = Mode("upload-reap");
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "upload intake is not configured\n");
  // Without an upload section the mode ends before it enters the write gate, so not even the
  // gate's lock file appears.
  EXPECT_FALSE(fs::exists(dir_ + "/act/.capacity-writers.lock"));
  Outcome seed_off = Mode("upload-seed-reject", {"-alias", "acme"});
  EXPECT_EQ(seed_off.status, 78);
  EXPECT_EQ(seed_off.err, "upload-seed-reject: upload intake is not configured\n");

  UploadConfig("\"intake_root\": \"" + dir_ + "/intake\", \"trash_root\": \"" + dir_ + "/trash\"");
  Outcome no_av = Mode("upload-reap");
  EXPECT_EQ(no_av.status, 78);
  EXPECT_EQ(no_av.err, "upload-reap: av_command is required\n");
  EXPECT_FALSE(fs::exists(dir_ + "/trash"));

  // Without svnadmin there is no svnmucc: the profile is refused after the
  // directories were made.
  UploadConfig();
  std::string text = Read(dir_ + "/etc/server.json");
  const std::string svnadmin = "\"svnadmin_binary\": \"/usr/bin/svnadmin\",";
  // The text must be found before it is erased: erase with npos as its position would throw and
  // hide the real cause.
  ASSERT_NE(text.find(svnadmin), std::string::npos);
  text.erase(text.find(svnadmin), svnadmin.size());
  WriteText(dir_ + "/etc/server.json", text);
  Outcome no_tools = Mode("upload-reap");
  EXPECT_EQ(no_tools.status, 70) << no_tools.err;
  EXPECT_TRUE(no_tools.err.starts_with("upload maintenance sandbox: ")) << no_tools.err;
  EXPECT_TRUE(fs::is_directory(dir_ + "/trash"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/results/public-shares/upload-accepted"));

  UploadConfig();
  Outcome unknown = Mode("upload-seed-reject", {"-alias", "nobody"});
  EXPECT_EQ(unknown.status, 65) << unknown.err;
  EXPECT_TRUE(unknown.err.starts_with("upload-seed-reject alias: ")) << unknown.err;
  Outcome seeded = Mode("upload-seed-reject", {"-name", "x/../report.pdf", "-alias", "acme"});
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  const std::string prefix = "upload_id=";
  ASSERT_TRUE(seeded.out.starts_with(prefix)) << seeded.out;
  // A UUID in text form has 36 characters. The full line is compared next, and it also shows that
  // x/../report.pdf was cut down to its last component.
  const std::string id = seeded.out.substr(prefix.size(), 36);
  EXPECT_EQ(seeded.out, prefix + id + " name=report.pdf remaining_hours=48\n");

  // The realm lists, fetches and hides it; another realm sees nothing.
  uploadworker::Reaper quarantine;
  quarantine.TrashRoot = dir_ + "/trash";
  // One fixed time serves all the calls, so the entry cannot run out of its 48 hours between
  // listing and fetching.
  const base::Time now = base::Clock::SystemNow();
  auto listed = quarantine.ListWaiting(kRealm, now);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->Entries.size(), 1u);
  EXPECT_EQ(listed->Entries[0].Entry.UploadID, id);
  EXPECT_EQ(quarantine.ListWaiting("bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee", now)->Entries.size(), 0u);
  auto fetched = quarantine.FetchWaiting(kRealm, id, now);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_TRUE(avscan::LooksLikeEICAR(fetched->Payload));
  // The call returns an error value, so false means success. The list after it must be empty
  // although the entry had been fetched a moment before.
  EXPECT_FALSE(quarantine.HideWaiting(kRealm, id, now));
  EXPECT_TRUE(quarantine.ListWaiting(kRealm, now)->Entries.empty());
}

TEST_F(UploadReapE2E, AKilledPassLeavesEachUploadToBeHandledOnce) {
  Intake(1, "x.pdf", "one");
  Intake(2, "y.pdf", "two");
  // The first scan leaves its process id and sleeps. Later scans find the file and go straight on
  // to clamscan, so the second pass is not held up.
  WriteText(dir_ + "/av/mode", "if [ ! -f " + dir_ + "/av/slept ]; then echo $$ > " + dir_ +
                                   "/av/slept; sleep 30; fi\n");
  HandOver();
  base::Command first = ModeCommand("upload-reap");
  first.own_process_group = true;
  base::Result<base::Process> pass = first.start(base::Background());
  ASSERT_TRUE(pass);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string scanner;
  while (scanner.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    scanner = std::string(base::TrimSpace(Read(dir_ + "/av/slept")));
  }
  ASSERT_FALSE(scanner.empty()) << "the scanner of the first pass never started";
  ASSERT_FALSE(pass->signal(SIGKILL));
  // The killed pass is waited for before the next one starts, so the two cannot overlap.
  ASSERT_TRUE(pass->wait());
  // The scanner leads a process group of its own: it goes too.
  ::kill(-std::stoi(scanner), SIGKILL);
  // The claim outlives the process that made it. The next pass has to take up such an upload, or
  // it would stay in the intake for good.
  EXPECT_EQ(Marker(1), "PROCESSING");

  Outcome again = Mode("upload-reap");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "accepted=2 rejected=0 failed=0\n");
  // Revision 1 is the setup commit and each upload added one. A fourth revision would mean that
  // the interrupted upload had been committed twice.
  EXPECT_EQ(Youngest(shelf_), "3");
  EXPECT_EQ(Marker(1), "gone");
  Outcome idle = Mode("upload-reap");
  EXPECT_EQ(idle.out, "accepted=0 rejected=0 failed=0\n");
}

TEST_F(UploadReapE2E, AKillAfterACommitCommitsNothingTwice) {
  const std::string bin = WrapTools();
  // kill_on is a piece of the commit message, so the kill strikes the commit to the shelf in the
  // first case and to the quarantine repository in the second.
  struct Case {
    int upload;
    std::string name, bytes, kill_on, counts;
    std::string* repo;
  } cases[] = {
      {1, "x.pdf", "clean bytes", "accept upload", "accepted=1 rejected=0 failed=0\n", &shelf_},
      {2, "s.bin", kSample, "reject upload", "accepted=0 rejected=1 failed=0\n", &quarantine_},
  };
  for (const Case& c : cases) {
    Intake(c.upload, c.name, c.bytes);
    WriteText(bin + "/kill-on", c.kill_on);
    const std::string before = Youngest(*c.repo);
    Outcome killed = Mode("upload-reap");
    EXPECT_NE(killed.status, 0) << c.kill_on;
    // The wrapper removes the trigger just before it kills, so its absence proves that the worker
    // died at the intended commit and not earlier.
    EXPECT_FALSE(fs::exists(bin + "/kill-on")) << c.kill_on;
    const std::string committed = Youngest(*c.repo);
    EXPECT_EQ(std::stoi(committed), std::stoi(before) + 1) << c.kill_on;
    Outcome again = Mode("upload-reap");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, c.counts) << c.kill_on;
    // The second pass counts the upload as handled and removes it from the intake, but the
    // youngest revision has not moved: it found the commit of the killed pass.
    EXPECT_EQ(Youngest(*c.repo), committed) << c.kill_on;
    EXPECT_EQ(Marker(c.upload), "gone") << c.kill_on;
  }
  EXPECT_EQ(Status(1).Revision, 2);
  EXPECT_EQ(Status(2).Reason, "antivirus");
  int entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/trash")) {
    entries += e.path().filename() == "index.json";
  }
  // Only the second case rejects anything. One index.json after its two passes means that the
  // repeat did not store the payload a second time.
  EXPECT_EQ(entries, 1);
}

TEST_F(UploadReapE2E, ACommitReportedAsFailedIsAcceptedByTheNextPass) {
  const std::string bin = WrapTools();
  Intake(1, "x.pdf", "clean bytes");
  WriteText(bin + "/fail-on", "accept upload");
  Outcome first = Mode("upload-reap");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "accepted=0 rejected=0 failed=1\n");
  EXPECT_EQ(Status(1).State, "attention");
  // The commit went through but was reported as failed, so the pass cannot confirm it and keeps
  // the upload. The second pass finds revision 2 and accepts it without another commit.
  EXPECT_EQ(Status(1).Reason, "confirmation");
  EXPECT_EQ(Marker(1), "READY");
  EXPECT_EQ(Youngest(shelf_), "2");
  Outcome second = Mode("upload-reap");
  EXPECT_EQ(second.out, "accepted=1 rejected=0 failed=0\n");
  EXPECT_EQ(Status(1).State, "accepted");
  EXPECT_EQ(Status(1).Revision, 2);
  EXPECT_EQ(Youngest(shelf_), "2");
}

TEST_F(UploadReapE2E, TwoPassesAtOnceTakeEachUploadOnce) {
  for (int n = 1; n <= 6; ++n) Intake(n, "f" + std::to_string(n) + ".pdf", "bytes " + std::to_string(n));
  HandOver();
  base::Command a = ModeCommand("upload-reap");
  base::Command b = ModeCommand("upload-reap");
  Outcome ra, rb;
  // The tree is handed over once, before both threads start, since changing owners under a running
  // pass would disturb it. Neither exit status is checked, as one pass may be turned away by the
  // other.
  std::thread ta([&] { ra = RunCommand(a, 120s); });
  std::thread tb([&] { rb = RunCommand(b, 120s); });
  ta.join();
  tb.join();
  // A pass meets the other's trash ownership at its purge, or an upload
  // the other claimed; either way nothing is taken twice.
  EXPECT_EQ(Youngest(shelf_), "7") << ra.out << ra.err << rb.out << rb.err;
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(Marker(n), "gone") << n;
}

}  // namespace
}  // namespace torvex::e2e
