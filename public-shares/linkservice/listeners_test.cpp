/*
 * Exercises the listeners with real sockets: TCP on the loopback address, Unix sockets in a
 * temporary directory made for each test. The tests open a listener from a hand-filled Runtime,
 * look at the socket or connect to it, and then run its cleanup to see what remains. Serving the
 * bans needs a second thread, which the cleanup ends.
 */
#include "public-shares/linkservice/listeners.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/child_testing.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/json.hpp"

namespace torvex::publicshares::linkservice {
namespace {

using base::testing::WriteText;

// lstat makes a dangling symbolic link count as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns an invalid Fd when the connection fails, so callers check valid(). Copying one byte less
// than the array holds keeps the final zero of the zeroed addr.
base::Fd connectUnix(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::Fd();
  return fd;
}

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("links-listen-", "/tmp");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { std::system(("rm -rf -- " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(ListenersTest, TCPListenerAcceptsUntilClosed) {
  Runtime rt;
  // Port 0 makes the kernel pick a free port, so the test can't collide with another service;
  // getsockname below finds out which one it was.
  rt.Config.fastcgi = {"tcp", "127.0.0.1:0", ""};
  base::Result<Listening> l = ListenFastCGI(rt);
  ASSERT_TRUE(l) << l.error().text();
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(::getsockname(l->listener->fd(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
  base::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // No thread accepts here: the kernel completes the connection into the listen backlog by itself.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&bound), size), 0);
  l->cleanup();
  base::Fd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_NE(::connect(late.get(), reinterpret_cast<sockaddr*>(&bound), size), 0);
  // The descriptor number stays taken, and accepting on it fails.
  EXPECT_LT(::accept(l->listener->fd(), nullptr, nullptr), 0);
}

TEST_F(ListenersTest, UnixSocketCleanupRemovesOnlyItsOwnSocket) {
  Runtime rt;
  const std::string path = dir_ + "/a/b/links.sock";
  // Neither directory exists yet, so the call has to create both. Giving files to another group
  // needs root or membership in that group.
  rt.Config.fastcgi = {"unix", path, "nogroup"};
  base::Result<Listening> l = ListenFastCGI(rt);
  ASSERT_TRUE(l) << l.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660);
  // The test relies on nogroup having gid 65534 on the machine it runs on.
  EXPECT_EQ(st.st_gid, 65534u);
  for (const std::string& d : {dir_ + "/a", dir_ + "/a/b"}) {
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750) << d;
    EXPECT_EQ(st.st_gid, 65534u) << d;
  }
  // Replaced behind the service's back: the cleanup leaves the new file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(WriteText(path, "someone else's"));
  l->cleanup();
  EXPECT_TRUE(exists(path));
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // The same path again, now left alone: the identity still matches, so this cleanup does remove
  // the file.
  l = ListenFastCGI(rt);
  ASSERT_TRUE(l) << l.error().text();
  l->cleanup();
  EXPECT_FALSE(exists(path));
}

TEST_F(ListenersTest, UnixPathChecks) {
  Runtime rt;
  const std::string path = dir_ + "/links.sock";
  rt.Config.fastcgi = {"unix", path, ""};
  ASSERT_TRUE(WriteText(path, ""));
  base::Result<Listening> l = ListenFastCGI(rt);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "fastcgi address exists and is not a socket");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A dangling link tells lstat from stat: stat would report ENOENT and the path would pass for
  // free, while lstat sees the link and the start is refused.
  ASSERT_EQ(::symlink("/nonexistent", path.c_str()), 0);
  l = ListenFastCGI(rt);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "fastcgi address exists and is not a socket");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The group lookup fails before the socket is made, so the path must still be empty afterwards.
  rt.Config.fastcgi.socket_group = "no-such-group-here";
  EXPECT_FALSE(ListenFastCGI(rt));
  EXPECT_FALSE(exists(path));
}

TEST_F(ListenersTest, BanSocketServesTheCurrentBans) {
  // The guard reads this fixed time through a reference, which makes the end of the ban
  // predictable: the reply below expects 1800000000 + 600 = 1800000600. The variable is declared
  // before the runtime and so outlives the guard.
  base::Time now = base::Time::FromUnix(1'800'000'000);
  auto guard = abuse::Guard::New({}, [&now] { return now; });
  ASSERT_TRUE(guard);
  Runtime rt;
  rt.Abuse = std::move(*guard);
  const std::string ban_dir = dir_ + "/ban";
  ASSERT_EQ(::mkdir(ban_dir.c_str(), 0700), 0);
  rt.Config.abuse.signal_socket = ban_dir + "/ban.sock";
  for (int i = 0; i < abuse::kFailuresToBlock; ++i) {
    std::optional<abuse::Finish> f = rt.Abuse->Begin("203.0.113.9");
    ASSERT_TRUE(f);
    (*f)(true);
  }
  base::Result<Listening> l = ListenAbuse(rt);
  ASSERT_TRUE(l) << l.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(rt.Config.abuse.signal_socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // ServeAbuse blocks in accept, so it gets its own thread. Its background context does not end,
  // which leaves closing the listener as the way to stop it.
  std::thread task([&] { ServeAbuse(rt, base::Background(), l->listener); });
  base::Fd c = connectUnix(rt.Config.abuse.signal_socket);
  ASSERT_TRUE(c.valid());
  base::Result<std::string> got = base::testing::ReadWithin(c.get(), '\0', "bans", std::chrono::seconds(10));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "[{\"ip\":\"203.0.113.9\",\"until\":1800000600}]\n");
  // The cleanup must come before the join, since it closes the listener the thread is waiting on.
  l->cleanup();
  task.join();
  EXPECT_FALSE(exists(rt.Config.abuse.signal_socket));

  // Unconfigured: nothing to listen on, nothing to clean.
  rt.Config.abuse.signal_socket.clear();
  l = ListenAbuse(rt);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->listener);
  l->cleanup();
}

}  // namespace
}  // namespace torvex::publicshares::linkservice
