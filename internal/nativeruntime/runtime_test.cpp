/*
 * Tests pinning against real processes and real flock locks in a temporary managed directory. The
 * fixture builds one valid image whose helper is a copy of the shell, so a test can run scripts as
 * the pinned child. Whether a lease is held is judged from outside, by a separate flock process
 * that tries to lock the same file. The remaining tests set up a contended guard, malformed paths
 * or a link swapped in during the open, and check the error and what was left untouched.
 */
#include "internal/nativeruntime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/files_testing.hpp"

namespace torvex::nativeruntime {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kID(64, 'a');

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> d = base::MakeTempDir("nativeruntime-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    managed_ = dir_ + "/managed-v1";
    image_ = managed_ + "/" + kID;
    fs::create_directories(image_);
    helper_ = image_ + "/helper";
    // copy_file follows links, so the helper is a regular file even where /bin/sh is a link, as
    // PinCommand requires.
    fs::copy_file("/bin/sh", helper_);
    fs::permissions(helper_, fs::perms::owner_all);
  }
  void TearDown() override {
    // The error code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Exit status of `flock -n -x <path> true`: 0 when nobody holds a lease.
  static int TryExclusive(const std::string& path) {
    base::Command c;
    c.path = "/usr/bin/flock";
    c.args = {"-n", "-x", path, "/bin/true"};
    base::Result<base::CommandResult> r = c.run(base::Background());
    // flock -n exits with 1 on a conflict. A run that gives no result becomes -1, so it cannot
    // pass for either a held or a free lease.
    return r ? r->state.exit_code : -1;
  }

  base::Command Helper(std::vector<std::string> args) const {
    base::Command c;
    c.path = helper_;
    c.args = std::move(args);
    return c;
  }

  std::string dir_, managed_, image_, helper_;
};

TEST_F(Runtime, HelperOutsideManagedImageInheritsNothing) {
  const std::string plain = dir_ + "/bin";
  fs::create_directories(plain);
  fs::copy_file("/bin/sh", plain + "/helper");
  base::Command c;
  c.path = plain + "/helper";
  c.args = {"-c", "ls /proc/$$/fd"};
  c.stdout_to = base::Output::Capture(4096);
  base::Result<Release> release = PinCommand(c);
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_TRUE(c.extra_fds.empty());
  base::Result<base::CommandResult> r = c.run(base::Background());
  (*release)();
  ASSERT_TRUE(r);
  // /proc/$$/fd of the shell: its three standard streams and ls's listing.
  EXPECT_EQ(r->stdout_data, "0\n1\n2\n");
  // Taking the guard creates its file, so its absence shows that PinCommand returned before any
  // locking.
  EXPECT_FALSE(fs::exists(managed_ + "/.guard"));
  EXPECT_FALSE(fs::exists(dir_ + "/.guard"));
}

// The children sleep 1 and 2 seconds and the parent releases its descriptors right after each
// start, so the later lock attempts see only what the children hold.
TEST_F(Runtime, TwoProcessesPinAtOnceAndHoldTheLeaseUntilTheyEnd) {
  const std::string pin = managed_ + "/.pin-" + kID;
  std::vector<base::Process> running;
  for (int i = 0; i < 2; ++i) {
    // The shell fails unless descriptor 3 reached it, which success() checks below. exec then
    // keeps that descriptor open in sleep.
    base::Command c = Helper({"-c", "test -e /proc/$$/fd/3 && exec sleep " + std::to_string(1 + i)});
    base::Result<Release> release = PinCommand(c);
    ASSERT_TRUE(release) << release.error().text();
    ASSERT_EQ(c.extra_fds.size(), 1u);
    EXPECT_EQ(c.extra_fds[0].child_fd, 3);
    base::Result<base::Process> p = c.start(base::Background());
    ASSERT_TRUE(p) << p.error().text();
    (*release)();
    running.push_back(std::move(*p));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(pin.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(TryExclusive(pin), 1);
  base::Result<base::ProcessState> first = running[0].wait();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->success());
  // The first child has ended, but the second still holds its shared lease, so an exclusive lock
  // is refused until that one ends too.
  EXPECT_EQ(TryExclusive(pin), 1);
  base::Result<base::ProcessState> second = running[1].wait();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->success());
  EXPECT_EQ(TryExclusive(pin), 0);
  // The guard is held only while pinning.
  EXPECT_EQ(TryExclusive(managed_ + "/.guard"), 0);
}

TEST_F(Runtime, ExclusivePinHolderMakesPinningBusy) {
  // The holder is this same process. flock still conflicts, because PinCommand opens the pin file
  // anew and so gets a separate open file description.
  base::Result<base::Fd> held = leaseFile(managed_ + "/.pin-" + kID, true);
  ASSERT_TRUE(held);
  base::Command c = Helper({"-c", "true"});
  base::Result<Release> release = PinCommand(c);
  ASSERT_FALSE(release);
  EXPECT_TRUE(release.error() == errLeaseBusy);
  EXPECT_TRUE(c.extra_fds.empty());
  // The failed pin must not leave the guard locked, or later pins in this directory would wait.
  EXPECT_EQ(TryExclusive(managed_ + "/.guard"), 0);
}

// Holds .guard with flock(1) for `seconds`, once the lock is taken.
base::Result<base::Process> HoldGuard(const std::string& managed, const std::string& seconds) {
  const std::string ready = managed + "/ready";
  // A marker left by an earlier call would end the wait below before the new holder has the lock.
  fs::remove(ready);
  base::Command c;
  c.path = "/usr/bin/flock";
  // flock starts the shell only once it has the lock, so the marker proves the guard is taken. The
  // argument after the script becomes $0, which passes the path without quoting it into the
  // script.
  c.args = {"-x", managed + "/.guard", "/bin/sh", "-c", "touch \"$0\"; exec sleep " + seconds, ready};
  base::Result<base::Process> p = c.start(base::Background());
  while (p && ::access(ready.c_str(), F_OK) != 0) std::this_thread::sleep_for(milliseconds(5));
  return p;
}

TEST_F(Runtime, HeldGuardMakesPinningWaitUntilItsLimit) {
  {
    base::Result<base::Process> holder = HoldGuard(managed_, "0.3");
    ASSERT_TRUE(holder) << holder.error().text();
    base::Command c = Helper({"-c", "true"});
    const auto start = std::chrono::steady_clock::now();
    base::Result<Release> release = PinCommand(c);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(release) << release.error().text();
    (*release)();
    // The bound is below the 300 ms hold because part of that time passes before the clock starts,
    // while HoldGuard polls for the marker.
    EXPECT_GE(waited, milliseconds(200));
    ASSERT_TRUE(holder->wait());
  }
  base::Result<base::Process> holder = HoldGuard(managed_, "5");
  ASSERT_TRUE(holder) << holder.error().text();
  base::Command c = Helper({"-c", "true"});
  const auto start = std::chrono::steady_clock::now();
  // The guard is held for 5 seconds, far beyond this 300 ms limit, so the wait can only end by the
  // deadline. The 2000 ms bound below shows it did not last until the holder finished.
  base::Result<Release> release = PinCommand(c, milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(release);
  EXPECT_TRUE(release.error() == base::ErrDeadlineExceeded) << release.error().text();
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, milliseconds(2000));
  EXPECT_TRUE(c.extra_fds.empty());
  (void)holder->signal(SIGKILL);
  (void)holder->wait();
}

// Each case arranges a helper path that fails at a different check and expects that check's exact
// message. The cases share one fixture directory and run in order, so each uses names the others
// leave alone.
TEST_F(Runtime, Refusals) {
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // the helper path to pin
    std::function<std::string()> want;
  };
  const std::string linked_image = managed_ + "/" + std::string(64, 'b');
  const std::string real_base = dir_ + "/real";
  std::vector<Case> cases = {
      {"upper-case identity",
       [&] {
         // 63 letters plus "A" make 64 characters, so the length check passes and the character
         // check has to refuse it.
         const std::string d = managed_ + "/" + std::string(63, 'a') + "A";
         fs::create_directories(d);
         fs::copy_file(helper_, d + "/helper");
         return d + "/helper";
       },
       [] { return std::string("invalid managed runtime identity"); }},
      {"63 characters",
       [&] {
         const std::string d = managed_ + "/" + std::string(63, 'a');
         fs::create_directories(d);
         fs::copy_file(helper_, d + "/helper");
         return d + "/helper";
       },
       [] { return std::string("invalid managed runtime identity"); }},
      {"image directory is a link",
       [&] {
         // The name of 64 b's is a valid identity and the managed directory is plain, so the guard
         // is taken first and the refusal comes from the check of the image directory.
         fs::create_directories(dir_ + "/elsewhere");
         fs::copy_file(helper_, dir_ + "/elsewhere/helper");
         fs::create_directory_symlink(dir_ + "/elsewhere", linked_image);
         return linked_image + "/helper";
       },
       [&] { return "native runtime requires a plain directory: " + linked_image; }},
      {"an ancestor is a link",
       [&] {
         // Here the guard's own lease fails, as its directory is reached through the link. lstat
         // resolves links in the middle of a path, so "via/managed-v1" still looks like a
         // directory and the walk names "via" itself one step later.
         fs::create_directories(real_base + "/managed-v1/" + kID);
         fs::copy_file(helper_, real_base + "/managed-v1/" + kID + "/helper");
         fs::create_directory_symlink(real_base, dir_ + "/via");
         return dir_ + "/via/managed-v1/" + kID + "/helper";
       },
       [&] { return "native runtime requires a plain directory: " + dir_ + "/via"; }},
      {"helper is a link",
       [&] {
         fs::create_symlink("/bin/sh", image_ + "/linked");
         return image_ + "/linked";
       },
       [] { return std::string("managed helper is not regular"); }},
      {"pin is a directory",
       [&] {
         // The image and helper are valid, so this gets as far as the lease on the pin file, where
         // the name check refuses a directory.
         fs::create_directory(managed_ + "/.pin-" + kID);
         return helper_;
       },
       [] { return std::string("runtime lease is not a regular file"); }},
  };
  for (const Case& c : cases) {
    base::Command cmd;
    cmd.path = c.arrange();
    base::Result<Release> release = PinCommand(cmd);
    ASSERT_FALSE(release) << c.name;
    EXPECT_EQ(release.error().text(), c.want()) << c.name;
    // A refused command must not carry a descriptor mapping, since the caller has no release for
    // it.
    EXPECT_TRUE(cmd.extra_fds.empty()) << c.name;
  }
}

