/*
 * Checks the lock functions against real contention, from a flock(1) process and a forked child,
 * and probes from another process whether the lock is free. Other cases vary what stands at the
 * lock path: nothing, an existing file, a link, a FIFO or a missing directory. The fixture gives
 * each test its own temporary directory, and a flag set inside the operation shows whether it ran.
 */
#include "pkg/repoworker/lock_unix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "pkg/repoworker/lock_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::LockHolder;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("lock-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // Only the name is set; no file exists yet, so each test decides what the functions find
    // there.
    lock_ = dir_ + "/.worker.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Whether another process can take the lock right now (flock -n).
  bool FreeForOtherProcess() const {
    base::Command cmd;
    cmd.path = "/usr/bin/flock";
    cmd.args = {"-n", "-x", lock_, "/bin/true"};
    cmd.env = {"PATH=/usr/bin:/bin"};
    // flock -n exits non-zero when the lock is taken. A command that cannot start also reads as
    // not free, so a true result says more than a false one.
    base::Result<base::CommandResult> r = cmd.run(base::Background());
    return r && r->state.exit_code == 0;
  }

  std::string dir_;
  std::string lock_;
};

TEST_F(FileLockTest, CreatesMissingLockFilePrivate) {
  // With no creation mask the file shows exactly the mode that was asked for; a mask of 077 would
  // turn 0666 into 0600 and hide the difference.
  mode_t old = ::umask(0);
  base::Error err = WithFileLock(lock_, [] { return base::Error(); });
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  struct stat st {};
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(FileLockTest, ExistingLockFileIsUsedAsItIs) {
  {
    base::Result<base::Fd> fd = base::OpenFile(lock_, O_CREAT | O_WRONLY, 0644);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), "keep"));
  }
  ::chmod(lock_.c_str(), 0644);
  ASSERT_FALSE(TryWithFileLock(lock_, [] { return base::Error(); }));
  struct stat st {};
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  // The mode is not tightened to 0600, and the size is still the 4 bytes of "keep", so the file
  // was not truncated.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 4);
}

