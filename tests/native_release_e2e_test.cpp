// The release fetcher through a native helper: our stand-in helper runs the
// real svn against a release repository served by svnserve on loopback, and
// through a real sshd whose forced command is svnserve -t.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/files_testing.hpp"
#include "internal/serverinstall/svnfetch/svn.hpp"
#include "pkg/errcat/fault.hpp"
#include "tests/harness/release_repository.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
namespace svnfetch = serverinstall::svnfetch;

// The 8 byte PNG signature followed by 4096 patterned bytes; it is not a picture that can be
// decoded. As 31 is odd, i * 31 % 256 runs through all 256 values once in every 256 steps, for
// example 31 for i = 1 and 23 for i = 9. The data so holds NUL, CR and LF, and a transfer that
// handles it as text would show.
std::string Logo() {
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 4096; ++i) png += static_cast<char>(i * 31 % 256);
  return png;
}

// Makes 64 << 20 = 67108864 bytes from a xorshift generator, taking the low byte of each state.
// The fixed seed gives the same data on every call, and it must not be zero, since xorshift stays
// at zero from there.
std::string Large() {
  std::string data(64 << 20, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// Reads in binary mode, so line ends are kept. A file that cannot be opened gives an empty string
// and no error, so a missing log shows up as a failed comparison in the caller.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The repository and its svnserve are made once for all tests, as filling them with the large file
// is slow and the tests only read from them. Each test gets its own directory with a copy of the
// helper, its logs and a private TMPDIR, so that leftovers and started processes can be told apart
// by test.
class NativeRelease : public ::testing::Test {
 protected:
  // Builds the tree, the repository in it and the daemon serving it, in this order. A failed
  // ASSERT leaves the function early with svnserve_ still null, which is the sign SetUp looks for.
  static void SetUpTestSuite() {
    base::Result<std::unique_ptr<TempTree>> tree = TempTree::Make("native-release-");
    ASSERT_TRUE(tree);
    tree_ = tree->release();
    base::Result<std::unique_ptr<ReleaseRepository>> repo = ReleaseRepository::Create(tree_->path());
    ASSERT_TRUE(repo) << repo.error().text();
    repo_ = repo->release();
    // Both files go into a single commit, so the repository stands at revision 1, the number the
    // message about a missing file is checked for. The @ in the logo's name is the character svn
    // uses to split off a peg revision, so a path passed on unescaped would be misread.
    ASSERT_FALSE(repo_->Commit({{"payload/logo@2x.png", Logo()}, {"payload/large.bin", Large()}}));
    base::Result<std::unique_ptr<Daemon>> svnserve = StartSvnserve(repo_->root());
    ASSERT_TRUE(svnserve) << svnserve.error().text();
    svnserve_ = svnserve->release();
  }
  // Goes backwards through the setup: the daemon serves from the repository, and that lies in the
  // tree. After a setup that stopped early some pointers are null, which delete accepts.
  static void TearDownTestSuite() {
    delete svnserve_;
    delete repo_;
    delete tree_;
  }

  void SetUp() override {
    ASSERT_NE(svnserve_, nullptr);
    base::Result<std::unique_ptr<TempTree>> dir = TempTree::Make("native-release-case-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    helper_ = (*dir_) / "native-svn";
    fs::copy_file(TORVEX_NATIVE_STANDIN, helper_);
    tmp_ = (*dir_) / "tmp";
    fs::create_directory(tmp_);
    const char* saved = std::getenv("TMPDIR");
    // Stays empty when TMPDIR was not set, so that TearDown can tell an unset variable from one
    // set to an empty string.
    if (saved != nullptr) saved_tmpdir_ = saved;
    // The fetcher's private directories are made here, where they can be counted.
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("TORVEX_STANDIN_LOG", ((*dir_) / "log").c_str(), 1);
    ::setenv("TORVEX_STANDIN_ENVLOG", ((*dir_) / "env").c_str(), 1);
  }
  // The environment belongs to the whole process, so it must be put back for the next test.
  // TORVEX_STANDIN_MODE is cleared here as well, since one test sets it and its helper would
  // otherwise go on dying in later ones.
  void TearDown() override {
    for (const char* v : {"TORVEX_STANDIN_LOG", "TORVEX_STANDIN_ENVLOG", "TORVEX_STANDIN_MODE"}) ::unsetenv(v);
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Holds because TMPDIR points to tmp_, which starts empty; whatever the fetcher fails to remove
  // is still in there.
  [[nodiscard]] bool NoPrivateDirsLeft() const { return fs::is_empty(tmp_); }

  // Gives a new object on each call, so a test can change the URL or the SSH settings without
  // touching another's. The port is known only once the daemon runs.
  svnfetch::SVN Native() const {
    svnfetch::SVN svn;
    svn.RepoURL = "svn://127.0.0.1:" + std::to_string(svnserve_->port()) + "/release/";
    svn.NativeProgram = helper_;
    return svn;
  }

  static TempTree* tree_;
  static ReleaseRepository* repo_;
  static Daemon* svnserve_;
  std::unique_ptr<TempTree> dir_;
  std::string helper_, tmp_;
  std::optional<std::string> saved_tmpdir_;
};

TempTree* NativeRelease::tree_ = nullptr;
ReleaseRepository* NativeRelease::repo_ = nullptr;
Daemon* NativeRelease::svnserve_ = nullptr;

TEST_F(NativeRelease, SameBytesAsThePlainFetch) {
  svnfetch::SVN native = Native();
  // A copy that differs only in the cleared program path, so both fetches go to the same URL and a
  // difference can only come from the helper.
  svnfetch::SVN plain = native;
  plain.NativeProgram.clear();
  // One path starts with a slash and the other does not, while the URL ends in one; both forms
  // have to reach the file.
  for (const char* path : {"/payload/logo@2x.png", "payload/large.bin"}) {
    base::Result<std::string> got = native.Cat(base::Background(), path);
    ASSERT_TRUE(got) << got.error().text();
    base::Result<std::string> want = plain.Cat(base::Background(), path);
    ASSERT_TRUE(want) << want.error().text();
    // Compares inside EXPECT_TRUE, because EXPECT_EQ would print both values on a mismatch, 64 MiB
    // each; the sizes are given instead.
    EXPECT_TRUE(*got == *want) << path << ": " << got->size() << " bytes against " << want->size();
    EXPECT_TRUE(NoPrivateDirsLeft());
  }
  // Two lines for four fetches: each native one started the helper once, and the plain ones did
  // not use it.
  EXPECT_EQ(Read((*dir_) / "log"), "cat\ncat\n");
}

TEST_F(NativeRelease, FailuresLeaveNoPrivateDirectory) {
  base::Result<std::string> got = Native().Cat(base::Background(), "payload/missing");
  ASSERT_FALSE(got);
  const errcat::Fault* fault = got.error().as<errcat::Fault>();
  ASSERT_NE(fault, nullptr) << got.error().text();
  EXPECT_NE(got.error().text().find("File not found: revision 1, path '/payload/missing'"), std::string::npos)
      << got.error().text();
  EXPECT_TRUE(NoPrivateDirsLeft());

  // The helper killed halfway through.
  ::setenv("TORVEX_STANDIN_MODE", "die", 1);
  // The mode is read from the environment by the helper, so the same kind of object now meets a
  // process that dies. The large file is fetched so that the helper has data under way when it
  // goes.
  got = Native().Cat(base::Background(), "payload/large.bin");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("signal: killed"), std::string::npos) << got.error().text();
  EXPECT_TRUE(NoPrivateDirsLeft());
}

TEST_F(NativeRelease, SSHURLWithoutSettingsStartsNoProcess) {
  svnfetch::SVN svn = Native();
  svn.RepoURL = "svn+ssh://127.0.0.1/release";
  base::Result<std::string> got = svn.Cat(base::Background(), "payload/logo@2x.png");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "SVN SSH transport requires a valid identity and pinned known_hosts profile");
  // The helper writes its log when it runs, so the missing file shows that the settings were
  // checked before a process was started.
  EXPECT_FALSE(fs::exists((*dir_) / "log"));
  EXPECT_TRUE(NoPrivateDirsLeft());
}

TEST_F(NativeRelease, PinnedSSHThroughTheHelper) {
  const std::string identity = (*dir_) / "id_ed25519";
  ASSERT_TRUE(Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "installer", "-f", identity}));
  base::Result<SshdSetup> sshd =
      StartSshd(dir_->path(), repo_->root(), base::testing::ReadText(identity + ".pub"));
  ASSERT_TRUE(sshd) << sshd.error().text();
  const std::string known_hosts = (*dir_) / "known_hosts";
  // For a port other than 22 ssh looks up the host in the form [address]:port. The entry must be
  // made from the address and port really connected to, not from the host in the URL.
  ASSERT_TRUE(base::testing::WriteText(
      known_hosts, "[127.0.0.1]:" + std::to_string(sshd->daemon->port()) + " " + sshd->host_public_key + "\n"));
  svnfetch::SVN svn = Native();
  // Names under .invalid do not resolve, so the fetch can succeed only if SSHHostName and SSHPort
  // decide where the connection goes.
  svn.RepoURL = "svn+ssh://releases.invalid/release";
  svn.SSHIdentityFile = identity;
  svn.SSHKnownHosts = known_hosts;
  svn.SSHHostName = "127.0.0.1";
  svn.SSHPort = sshd->daemon->port();
  base::Result<std::string> got = svn.Cat(base::Background(), "payload/logo@2x.png");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Logo());
  EXPECT_TRUE(NoPrivateDirsLeft());
  const std::string env = Read((*dir_) / "env");
  // The leading line break ties the match to the start of a line and so to the variable's name.
  // /dev/null as the config keeps the settings of the user running the fetch out, and BatchMode
  // makes ssh fail where it would otherwise wait for an answer.
  EXPECT_NE(env.find("\nSVN_SSH=ssh -F /dev/null -T -o BatchMode=yes"), std::string::npos) << env;
  EXPECT_NE(env.find("UserKnownHostsFile=" + known_hosts), std::string::npos);
  EXPECT_NE(env.find("-i " + identity), std::string::npos);
  EXPECT_NE(env.find("\nLC_ALL=C.UTF-8\n"), std::string::npos);
}

}  // namespace
}  // namespace torvex::e2e