TEST_F(Runtime, LeaseNeverFollowsALinkSwappedInAfterTheCheck) {
  const std::string lease = managed_ + "/.pin-" + kID;
  // An existing target must keep its content and stay unlocked. A missing one must not appear,
  // which O_CREAT through a followed link would cause.
  for (bool target_exists : {true, false}) {
    const std::string target = dir_ + "/target";
    fs::remove(target);
    if (target_exists) {
      ASSERT_TRUE(base::testing::WriteText(target, "keep", 0644));
    }
    // Removes the link left by the previous round, not its target, so the name check finds nothing
    // and lets the open go ahead.
    fs::remove(lease);
    // The hook runs after the name was found free, so only O_NOFOLLOW in the open can refuse the
    // link.
    base::Result<base::Fd> fd = leaseFile(lease, false, [&] { fs::create_symlink(target, lease); });
    ASSERT_FALSE(fd) << target_exists;
    EXPECT_EQ(fs::exists(target), target_exists);
    if (target_exists) {
      EXPECT_EQ(base::testing::ReadText(target), "keep");
      // Tried only when the target exists, because flock would itself create a missing file.
      EXPECT_EQ(TryExclusive(target), 0);
    }
    EXPECT_TRUE(fs::is_symlink(lease));
  }
  // A link already there is refused by the check itself.
  base::Result<base::Fd> fd = leaseFile(lease, false);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text(), "runtime lease is not a regular file");
}

TEST_F(Runtime, PlainPathSkipsMissingComponents) {
  // An error converts to false when empty, so this expects success: three missing levels are
  // skipped and the existing directories above them pass.
  EXPECT_FALSE(plainPath(image_ + "/not/yet/there"));
  const std::string file = dir_ + "/file";
  ASSERT_TRUE(base::testing::WriteText(file, "x"));
  EXPECT_EQ(plainPath(file).text(), "native runtime requires a plain directory: " + file);
  // A file in the middle is a failed lookup, returned as it is.
  EXPECT_NE(plainPath(file + "/below").text().find("Not a directory"), std::string::npos);
}

}  // namespace
}  // namespace torvex::nativeruntime
