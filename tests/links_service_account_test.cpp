// torvex-links run as its own account, _torvex-links: the ownership rules
// that root would pass through bite here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/child_testing.hpp"
#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/links_service_fcgi_client.hpp"

namespace torvex::tests {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;
using std::chrono::seconds;

// Stages torvex-links in a fresh directory, hands the account the files it must own and runs the
// program as that account through setpriv. SetUp lays out the directories, key and configuration;
// start() launches the program and finish() waits for its exit code and clears process_, so a test
// may alternate the two. Each start empties the stderr file, so it has to be read before the next
// one. The refusal test takes one item away from the account at a time and expects the program to
// stop with that item's message.
class LinksAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<e2e::StateAccount> account = e2e::EnsureLinksAccount();
    ASSERT_TRUE(account) << account.error().text();
    account_ = *account;
    base::Result<std::string> dir = base::testing::MakeReachableTempDir("links-account-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    base::Result<std::string> program = base::testing::StageProgram(TORVEX_LINKS_PATH, dir_);
    ASSERT_TRUE(program) << program.error().text();
    program_ = *program;
    // The service's own directory, where it keeps its sockets and cache.
    ASSERT_EQ(::mkdir(state().c_str(), 0700), 0);
    ASSERT_EQ(::chown(state().c_str(), account_.uid, account_.gid), 0);
    ASSERT_EQ(::mkdir(banDir().c_str(), 0700), 0);
    ASSERT_EQ(::chown(banDir().c_str(), account_.uid, account_.gid), 0);
    // Only the directory exists: the configured authority socket inside it is never created by
    // this fixture, and the program must start without it.
    ASSERT_EQ(::mkdir((dir_ + "/auth").c_str(), 0750), 0);
    ASSERT_TRUE(WriteText(key(), base::Base64Encode(std::string(32, 'v'))));
    ASSERT_EQ(::chown(key().c_str(), account_.uid, account_.gid), 0);
    // Doubled braces are literal ones for fmt, and the adjacent strings join into one JSON object.
    // The cache limit is 1048576 bytes, 1 MiB.
    const std::string config = fmt::format(
        R"({{"schema":"torvex.public-links/v1",)"
        R"("fastcgi":{{"network":"unix","address":"{}"}},)"
        R"("backchannel":{{"network":"unix","address":"{}/auth/authority.sock"}},)"
        R"("visit_key_file":"{}","abuse":{{"signal_socket":"{}"}},)"
        R"("cache":{{"enabled":true,"root":"{}/cache","max_size":1048576}}}})",
        fcgiSocket(), dir_, key(), banSocket(), state());
    // Readable by everyone, because the file stays with the user who runs the test while the
    // program reads it as its own account.
    ASSERT_TRUE(WriteText(configPath(), config, 0644));
  }
  void TearDown() override {
    // Set only when a test ended between start() and finish(). The process is killed and waited
    // for before its directory is removed.
    if (process_) {
      (void)process_->signal(SIGKILL);
      (void)base::testing::WaitWithin(*process_, "torvex-links", seconds(10));
    }
    base::Command rm;
    rm.path = "/bin/rm";
    rm.args = {"-rf", "--", dir_};
    (void)rm.run(base::Background());
  }

  std::string state() const { return dir_ + "/state"; }
  std::string banDir() const { return dir_ + "/ban"; }
  std::string banSocket() const { return banDir() + "/ban.sock"; }
  // SetUp does not make the fcgi directory; the program creates it under the state directory it
  // owns.
  std::string fcgiSocket() const { return state() + "/fcgi/links.sock"; }
  std::string key() const { return dir_ + "/visit.key"; }
  std::string configPath() const { return dir_ + "/links.json"; }
  std::string errPath() const { return dir_ + "/stderr"; }

  void start() {
    // Opened by the test, so the account needs no right to write here. Truncating means that a
    // second start shows only its own messages.
    base::Result<base::Fd> err = base::OpenFile(errPath(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(err);
    base::Command cmd;
    cmd.path = "/usr/bin/setpriv";
    // --init-groups replaces root's supplementary groups with the account's; otherwise group
    // rights left from root could hide a refusal. setpriv then becomes the program, so signals and
    // the exit code are the program's own.
    cmd.args = {"--reuid=_torvex-links", fmt::format("--regid={}", account_.gid), "--init-groups",
                "--", program_, "-config", configPath()};
    cmd.stderr_to = base::Output::ToFd(err->get());
    base::Result<base::Process> started = cmd.start(base::Background());
    ASSERT_TRUE(started) << started.error().text();
    process_.emplace(std::move(*started));
  }
  // Needs a start() before it. A wait that fails or exceeds 20 seconds is recorded and gives -1,
  // which matches no expected code.
  int finish() {
    base::Result<base::ProcessState> s = base::testing::WaitWithin(*process_, "torvex-links", seconds(20));
    process_.reset();
    EXPECT_TRUE(s) << s.error().text();
    return s ? s->exit_code : -1;
  }

  e2e::StateAccount account_;
  std::string dir_;
  std::string program_;
  std::optional<base::Process> process_;
};

TEST_F(LinksAccountTest, ServesWithItsOwnFilesAndStopsClean) {
  start();
  // Waits for both sockets, as one may appear before the other.
  ASSERT_TRUE(WaitUntil([&] { return Exists(fcgiSocket()) && Exists(banSocket()); }))
      << ReadText(errPath());
  for (const std::string& path : {fcgiSocket(), banSocket(), state() + "/cache"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, account_.uid) << path;
  }
  base::Result<FCGIClient> c = FCGIClient::Dial(fcgiSocket());
  ASSERT_TRUE(c);
  base::Result<FCGIAnswer> a = c->Get("/");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->ended);
  // signal returns an error that is false on success. After SIGTERM the program must exit with 0
  // and take both sockets away.
  ASSERT_FALSE(process_->signal(SIGTERM));
  EXPECT_EQ(finish(), 0) << ReadText(errPath());
  EXPECT_FALSE(Exists(fcgiSocket()));
  EXPECT_FALSE(Exists(banSocket()));
}

TEST_F(LinksAccountTest, FilesOfAnotherOwnerAreRefused) {
  // Only the owner changes, not the mode, yet the refusal is worded as the rule about a regular
  // file with mode 0600.
  ASSERT_EQ(::chown(key().c_str(), 0, 0), 0);
  start();
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(ReadText(errPath()), "torvex-links: config: visit key: key file must be regular mode 0600\n");
  // Given back so that the second start gets past the key and stops at the directory.
  ASSERT_EQ(::chown(key().c_str(), account_.uid, account_.gid), 0);

  ASSERT_EQ(::chown(banDir().c_str(), 0, 0), 0);
  start();
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(ReadText(errPath()), "torvex-links: abuse signal socket requires a private 0700 directory\n");
  // The program gave up without leaving a FastCGI socket that nginx could try.
  EXPECT_FALSE(Exists(fcgiSocket()));
}

}  // namespace
}  // namespace torvex::tests
