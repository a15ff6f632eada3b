/*
 * Checks the operations that act on all realms at once, against session directories built by hand.
 * The fixture makes a lease with a FIFO, keeps that FIFO open as a running session would, and
 * reads back what the manager wrote into it. A counting step shows whether the barrier ran its
 * publication. Short context limits turn waits that would otherwise last into quick, exact errors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/repoworker/lock_testing.hpp"

namespace torvex::activation {
namespace {

using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::WriteFile;

class CapacitySessionsTest : public ::testing::Test {
 protected:
  Server server;
  Manager manager = server.NewManager();
  int runs = 0;
  // Counts its calls and succeeds, so a test can tell a barrier that ran the publication from one
  // that gave up first.
  std::function<base::Error()> step = [this] {
    ++runs;
    return base::Error();
  };

  // A lease of `realm` whose pipe this test holds open, as a live session does.
  base::Fd Lease(char id, int realm) {
    const std::string sessions = server.root() + "/sessions";
    const std::string dir = sessions + "/session-" + std::string(32, id);
    // The directories are created under the process umask, so their modes are then set explicitly
    // to owner only.
    std::filesystem::create_directories(dir);
    ::chmod(sessions.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    WriteFile(dir + "/session.json",
              R"({"schema": "torvex.session-lease/v1", "session_id": ")" + std::string(32, id) +
                  R"(", "operation_id": ")" + Id(1, 'o') + R"(", "client_id": ")" + Id(realm) +
                  R"(", "realm_id": ")" + Id(realm, 'r') +
                  R"(", "started_at": "2030-01-02T03:04:05Z"})");
    EXPECT_EQ(::mkfifo((dir + "/revoke.fifo").c_str(), 0600), 0);
    // Opening for both reading and writing does not wait for a peer on Linux, and it keeps a
    // reader on the FIFO for a writer to find. Without O_NONBLOCK, reading an unsignalled lease
    // would hang the test.
    base::Result<base::Fd> fd = base::OpenFile(dir + "/revoke.fifo", O_RDWR | O_NONBLOCK);
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : base::Fd();
  }

  static std::string Pending(const base::Fd& fd) {
    // The buffer holds more than one byte on purpose: a session signalled twice would read back as
    // "RR" and fail the comparison with "R".
    char buf[8];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An empty FIFO makes the read return -1, which becomes the empty string, meaning no signal
    // has arrived.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
};

TEST_F(CapacitySessionsTest, SignalReachesEveryRealmWithoutWaiting) {
  base::Fd first = Lease('a', 1);
  base::Fd second = Lease('b', 2);
  ASSERT_FALSE(manager.SignalAllSessions(base::Background()));
  EXPECT_EQ(Pending(first), "R");
  EXPECT_EQ(Pending(second), "R");
  // Both leases are still there: nobody waited for them.
  EXPECT_TRUE(std::filesystem::exists(server.root() + "/sessions/session-" + std::string(32, 'a')));
}

TEST_F(CapacitySessionsTest, BarrierRunsOnceNoSessionIsLeft) {
  EXPECT_EQ(manager.WithAllSessionsStopped(base::Background(), nullptr).text(),
            "session barrier requires publication");
  // An error converts to true when it is set, so ASSERT_FALSE here means success.
  ASSERT_FALSE(manager.WithAllSessionsStopped(base::Background(), step));  // no session root
  EXPECT_EQ(runs, 1);

  base::Fd deaf = Lease('c', 3);
  // Nothing removes this lease, so the wait can end only by a time limit; 200 ms keeps the test
  // short.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  EXPECT_EQ(manager.WithAllSessionsStopped(ctx, step).text(),
            "policy unchanged: session shutdown not acknowledged: context deadline exceeded");
  cancel();
  // The count is still 1 from the call above: the timed-out barrier did not publish, although the
  // session had already been signalled.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Pending(deaf), "R");
}

TEST_F(CapacitySessionsTest, AlertAccessWaitsForTheStoreLockOnlyWhileTheContextRuns) {
  ASSERT_FALSE(manager.RefreshAlertAccess(base::Background()));
  EXPECT_EQ(ReadFile(server.config.AuthzFile).rfind("[/]\n", 0), 0u);

  // A holder that never lets go: the caller's limit ends the wait, and the
  // files are not touched.
  std::filesystem::remove(server.config.AuthzFile);
  // The authz file was removed just before, so finding it afterwards would prove that a rendering
  // ran without the lock.
  base::Result<repoworker::testing::LockHolder> holder =
      repoworker::testing::LockHolder::Start(manager.lockPath());
  ASSERT_TRUE(holder) << holder.error().text();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  EXPECT_EQ(manager.RefreshAlertAccess(ctx).text(), "context deadline exceeded");
  cancel();
  EXPECT_FALSE(std::filesystem::exists(server.config.AuthzFile));
}

}  // namespace
}  // namespace torvex::activation
