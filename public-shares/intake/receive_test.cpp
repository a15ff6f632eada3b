/*
 * Tests Accept end to end on a temporary root: what a finished upload leaves on disk, which
 * refusals leave nothing, how the limits count uploads in different states, and how dead receivers
 * are swept. Bodies are functions with a hook that runs on the first read, so a test can act while
 * an upload is in flight. Child processes that exit or are killed stand in for receivers that
 * died.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "public-shares/intake/errors.hpp"
#include "public-shares/intake/receive_barrier.hpp"
#include "public-shares/intake/store.hpp"
#include "public-shares/intake/usage.hpp"

namespace torvex::publicshares::intake {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "0c000000-0000-4000-8000-000000000003";
constexpr const char* kOther = "0d000000-0000-4000-8000-000000000004";
// 64 hex digits, the form that accept demands of a token hash.
const std::string kToken(64, 'a');

// A body giving `data` in pieces, running `during` once before the first.
base::ByteSource Body(std::string data, std::function<void()> during = {}) {
  // Kept behind shared pointers so that copies of the returned function share one read position
  // and one hook.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  auto hook = std::make_shared<std::function<void()>>(std::move(during));
  return [state, hook](char* buffer, std::size_t size) -> base::Result<std::size_t> {
    if (*hook) {
      // The hook is moved out and cleared before it runs, so it cannot fire a second time.
      auto run = std::move(*hook);
      *hook = nullptr;
      run();
    }
    // Once everything has been given n is 0, which the receiver takes as the end of the body.
    const std::size_t n = std::min(size, state->first.size() - state->second);
    std::copy_n(state->first.data() + state->second, n, buffer);
    state->second += n;
    return n;
  };
}

// Each test gets a store with a 10 byte payload limit and a root that does not exist yet, so the
// first upload has to make it. The budget limits and CheckWrite are set by the tests that need
// them.
class IntakeReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("intake-receive-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    store_.Root = dir_ + "/intake";
    store_.MaxBytes = 10;
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<Record> Upload(const std::string& data, const std::string& channel = kChannel,
                              std::function<void()> during = {}, const std::string& name = "a.pdf") {
    return store_.Accept(channel, "realm", "slug", kToken, name, Body(data, std::move(during)));
  }
  std::vector<std::string> Dirs() {
    std::vector<std::string> out;
    if (!fs::exists(store_.Root)) return out;
    for (const auto& e : fs::directory_iterator(store_.Root)) {
      // Lock files that lie directly in the root are not uploads and are left out.
      if (e.is_directory()) out.push_back(e.path().filename());
    }
    return out;
  }

  std::string dir_;
  Store store_;
};

TEST_F(IntakeReceiveTest, ExactlyMaxBytesIsAcceptedAndOneMoreLeavesNothing) {
  // A limit puts the budget in force, so a RESERVED file is written first and its absence at the
  // end means something.
  store_.MaxUploadsPerChannel = 5;
  store_.RelativePath = "folder/a.pdf";
  base::Result<Record> r = Upload("0123456789");
  ASSERT_TRUE(r) << r.error().text();
  const std::string dir = store_.Root + "/" + r->UploadID;
  EXPECT_EQ(base::testing::ReadText(dir + "/payload"), "0123456789");
  EXPECT_EQ(base::testing::ReadText(dir + "/READY"), r->UploadID + "\n");
  EXPECT_FALSE(fs::exists(dir + "/RESERVED"));
  EXPECT_EQ(r->SHA256, base::Sha256Hex("0123456789"));
  EXPECT_EQ(r->Size, 10);
  EXPECT_EQ(r->State, "ready");
  EXPECT_EQ(r->OriginalName, "a.pdf");
  EXPECT_EQ(r->RelativePath, "folder/a.pdf");
  const std::string meta = base::testing::ReadText(dir + "/meta.json");
  ASSERT_FALSE(meta.empty());
  EXPECT_EQ(meta.back(), '\n');
  base::Result<Record> back = ParseRecord(meta);
  ASSERT_TRUE(back);
  // The stored record must equal the returned one in full, not just in the fields checked above.
  EXPECT_EQ(*back, *r);
  for (const char* name : {"payload", "meta.json", "READY", ".receiving-v1.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  // The reaper finds it.
  base::Result<std::vector<Record>> ready = store_.ListReady();
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->size(), 1u);

  // Eleven bytes against a limit of 10: ten are copied and the probe for one more finds the "A".
  // The one directory left belongs to the first upload.
  base::Result<Record> big = Upload("0123456789A");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrTooLarge)) << big.error().text();
  EXPECT_EQ(Dirs().size(), 1u);
}

TEST_F(IntakeReceiveTest, RefusalsLeaveNoDirectory) {
  // Refused only after the copy, so this case shows that a directory already made is removed
  // again; the other cases fail before one is made.
  base::Result<Record> empty = Upload("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ErrEmpty));
  base::Result<Record> name = Upload("x", kChannel, {}, "a/b.pdf");
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().is(ErrName));
  // The file name itself is fine here; it is the folder path that the naming policy turns down,
  // with the same ErrName.
  store_.RelativePath = "../up";
  base::Result<Record> path = Upload("x");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is(ErrName));
  store_.RelativePath.clear();
  base::Result<Record> token = store_.Accept(kChannel, "realm", "slug", "xyz", "a.pdf", Body("x"));
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().is(ErrIncomplete));
  EXPECT_TRUE(Dirs().empty());
}

TEST_F(IntakeReceiveTest, TrimmedNameAndNoRelativePathMember) {
  base::Result<Record> r = Upload("x", kChannel, {}, "  b.pdf ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->OriginalName, "b.pdf");
  const std::string meta = base::testing::ReadText(store_.Root + "/" + r->UploadID + "/meta.json");
  // An empty path is left out of the JSON altogether instead of being stored as an empty string.
  EXPECT_EQ(meta.find("relative_path"), std::string::npos);
  EXPECT_NE(meta.find("\"original_name\": \"b.pdf\""), std::string::npos);
}

// Fills a channel to its limit of 2 with the second upload in a different state each time, then
// probes with a third upload to the same channel and one to another channel. The third must be
// refused in each state and the other accepted.
TEST_F(IntakeReceiveTest, ChannelLimitCountsReceivingReadyAndProcessing) {
  store_.MaxUploadsPerChannel = 2;
  for (const std::string state : {"receiving", "ready", "processing"}) {
    SCOPED_TRACE(state);
    // Each state starts from an empty root, so uploads of the previous round do not count.
    fs::remove_all(store_.Root);
    base::Result<Record> first = Upload("1");
    ASSERT_TRUE(first) << first.error().text();
    base::Result<Record> third = base::Fail(ErrIncomplete);
    base::Result<Record> other = base::Fail(ErrIncomplete);
    auto probe = [&] {
      third = Upload("3");
      other = Upload("4", kOther);
    };
    if (state == "receiving") {
      // The probe runs inside the first read of the second body, when its reservation is made and
      // the budget lock is free again. The nested uploads could not get that lock if it were held
      // during the copy.
      base::Result<Record> second = Upload("2", kChannel, probe);
      ASSERT_TRUE(second) << second.error().text();
    } else {
      base::Result<Record> second = Upload("2");
      ASSERT_TRUE(second);
      if (state == "processing") {
        // The lease stays in scope while the probe runs, so the upload is still claimed when it is
        // counted.
        base::Result<ClaimLease> lease = store_.Claim(second->UploadID);
        ASSERT_TRUE(lease);
        probe();
      } else {
        probe();
      }
    }
    ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().is(ErrChannelFull)) << third.error().text();
    EXPECT_TRUE(other) << other.error().text();
    // Brings the channel from two uploads down to one, which makes room for the next.
    ASSERT_FALSE(store_.Remove(first->UploadID));
    EXPECT_TRUE(Upload("5")) << "accepted once one is removed";
  }
}

TEST_F(IntakeReceiveTest, ReceivingUploadCountsWithItsWholeReservation) {
  // Room for exactly one reservation. The first upload sends a single byte but holds all 10, so 10
  // - 10 = 0 bytes are left and the second is refused while the first is still being received.
  store_.MaxQuarantineBytes = store_.MaxBytes;
  base::Result<Record> second = base::Fail(ErrIncomplete);
  base::Result<Record> first = Upload("1", kChannel, [&] { second = Upload("2", kOther); });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrQuarantineFull)) << second.error().text();
}

TEST_F(IntakeReceiveTest, StrayFileInRootCountsOnlyUnderBudget) {
  fs::create_directories(store_.Root);
  std::ofstream(store_.Root + "/readme.txt") << "hello";
  EXPECT_TRUE(Upload("1")) << "no limits: ignored";
  // With a limit set the root's usage has to be counted, and the unknown file makes that fail,
  // where the upload before it went through.
  store_.MaxQuarantineBytes = 1000;
  base::Result<Record> r = Upload("2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBudgetState)) << r.error().text();
}

TEST_F(IntakeReceiveTest, BarrierOfWrongModeRefusesChecked) {
  fs::create_directories(store_.Root);
  const std::string barrier = store_.Root + "/" + kReceiveBarrierFile;
  std::ofstream(barrier) << "";
  ASSERT_EQ(::chmod(barrier.c_str(), 0640), 0);
  // Setting a check, even one that passes, is what makes Accept take the barrier and so meet the
  // file with the wrong mode.
  store_.CheckWrite = [] { return base::Error(); };
  base::Result<Record> r = Upload("1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBudgetState)) << r.error().text();
  EXPECT_TRUE(Dirs().empty());
}

TEST_F(IntakeReceiveTest, WriteCheckFailingMidCopyLeavesNothing) {
  const base::Error blocked = base::Error::New("writes are held");
  int calls = 0;
  store_.MaxBytes = 1 << 20;
  // The first call comes once the barrier is held and the second before the first read, so 65536
  // bytes are copied. The third, before the second read, fails and must undo the partial upload.
  store_.CheckWrite = [&]() -> base::Error { return ++calls > 2 ? blocked : base::Error(); };
  base::Result<Record> r = Upload(std::string(200000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(blocked)) << r.error().text();
  EXPECT_TRUE(Dirs().empty());
}

TEST_F(IntakeReceiveTest, FilesTakeTheRootsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another group";
  fs::create_directories(store_.Root);
  // Root's files would normally get the process's own group; giving the intake root another one
  // makes the handover visible.
  ASSERT_EQ(::chown(store_.Root.c_str(), 0, 65534), 0);
  store_.MaxUploadsPerChannel = 3;
  base::Result<Record> r = Upload("1");
  ASSERT_TRUE(r) << r.error().text();
  const std::string dir = store_.Root + "/" + r->UploadID;
  for (const std::string& path : {dir, dir + "/payload", dir + "/meta.json", dir + "/READY",
                                 dir + "/.receiving-v1.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_gid, 65534u) << path;
  }
}

// A receiver that died at a checkpoint of the receive start, in a child.
void DieAfter(const std::function<void()>& step) {
  // The child leaves through _exit, so it does not run the exit handlers or go on with the
  // parent's tests.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    step();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Only an ordinary exit is asked for. Whether the step itself worked shows in the file checks
  // that follow each call.
  ASSERT_TRUE(WIFEXITED(status));
}

TEST_F(IntakeReceiveTest, DeadReceiversAreSweptAtTheNextReceive) {
  store_.MaxUploadsPerChannel = 1;
  fs::create_directories(store_.Root);
  const std::string before_lease = "0e000000-0000-4000-8000-000000000005";
  const std::string after_lease = "0f000000-0000-4000-8000-000000000006";
  DieAfter([&] {
    base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(store_.Root);
    // Calls the reservation step on its own, so the child ends with room reserved but no lease
    // file. No other receiver runs at that time, so the budget lock is not needed.
    if (!root || store_.reserveLocked(*root, before_lease, kChannel)) ::_exit(1);
  });
  ASSERT_TRUE(fs::exists(store_.Root + "/" + before_lease + "/RESERVED"));
  ASSERT_FALSE(fs::exists(store_.Root + "/" + before_lease + "/.receiving-v1.lock"));
  // With a limit of 1 this can succeed only if the dead reservation is swept before the channel is
  // counted.
  base::Result<Record> r = Upload("1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(store_.Root + "/" + before_lease));
  // Frees the channel's one place for the second half of the test.
  ASSERT_FALSE(store_.Remove(r->UploadID));

  DieAfter([&] {
    base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(store_.Root);
    if (!root) ::_exit(1);
    // Goes one step further than the first child: the lease file exists, but its lock ends with
    // the process.
    base::Result<base::Fd> lease = store_.beginReceive(*root, after_lease, kChannel);
    if (!lease) ::_exit(1);
    // Leaves a partial payload as well, which the sweep has to remove along with the lease and the
    // reservation.
    std::ofstream(store_.Root + "/" + after_lease + "/.payload.tmp") << "partial";
  });
  ASSERT_TRUE(fs::exists(store_.Root + "/" + after_lease + "/.receiving-v1.lock"));
  r = Upload("2");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(store_.Root + "/" + after_lease));
  EXPECT_EQ(Dirs().size(), 1u);
}

TEST_F(IntakeReceiveTest, ReceiverKilledMidCopyIsSwept) {
  store_.MaxUploadsPerChannel = 1;
  store_.MaxBytes = 1 << 20;
  // The parent keeps the write end open and sends nothing, so a read in the child blocks until the
  // child is killed.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(hold[1]);
    // Gives 1000 bytes on the first read and blocks on the second, which holds the upload in the
    // middle of its copy with the lease locked.
    base::ByteSource body = [&, sent = false](char* out, std::size_t size) mutable
        -> base::Result<std::size_t> {
      if (!sent) {
        sent = true;
        const std::size_t n = std::min<std::size_t>(size, 1000);
        std::fill_n(out, n, 'p');
        return n;
      }
      char c = 0;
      (void)::read(hold[0], &c, 1);  // never answered: the parent kills us here
      return std::size_t{0};
    };
    (void)store_.Accept(kChannel, "realm", "slug", kToken, "a.pdf", body);
    ::_exit(0);
  }
  ::close(hold[0]);
  // The child is copying once its partial payload has its first bytes.
  bool copying = false;
  // Up to 500 rounds of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !copying; ++i) {
    for (const std::string& d : Dirs()) {
      std::error_code ec;
      // The file may not exist yet. The overload with an error code then returns the largest value
      // instead of throwing, which does not equal 1000.
      if (fs::file_size(store_.Root + "/" + d + "/.payload.tmp", ec) == 1000) copying = true;
    }
    if (!copying) ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, and its lock with it, before the next upload sweeps.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(hold[1]);
  ASSERT_TRUE(copying) << "the child never started copying within 5 s";
  ASSERT_EQ(Dirs().size(), 1u);
  const std::string dead = Dirs()[0];
  // The killed upload held the channel's only place, so success here shows it was swept before
  // counting.
  base::Result<Record> r = Upload("1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(store_.Root + "/" + dead));
  EXPECT_EQ(Dirs().size(), 1u);
}

TEST_F(IntakeReceiveTest, DeadDirectoryWithStrangeEntryIsKept) {
  const std::string dead = "0e000000-0000-4000-8000-000000000005";
  // A subdirectory is not something a receiver creates, so the sweep must refuse the directory and
  // not delete what it does not know.
  fs::create_directories(store_.Root + "/" + dead + "/sub");
  base::Result<Record> r = Upload("1");
  ASSERT_FALSE(r);
  // No limit is set in this test; the error comes from the sweep, which runs at the start of each
  // receive.
  EXPECT_TRUE(r.error().is(ErrBudgetState)) << r.error().text();
  EXPECT_TRUE(fs::exists(store_.Root + "/" + dead + "/sub"));
  EXPECT_EQ(Dirs().size(), 1u);
}

TEST_F(IntakeReceiveTest, LiveReceiverIsLeftAlone) {
  base::Result<Record> second = base::Fail(ErrIncomplete);
  std::size_t during = 0;
  base::Result<Record> first = Upload("1", kChannel, [&] {
    // This nested upload sweeps while the first still holds its lease, so the first directory must
    // survive.
    second = Upload("2");
    during = Dirs().size();
  });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  // Both directories exist while the first upload is still in flight, and both remain once it is
  // done.
  EXPECT_EQ(during, 2u);
  EXPECT_EQ(Dirs().size(), 2u);
}

}  // namespace
}  // namespace torvex::publicshares::intake
