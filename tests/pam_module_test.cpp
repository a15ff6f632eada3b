// The tunnel PAM module under pamtester, in a private mount namespace whose
// /etc/pam.d holds the test's service file and whose /dev/log is the test's
// socket. A stand-in login helper records how it was started.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "base/child_testing.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "tests/harness/sshd_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadText;

// Used both as the file name in the private /etc/pam.d and as the service argument of pamtester;
// the two have to agree for PAM to find the test's stack.
constexpr const char* kService = "torvex-tunnel-test";

class PamModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespace and the accounts";
    base::Result<StateAccount> account = EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    // The helper runs as the state account: fixture and helper where it
    // reaches them.
    base::Result<std::string> dir = base::testing::MakeReachableTempDir("pam-module-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    for (const char* sub : {"/dev", "/pam.d", "/out"}) fs::create_directories(dir_ + sub);
    // A bind mount of a device node needs an existing file to be mounted on; these empty files are
    // the targets used by the script in Pam().
    for (const char* node : {"null", "zero", "random", "urandom"}) {
      WriteText(dir_ + "/dev/" + node, "", 0644);
    }
    // The helper writes its records here under the state account's uid, so the directory cannot
    // stay root-owned.
    ChownTree(dir_ + "/out", account_);
    base::Result<std::string> helper =
        base::testing::StageProgram(TORVEX_LOGIN_HELPER_STANDIN, dir_, "helper");
    ASSERT_TRUE(helper) << helper.error().text();
    helper_ = *helper;

    // Non-blocking, so that Logs() can read until nothing is left and then return instead of
    // waiting for another message.
    log_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(log_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string log_path = dir_ + "/dev/log";
    // The strict comparison leaves room for a terminating zero, which is already there because
    // addr is zero-initialized and the copy does not write one.
    ASSERT_LT(log_path.size(), sizeof addr.sun_path);
    log_path.copy(addr.sun_path, log_path.size());
    ASSERT_EQ(::bind(log_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Sending to a Unix socket needs write permission on its path, so this lets a process of
    // another uid log too, whatever the umask was when bind created it.
    ASSERT_EQ(::chmod(log_path.c_str(), 0666), 0);
    Service("helper=" + helper_);
  }

  // GoogleTest calls TearDown after a skipped or failed SetUp as well. log_ is then possibly still
  // -1 and dir_ empty, and both steps are guarded for that.
  void TearDown() override {
    if (log_ >= 0) ::close(log_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The service file: the module for auth (with `args`), account and session.
  void Service(const std::string& args) {
    const std::string module = TORVEX_PAM_MODULE;
    // The options in args go to the auth line alone; the account and session lines load the module
    // without options.
    WriteText(dir_ + "/pam.d/" + kService, "auth required " + module + " " + args +
                                               "\naccount required " + module +
                                               "\nsession required " + module + "\n");
  }

  // pamtester as root with `input` as the user's answers.
  Outcome Pam(const std::string& user, const std::string& input,
              const std::vector<std::string>& operations = {"authenticate"}) {
    // The order matters: the device nodes are bound into the fixture's /dev while the real /dev is
    // still visible, and then that directory covers it. --rbind takes those nested mounts along; a
    // plain bind would expose the empty placeholder files. After "shift" the remaining arguments
    // are pamtester's own.
    std::string script =
        "set -e\nfor n in null zero random urandom; do mount --bind /dev/$n \"$1/dev/$n\"; done\n"
        "mount --rbind \"$1/dev\" /dev\nmount --bind \"$1/pam.d\" /etc/pam.d\nshift\n"
        "exec /usr/bin/pamtester \"$@\"\n";
    base::Command cmd;
    cmd.path = "/usr/bin/unshare";
    // The word after the script becomes $0, dir_ becomes $1, and the service, user and operations
    // follow. Private propagation keeps the mounts inside the new namespace, so the host's /dev
    // and /etc/pam.d are unaffected.
    cmd.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                dir_,      kService,        user};
    cmd.args.insert(cmd.args.end(), operations.begin(), operations.end());
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    cmd.stdin_from = base::Input::Bytes(input);
    return RunCommand(cmd);
  }

  // Every message logged so far.
  std::string Logs() {
    std::string all;
    char buf[4096];
    ssize_t n;
    // Receiving removes the messages, so a call returns what arrived since the previous one. Tests
    // that loop over cases rely on this to avoid matching an earlier case's message. One datagram
    // is one message, and the added line feed keeps neighbours apart.
    while ((n = ::recv(log_, buf, sizeof buf, 0)) > 0) {
      all.append(buf, static_cast<std::size_t>(n));
      all.push_back('\n');
    }
    return all;
  }

  std::string Out(const std::string& name) const { return ReadText(dir_ + "/out/" + name); }
  // The presence of the record file is the evidence that the helper was started for that service,
  // so a test that runs the module several times has to clear out/ in between.
  bool Ran(const std::string& service) const {
    return fs::exists(dir_ + "/out/" + service + ".rec");
  }
  void Reply(const std::string& service, const std::string& bytes) {
    WriteText(dir_ + "/reply-" + service, bytes, 0644);
  }

  StateAccount account_;
  std::string dir_;
  std::string helper_;
  int log_ = -1;
};

// pamtester's wording is how the tests tell results apart: success, a refused answer, and an
// authentication service that could not do its work. The first appears on standard output, the
// other two on standard error.
constexpr const char* kSuccess = "pamtester: successfully authenticated";
constexpr const char* kAuthErr = "pamtester: Authentication failure";
constexpr const char* kUnavailable =
    "pamtester: Authentication service cannot retrieve authentication info";

TEST_F(PamModuleTest, OtherAccountsAreRefusedWithoutRunningTheHelper) {
  Outcome r = Pam("root", "ABCDEFGH-ABCDEFGHIJKLMNOP\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(kAuthErr), std::string::npos) << r.err;
  EXPECT_NE(Logs().find("refused: this service is only for _torvex-tunnel"), std::string::npos);
  // Together with the log line this shows that the account is refused before a helper is run, and
  // not because of the code entered.
  EXPECT_FALSE(Ran("challenge"));

  Outcome account = Pam("root", "", {"acct_mgmt"});
  EXPECT_NE(account.err.find("Permission denied"), std::string::npos) << account.err;
  Outcome session = Pam("root", "", {"open_session"});
  EXPECT_NE(session.status, 0);
  // For the tunnel account the three operations run in one pamtester call, so its status covers
  // account management and both session steps.
  Outcome tunnel = Pam("_torvex-tunnel", "", {"acct_mgmt", "open_session", "close_session"});
  EXPECT_EQ(tunnel.status, 0) << tunnel.err;
}

TEST_F(PamModuleTest, AnswerGoesBackWithItsChallengeToAnUnprivilegedHelper) {
  Outcome r = Pam("_torvex-tunnel", "ABCDEFGH-ABCDEFGHIJKLMNOP\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kSuccess), std::string::npos) << r.out;
  // The prompt is the decoded challenge; the answer comes back behind it.
  EXPECT_NE((r.out + r.err).find("abc\n"), std::string::npos) << r.out << r.err;
  // The length is passed explicitly because the data holds zero bytes: 4 for the challenge, 1
  // zero, 25 for the answer and 1 zero make 31. A plain C string would end at the first zero.
  EXPECT_EQ(Out("response.in"), std::string("abc\n\0ABCDEFGH-ABCDEFGHIJKLMNOP\0", 31));

  std::string groups;
  {
    const passwd* pw = ::getpwnam("_torvex-state");
    ASSERT_NE(pw, nullptr);
    gid_t list[64];
    int n = 64;
    // getgrouplist returns -1 when the account has more groups than the array holds, and otherwise
    // stores the real count in n.
    ASSERT_GE(::getgrouplist("_torvex-state", pw->pw_gid, list, &n), 0);
    std::set<gid_t> sorted(list, list + n);
    // Without this supplementary group the comparison below could pass for a helper started with
    // its primary group alone.
    ASSERT_TRUE(sorted.contains(::getgrnam("_torvex-public")->gr_gid));
    for (gid_t g : sorted) groups += (groups.empty() ? "" : ",") + std::to_string(g);
  }
  for (const char* service : {"challenge", "response"}) {
    SCOPED_TRACE(service);
    std::string rec = Out(std::string(service) + ".rec");
    const std::string id = std::to_string(account_.uid);
    const std::string gid = std::to_string(account_.gid);
    // Group lists come in any order: compare them sorted.
    const std::size_t at = rec.find("groups=");
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = rec.find('\n', at);
    std::set<gid_t> got;
    std::stringstream list(rec.substr(at + 7, end - at - 7));
    for (std::string g; std::getline(list, g, ',');) got.insert(static_cast<gid_t>(std::stoul(g)));
    std::string sorted;
    for (gid_t g : got) sorted += (sorted.empty() ? "" : ",") + std::to_string(g);
    rec.replace(at + 7, end - at - 7, sorted);
    // The whole record is compared, so an extra environment variable, a fourth-numbered descriptor
    // or a different working directory fails the test. The effective ids are listed next to the
    // real ones, so a partial change of identity shows too.
    EXPECT_EQ(rec, "argv=login_-torvex -s " + std::string(service) +
                       " _torvex-tunnel torvex-tunnel\nuid=" + id + " euid=" + id + " gid=" + gid +
                       " egid=" + gid + "\ngroups=" + groups +
                       "\nenv=0\ncwd=/\numask=77\nfds=0,1,2,3\n");
  }
}

TEST_F(PamModuleTest, HelperRepliesThatAreNotAuthorize) {
  // The first three cases get as far as the second helper run and fail on its reply: "authorize"
  // without its line feed, or twice, is not accepted. In the others a bad challenge or answer ends
  // the attempt earlier, which second_run = false records. Challenge and answer are both tried at
  // 1024 bytes, a length that is refused.
  const struct {
    std::string name;
    std::string challenge;  // empty: the default
    std::string response;
    std::string input;
    const char* result;
    const char* log;  // "" when nothing is logged
    bool second_run;
  } cases[] = {
      {"reject", "", "reject\n", "CODE\n", kAuthErr, "", true},
      {"no line feed", "", "authorize", "CODE\n", kAuthErr, "", true},
      {"more text", "", "authorize\nauthorize\n", "CODE\n", kAuthErr, "", true},
      {"no challenge line", "reject\n", "authorize\n", "CODE\n", kUnavailable,
       "Torvex authentication helper returned no challenge", false},
      {"empty challenge", "value challenge \n", "authorize\n", "CODE\n", kUnavailable,
       "Torvex authentication helper returned no challenge", false},
      {"challenge of 1024 bytes", "value challenge " + std::string(1024, 'c') + "\n", "authorize\n",
       "CODE\n", kUnavailable, "Torvex authentication helper returned no challenge", false},
      {"empty answer", "", "authorize\n", "\n", kAuthErr, "", false},
      {"answer of 1024 bytes", "", "authorize\n", std::string(1024, 'a') + "\n", kAuthErr, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records left by the previous case would make Ran() true for a helper that was not started.
    // The directory is recreated by root and so has to be given to the state account again.
    fs::remove_all(dir_ + "/out");
    fs::create_directories(dir_ + "/out");
    ChownTree(dir_ + "/out", account_);
    fs::remove(dir_ + "/reply-challenge");
    if (!c.challenge.empty()) Reply("challenge", c.challenge);
    Reply("response", c.response);
    Outcome r = Pam("_torvex-tunnel", c.input);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.result), std::string::npos) << r.err;
    // Read in every case, including those without an expected message, so that the socket is empty
    // when the next case begins.
    const std::string logs = Logs();
    if (*c.log != '\0') {
      EXPECT_NE(logs.find(c.log), std::string::npos) << logs;
    }
    EXPECT_EQ(Ran("response"), c.second_run);
  }
}

TEST_F(PamModuleTest, HelperThatCannotBeStarted) {
  const struct {
    std::string name;
    std::string args;
    std::string helper;
  } cases[] = {
      {"missing helper", "helper=" + dir_ + "/missing", dir_ + "/missing"},
      {"state account of uid 0", "helper=" + helper_ + " state_user=root", helper_},
      {"no such state account", "helper=" + helper_ + " state_user=_torvex-nobody", helper_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the service file written by SetUp; the module path stays the same and just the
    // options change.
    Service(c.args);
    Outcome r = Pam("_torvex-tunnel", "CODE\n");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(kUnavailable), std::string::npos) << r.err;
    // The message names the helper's path in all three cases, even when the state account is the
    // reason it could not be started.
    EXPECT_NE(Logs().find("Torvex authentication helper could not be started (" + c.helper + ")"),
              std::string::npos);
    EXPECT_FALSE(Ran("challenge"));
  }
}

TEST_F(PamModuleTest, HelperThatNeverAnswersIsKilled) {
  WriteText(dir_ + "/hang", "", 0644);
  // The steady clock is unaffected by changes to the system time, so the measured wait cannot
  // shrink or grow because of them.
  const auto start = std::chrono::steady_clock::now();
  Outcome r = Pam("_torvex-tunnel", "CODE\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(kUnavailable), std::string::npos) << r.err;
  EXPECT_NE(Logs().find("Torvex authentication helper did not answer (challenge)"),
            std::string::npos);
  // A lower bound: it shows that the helper was given its time and the module did not give up at
  // once. There is no upper bound, so a slow machine does not fail the test here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(19));
  // The killed helper left no process behind.
  Outcome left = RunCommand([&] {
    base::Command cmd;
    cmd.path = "/usr/bin/pgrep";
    cmd.args = {"-f", helper_};
    return cmd;
  }());
  EXPECT_NE(left.status, 0) << left.out;
}

// Uses no fixture because it just inspects the built module file and needs neither root nor a
// namespace.
TEST(PamModuleLinkage, OnlyLibpamAndLibc) {
  base::Command cmd;
  cmd.path = "/usr/bin/readelf";
  cmd.args = {"-d", "-W", TORVEX_PAM_MODULE};
  Outcome r = RunCommand(cmd);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> needed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    // Takes the text between the brackets: a line ending in "[libc.so.6]" yields "libc.so.6".
    needed.push_back(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
  }
  // Vectors are compared, so the order of the entries counts as well as their names.
  EXPECT_EQ(needed, (std::vector<std::string>{"libpam.so.0", "libc.so.6"}));

  cmd.path = "/usr/bin/nm";
  cmd.args = {"-D", "--defined-only", TORVEX_PAM_MODULE};
  Outcome syms = RunCommand(cmd);
  std::set<std::string> exported;
  std::istringstream sl(syms.out);
  for (std::string line; std::getline(sl, line);) {
    // " T " marks a defined global function in nm's listing, and the name is what follows the last
    // space. Comparing sets means that an extra exported function fails the test just as a missing
    // one does.
    if (line.find(" T ") != std::string::npos) exported.insert(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(exported, (std::set<std::string>{"pam_sm_acct_mgmt", "pam_sm_authenticate",
                                             "pam_sm_close_session", "pam_sm_open_session",
                                             "pam_sm_setcred"}));
}

}  // namespace
}  // namespace torvex::e2e
