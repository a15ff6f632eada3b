/*
 * Puts a regular file, nothing, a symbolic link, a FIFO and a directory where the lock file
 * belongs, and checks what the two openers make of each. The fixture gives each test its own
 * temporary directory and a lock path in it that starts out missing, so the tests do not depend on
 * their order. Where both openers must agree, a test loops over kOpeners and names the opener in
 * its failure messages. They part only over a missing file, so that test calls each directly.
 */
#include "base/lock_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "base/files_testing.hpp"

namespace torvex::base {
namespace {

using testing::ReadText;
using testing::WriteText;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> d = MakeTempDir("lock-file-test-");
    ASSERT_TRUE(d) << d.error().text();
    dir_ = *d;
    lock_ = dir_ + "/.store.lock";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::string lock_;
};

struct Opener {
  const char* name;
  std::function<Result<Fd>(const std::string&)> open;
};

// The lambdas drop the mode argument: both openers get one signature, and OpenLockFile runs with
// its default of 0600.
const Opener kOpeners[] = {
    {"OpenLockFile", [](const std::string& p) { return OpenLockFile(p); }},
    {"OpenExistingLockFile", [](const std::string& p) { return OpenExistingLockFile(p); }},
};

TEST_F(LockFileTest, ExistingRegularFileIsOpenedAsItIs) {
  ASSERT_TRUE(WriteText(lock_, "keep", 0644));
  for (const Opener& o : kOpeners) {
    Result<Fd> fd = o.open(lock_);
    ASSERT_TRUE(fd) << o.name << ": " << fd.error().text();
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << o.name;
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDWR) << o.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  // The default 0600 counts only on creation; a file already there keeps its 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadText(lock_), "keep");
}

TEST_F(LockFileTest, MissingFileIsCreatedOnlyWhenAsked) {
  Result<Fd> none = OpenExistingLockFile(lock_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNotExist)) << none.error().text();
  EXPECT_FALSE(std::filesystem::exists(lock_));

  // With the mask cleared, 0640 reaches the file whole; a mask of 077 would cut it to 0600. The
  // mask is process-wide, so it is put back before an assertion can leave the test.
  mode_t old = ::umask(0);
  Result<Fd> made = OpenLockFile(lock_, 0640);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(lock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

// A link planted in place of the lock file, to a file another account would
// like root to create or truncate: refused, the target left as it was.
TEST_F(LockFileTest, SymbolicLinkIsRefusedAndItsTargetUntouched) {
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(WriteText(target, "precious", 0644));
  // Times far in the past make a write to the target show as a newer mtime.
  const struct timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), past, 0), 0);
  const std::string dangling = dir_ + "/would-be-created";

  const struct {
    const char* name;
    std::string points_to;
  } links[] = {{"to an existing file", target}, {"dangling", dangling}};
  for (const auto& l : links) {
    for (const Opener& o : kOpeners) {
      // symlink fails on a name that exists, so the last round's link goes first; remove takes the
      // link, not its target.
      std::filesystem::remove(lock_);
      ASSERT_EQ(::symlink(l.points_to.c_str(), lock_.c_str()), 0);
      Result<Fd> fd = o.open(lock_);
      ASSERT_FALSE(fd) << o.name << " opened a link " << l.name;
      EXPECT_EQ(fd.error().text(), lock_ + ": lock file is a symbolic link") << o.name;
      EXPECT_EQ(ErrnoOf(fd.error()), ELOOP) << o.name;
    }
  }
  EXPECT_EQ(ReadText(target), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(dangling));
}

TEST_F(LockFileTest, FifoNeitherBlocksNorIsAccepted) {
  ASSERT_EQ(::mkfifo(lock_.c_str(), 0600), 0);
  for (const Opener& o : kOpeners) {
    std::future<Result<Fd>> opened = std::async(std::launch::async, o.open, lock_);
    // A future from std::async waits for its thread when destroyed, so a stuck open has to be
    // freed before the loop goes on.
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << o.name << " blocked opening a FIFO";
      // Opening the other end frees the waiting open.
      Result<Fd> other = OpenFile(lock_, O_RDWR | O_NONBLOCK);
      (void)opened.get();
      continue;
    }
    Result<Fd> fd = opened.get();
    ASSERT_FALSE(fd) << o.name << " accepted a FIFO";
    EXPECT_EQ(fd.error().text(), lock_ + ": lock file is not a regular file") << o.name;
  }
}

TEST_F(LockFileTest, DirectoryIsRefusedWithItsPath) {
  ASSERT_TRUE(std::filesystem::create_directory(lock_));
  for (const Opener& o : kOpeners) {
    Result<Fd> fd = o.open(lock_);
    ASSERT_FALSE(fd) << o.name;
    // A directory cannot be opened for writing, so the open itself fails and the file type check
    // is not reached.
    EXPECT_EQ(fd.error().text(), "open " + lock_ + ": Is a directory") << o.name;
  }
}

}  // namespace
}  // namespace torvex::base