TEST_F(FileLockTest, OperationExcludesOtherProcesses) {
  // Starts true so that an operation that never runs fails the check below.
  bool free_inside = true;
  base::Error err = WithFileLockContext(base::Background(), lock_, [&] {
    free_inside = FreeForOtherProcess();
    return base::Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(free_inside);
  EXPECT_TRUE(FreeForOtherProcess());
}

TEST_F(FileLockTest, ContextEndingWhileAnotherProcessHoldsTheLock) {
  base::Result<LockHolder> holder = LockHolder::Start(lock_);
  ASSERT_TRUE(holder) << holder.error().text();
  // The holder sleeps for an hour, so it is the 150 ms deadline that ends the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(150));
  bool ran = false;
  base::Error err = WithFileLockContext(ctx, lock_, [&] {
    ran = true;
    return base::Error();
  });
  cancel();
  EXPECT_TRUE(err.is(base::ErrDeadlineExceeded)) << err.text();
  EXPECT_FALSE(ran);
}

TEST_F(FileLockTest, WaitsUntilTheHolderGoesAway) {
  base::Result<LockHolder> holder = LockHolder::Start(lock_);
  ASSERT_TRUE(holder) << holder.error().text();
  std::atomic<bool> ran{false};
  // Not atomic, unlike ran: it is read only after join, while ran is also read with the waiter
  // still running.
  base::Error err;
  std::thread waiter([&] {
    err = WithFileLock(lock_, [&] {
      ran = true;
      return base::Error();
    });
  });
  // Time for about five polls of 20 ms. The check after it is an EXPECT because an ASSERT would
  // leave the test with a joinable thread, whose destructor terminates the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ran) << "ran while another process held the lock";
  holder->release();
  waiter.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(ran);
}

TEST_F(FileLockTest, ContextEndedBeforeTheCall) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  bool ran = false;
  base::Error err = WithFileLockContext(ctx, lock_, [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_TRUE(err.is(base::ErrCanceled)) << err.text();
  EXPECT_FALSE(ran);
  // The lock file is opened before ctx is first checked, so it exists though nothing ran.
  EXPECT_TRUE(std::filesystem::exists(lock_));
}

TEST_F(FileLockTest, TryAgainstALockHeldByAForkedChild) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child takes the lock, says so with one byte and sleeps until killed. On failure it leaves
  // through _exit, which skips the exit handlers inherited from the test process.
  if (child == 0) {
    int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // With the parent's write end closed, a child that failed before writing gives end of file: read
  // returns 0 rather than blocking.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  bool ran = false;
  base::Error err = TryWithFileLock(lock_, [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_TRUE(err == ErrFileLockBusy) << err.text();
  EXPECT_EQ(err.text(), "repository worker lock is busy; retry next scheduled pass");
  EXPECT_FALSE(ran);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The reaped child's descriptor is closed, and the lock went with it.
  err = TryWithFileLock(lock_, [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(ran);
}

TEST_F(FileLockTest, FailingOperationReturnsItsErrorAndReleases) {
  const base::Error failure = base::Error::New("operation failed");
  base::Error err = WithFileLock(lock_, [&] { return failure; });
  EXPECT_TRUE(err == failure);
  // This opens the file anew, and flock conflicts between separate opens even in one process, so a
  // lock left over from the first call would give ErrFileLockBusy here.
  err = TryWithFileLock(lock_, [&] { return failure; });
  EXPECT_TRUE(err == failure);
  EXPECT_TRUE(FreeForOtherProcess());
}

// Root takes these locks in directories the state account writes: what is
// planted in place of the lock file is refused before anything runs, and a
// link's target keeps its bytes and its time stamps.
TEST_F(FileLockTest, PlantedLinkOrFifoIsRefusedAndNothingRuns) {
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(base::testing::WriteText(target, "precious", 0644));
  // An old, fixed time makes a later write to the target show in its mtime.
  const struct timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), past, 0), 0);

  using Lock = std::function<base::Error(const std::string&, const std::function<base::Error()>&)>;
  const struct {
    const char* name;
    Lock lock;
  } locks[] = {
      {"WithFileLockContext",
       [](const std::string& p, const std::function<base::Error()>& op) {
         return WithFileLockContext(base::Background(), p, op);
       }},
      {"TryWithFileLock", TryWithFileLock},
  };
  const struct {
    const char* name;
    std::function<bool()> plant;
    std::string refusal;
  } planted[] = {
      {"link", [&] { return ::symlink(target.c_str(), lock_.c_str()) == 0; },
       lock_ + ": lock file is a symbolic link"},
      {"fifo", [&] { return ::mkfifo(lock_.c_str(), 0600) == 0; },
       lock_ + ": lock file is not a regular file"},
  };
  for (const auto& p : planted) {
    for (const auto& l : locks) {
      // Removes the link itself, not its target; without this the second of the four combinations
      // could not be planted.
      std::filesystem::remove(lock_);
      ASSERT_TRUE(p.plant()) << p.name;
      std::atomic<bool> ran{false};
      // Opening a FIFO can block until its other end is opened, so the call runs on its own thread
      // and gets five seconds. A future from std::async waits in its destructor, hence a blocked
      // open must be freed before the loop goes on.
      std::future<base::Error> done = std::async(std::launch::async, [&] {
        return l.lock(lock_, [&] {
          ran = true;
          return base::Error();
        });
      });
      if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << l.name << " blocked opening a planted " << p.name;
        // Opening the other end of a FIFO frees the waiting open.
        base::Result<base::Fd> other = base::OpenFile(lock_, O_RDWR | O_NONBLOCK);
        (void)done.get();
        continue;
      }
      base::Error err = done.get();
      EXPECT_EQ(err.text(), p.refusal) << l.name << " with a " << p.name;
      EXPECT_FALSE(ran) << l.name << " ran with a " << p.name;
    }
  }
  EXPECT_EQ(base::testing::ReadText(target), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileLockTest, MissingDirectoryIsAnOpenErrorAndIsNotCreated) {
  const std::string path = dir_ + "/missing/.lock";
  bool ran = false;
  auto op = [&] {
    ran = true;
    return base::Error();
  };
  // The open fails before any waiting, so even the form without a bound returns at once.
  base::Error err = WithFileLock(path, op);
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  err = TryWithFileLock(path, op);
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace torvex::repoworker
