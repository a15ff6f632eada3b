/*
 * Exercises the socket functions on real files in a fresh temporary directory per test. Several
 * cases change file owners or expect uid 0 to own the directory, so they need to run as root.
 */
#include "public-shares/backchannel/socket.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"

namespace torvex::publicshares::backchannel {
namespace {

namespace fs = std::filesystem;

// A socket file bound at `path` and closed again: what a crash leaves.
void StaleSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // listen is never called, so a later connect is refused, which is the state that permits
  // replacement. The mode is then set explicitly because bind applies the umask.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path.c_str(), 0600);
  ::close(fd);
}

// The directory is made 0700 because ListenUnix without a group rejects group or other permissions
// on it.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("backchannel-socket-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    ::chmod(dir_.c_str(), 0700);
    path_ = dir_ + "/b.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

TEST_F(SocketTest, CreatesPrivateSocketAndCleanupRemovesIt) {
  base::Result<Listening> l = ListenUnix(path_, "");
  ASSERT_TRUE(l) << l.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second listener on the same path.
  base::Result<Listening> again = ListenUnix(path_, "");
  // The probe connects through the backlog of the first listener, so this works although nothing
  // calls accept.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "backchannel socket is already listening");
  l->cleanup();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(SocketTest, StaleSocketIsReplacedWithTheGroupAndMode) {
  StaleSocket(path_);
  // ListenUnix takes a name, so the name of gid 0 is looked up. The directory gets the same group,
  // without which its 0750 mode would be refused.
  struct group* g = ::getgrgid(0);
  ASSERT_NE(g, nullptr);
  ::chmod(dir_.c_str(), 0750);
  ::chown(dir_.c_str(), 0, 0);
  base::Result<Listening> l = ListenUnix(path_, g->gr_name);
  ASSERT_TRUE(l) << l.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, 0u);
  l->cleanup();
}

TEST_F(SocketTest, RefusesWhatIsNotOurSocket) {
  std::ofstream(path_) << "x";
  base::Result<Listening> l = ListenUnix(path_, "");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(),
            "backchannel endpoint must be a Unix socket without access for others");
  // The refusal must leave the foreign file untouched.
  EXPECT_TRUE(fs::is_regular_file(path_));
  fs::remove(path_);
  StaleSocket(path_);
  ::chmod(path_.c_str(), 0666);
  EXPECT_FALSE(ListenUnix(path_, ""));
  ::chmod(path_.c_str(), 0600);
  ::lchown(path_.c_str(), 65534, 65534);
  l = ListenUnix(path_, "");
  ASSERT_FALSE(l);
  // The root-owned 0700 directory is acceptable for owner 65534 too, so the call gets as far as
  // comparing the socket's uid with the process's.
  EXPECT_EQ(l.error().text(), "backchannel socket belongs to another account");
}

TEST_F(SocketTest, ReplacedSocketIsLeftAtCleanup) {
  base::Result<Listening> l = ListenUnix(path_, "");
  ASSERT_TRUE(l) << l.error().text();
  (void)l->listener->Close();
  fs::remove(path_);
  // The new file may receive the freed inode number; its modification time then tells it from the
  // first one.
  StaleSocket(path_);
  struct stat before {};
  ::lstat(path_.c_str(), &before);
  l->cleanup();
  struct stat after {};
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(SocketTest, DirectoryTrust) {
  EXPECT_EQ(socketDirectory("rel.sock", 0, std::nullopt).text(),
            "backchannel socket path must be absolute");
  EXPECT_EQ(socketDirectory(dir_ + "/none/b.sock", 0, std::nullopt)
                .text()
                .rfind("backchannel directory must already exist: ", 0),
            0u);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the directory was
  // accepted.
  EXPECT_FALSE(socketDirectory(path_, 0, std::nullopt));
  ::chmod(dir_.c_str(), 0750);
  EXPECT_EQ(socketDirectory(path_, 0, std::nullopt).text(),
            "backchannel directory must be private or restricted to the socket group: " + dir_);
  EXPECT_FALSE(socketDirectory(path_, 0, 0));
  ::chmod(dir_.c_str(), 0770);
  // The write check comes before the group check, so a matching group does not help.
  EXPECT_EQ(socketDirectory(path_, 0, 0).text(),
            "backchannel directory is writable by other accounts: " + dir_);
  ::chmod(dir_.c_str(), 0700);
  ::chown(dir_.c_str(), 65534, 0);
  EXPECT_EQ(socketDirectory(path_, 0, std::nullopt).text(),
            "untrusted backchannel directory owner: " + dir_);
  // The same directory passes once its owner is the expected uid.
  EXPECT_FALSE(socketDirectory(path_, 65534, std::nullopt));
}

}  // namespace
}  // namespace torvex::publicshares::backchannel
