/*
 * Checks who may own a root and for how long, using real directories, links and locks. The first
 * test sets up one root for each reason to refuse and compares the error texts. The others take a
 * root and contend for it, first within this process and then against flock(1) in another one.
 * Both go on to show that the root can be owned again once the holder is gone.
 */
#include "public-shares/storage/owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/command.hpp"
#include "base/files_testing.hpp"
#include "public-shares/storage/temp_files.hpp"
#include "public-shares/storage/testing.hpp"

namespace torvex::publicshares::storage {
namespace {

using std::chrono::seconds;

TEST(OwnTest, RefusesRootsThatAreNotPrivateRealDirectories) {
  testing::TempRoot tmp;
  ASSERT_EQ(::mkdir((tmp / "private").c_str(), 0700), 0);
  // The link leads to a directory that has the right mode, so being a link is the one thing wrong
  // with it.
  ASSERT_EQ(::symlink((tmp / "private").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "group").c_str(), 0700), 0);
  // The mode is set by chmod because the umask could strip the group bits from the mode given to
  // mkdir, which would leave the directory private.
  ASSERT_EQ(::chmod((tmp / "group").c_str(), 0750), 0);
  ASSERT_TRUE(base::testing::WriteText(tmp / "file", "x"));
  ASSERT_EQ(::mkdir((tmp / "grouplock").c_str(), 0700), 0);
  ASSERT_TRUE(base::testing::WriteText(tmp / "grouplock/.maintenance.lock", "", 0640));
  ASSERT_EQ(::mkdir((tmp / "dirlock").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "dirlock/.maintenance.lock").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "linklock").c_str(), 0700), 0);
  // The target is a plain file outside the root; the link to it must be refused before anything
  // opens or locks that file.
  ASSERT_TRUE(base::testing::WriteText(tmp / "outside.lock", ""));
  ASSERT_EQ(::symlink((tmp / "outside.lock").c_str(), (tmp / "linklock/.maintenance.lock").c_str()),
            0);

  // The cases follow the order of the checks in Own. The first five fail on the path text alone,
  // the next four on the directory, and the last three on a lock file that is group-readable, a
  // directory or a link.
  const struct {
    std::string root;
    std::string want;
  } cases[] = {
      {"", "maintenance requires an absolute dedicated root"},
      {"/", "maintenance requires an absolute dedicated root"},
      {"//", "maintenance requires an absolute dedicated root"},
      {"/.", "maintenance requires an absolute dedicated root"},
      {"relative/root", "maintenance requires an absolute dedicated root"},
      {tmp / "link", "maintenance root must be a private real directory"},
      {tmp / "group", "maintenance root must be a private real directory"},
      {tmp / "file", "maintenance root must be a private real directory"},
      {tmp / "missing", "lstat " + (tmp / "missing") + ": No such file or directory"},
      {tmp / "grouplock", "unsafe maintenance lock"},
      {tmp / "dirlock", "unsafe maintenance lock"},
      {tmp / "linklock", "unsafe maintenance lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    base::Result<Owner> owner = Own(c.root);
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().text(), c.want);
  }
}

TEST(OwnTest, CreatesAPrivateLockAndHoldsItUntilClose) {
  testing::TempRoot root;
  base::Result<Owner> owner = Own(root.path());
  ASSERT_TRUE(owner) << owner.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat((root / ".maintenance.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The handle is the root's: names resolve inside it.
  ASSERT_TRUE(base::testing::WriteText(root / "x", "abc"));
  // The file holds the three bytes "abc", so a count of 3 shows that the name was looked up in the
  // owned root.
  base::Result<SweepResult> removed = RemoveRegular(owner->dir(), "x");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Bytes, 3);

  // A second owner in this process has a lock file of its own and fails.
  base::Result<Owner> second = Own(root.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "storage already owned or lock unavailable: Resource temporarily unavailable");
  // The error wraps that of flock, so its errno can still be read and a held lock told apart from
  // other failures.
  EXPECT_EQ(base::ErrnoOf(second.error()), EWOULDBLOCK);

  EXPECT_TRUE(owner->Close().ok());
  // Close leaves the lock file in place, so this call takes the path on which the file already
  // exists and is checked before it is opened.
  base::Result<Owner> again = Own(root.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Close().ok());
}

// Another process holding the lock (flock(1)) keeps every owner out at once.
TEST(OwnTest, SecondOwnerInAnotherProcessFailsAtOnce) {
  testing::TempRoot root;
  {
    // Owning the root once creates the private lock file that flock(1) is to lock; closing right
    // away frees it for that process.
    base::Result<Owner> first = Own(root.path());
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->Close().ok());
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(30));
  base::Command holder;
  holder.path = "/usr/bin/flock";
  // --close: only flock(1) itself holds the lock, not the command it runs.
  holder.args = {"--exclusive", "--close", "--", root / ".maintenance.lock", "/bin/sleep", "30"};
  holder.own_process_group = true;
  base::Result<base::Process> process = holder.start(ctx);
  ASSERT_TRUE(process) << process.error().text();

  std::optional<base::Error> refused;
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    // Until flock(1) has the lock, these attempts may succeed. Such an owner is closed at once and
    // the loop pauses, because flock(1) waits for the lock and could not get it while the test
    // holds it.
    base::Result<Owner> owner = Own(root.path());
    if (!owner) {
      refused = owner.error();
      break;
    }
    ASSERT_TRUE(owner->Close().ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The holder is cancelled and waited for before the result is asserted, so a failed assertion
  // doesn't leave it running.
  cancel();
  (void)process->wait();
  ASSERT_TRUE(refused) << "flock(1) did not take the lock within 10s";
  EXPECT_EQ(refused->text(),
            "storage already owned or lock unavailable: Resource temporarily unavailable");

  // flock(1)'s child holds the locked file until it closes it before exec;
  // killed earlier, it frees the lock at its own exit, which can come after
  // flock(1)'s.
  base::Result<Owner> after = Own(root.path());
  // The retries allow for the lock being freed a little after the wait returns; the time limit
  // makes a lock that stays held fail the test.
  const auto free_by = std::chrono::steady_clock::now() + seconds(10);
  while (!after && std::chrono::steady_clock::now() < free_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = Own(root.path());
  }
  ASSERT_TRUE(after) << after.error().text();
}

}  // namespace
}  // namespace torvex::publicshares::storage
