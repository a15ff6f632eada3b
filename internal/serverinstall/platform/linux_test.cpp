/*
 * Exercises the Linux install backend on files under a temporary directory made for each test.
 * Shell scripts stand in for system tools where a test must choose an exit status or record the
 * calls, while the server data layout runs the real setpriv, svnadmin and svn. The base fixture
 * supplies the directory, the file helpers and the scripts, and the derived one adds a data root
 * owned by an unprivileged account. Results are judged by lstat, file contents and error text, so
 * changing the wording of a message can break a test. Several tests change file owners, which
 * takes root on Linux.
 */
#include "internal/serverinstall/platform/linux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/users.hpp"

namespace torvex::serverinstall::platform {
namespace {

class LinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a body can rely on dir_ naming
    // a real directory.
    base::Result<std::string> dir = base::MakeTempDir("platform-linux-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
  }
  // GoogleTest calls this even when SetUp failed or skipped; dir_ is then still empty and names
  // nothing to remove.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the chmod, and a script is no longer open for writing when it is run.
    std::ofstream(path, std::ios::binary) << text;
    // An explicit chmod gives the exact mode whatever the umask, including bits such as the sticky
    // bit in 01640.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A stand-in tool that appends its argv to <dir>/calls and exits with the
  // status held in <dir>/<name>.status (0 when absent).
  std::string StandIn(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    // The status file is read when the script runs, so a test can set the exit status without
    // rewriting the script. The line on stdout shows up in error texts, as in "exit status 255:
    // out-of-sshd", which proves that tool output is passed on.
    Write(path,
          "#!/bin/sh\necho \"" + name + " $*\" >> " + dir_ + "/calls\n" +
              "s=0; [ -f " + path + ".status ] && s=$(cat " + path + ".status)\n" +
              "echo out-of-" + name + "\nexit $s\n",
          0755);
    return path;
  }

  std::string dir_;
};

TEST_F(LinuxTest, UseraddArgumentsForServiceAccountsAndAliases) {
  // With no ids given, the account gets a group of its own and a shell that refuses logins.
  EXPECT_EQ(linuxUseraddArgs("_torvex-state", nullptr),
            (std::vector<std::string>{"--system", "--user-group", "--groups", "_torvex-public",
                                      "--no-create-home", "--home-dir", "/var/empty", "--shell",
                                      "/usr/sbin/nologin", "--comment", "Torvex _torvex-state",
                                      "_torvex-state"}));
  const UserIds state{991, 987};
  // Given the ids of another account, the new one becomes a second name for them: --non-unique
  // makes useradd accept uid 991 although it is taken, --gid replaces --user-group, and the shell
  // is /bin/sh.
  EXPECT_EQ(linuxUseraddArgs("_torvex-tunnel", &state),
            (std::vector<std::string>{"--system", "--non-unique", "--uid", "991", "--gid", "987",
                                      "--groups", "_torvex-public", "--no-create-home",
                                      "--home-dir", "/var/empty", "--shell", "/bin/sh",
                                      "--comment", "Torvex _torvex-tunnel", "_torvex-tunnel"}));
  EXPECT_TRUE(linuxServiceAccount("_torvex-links"));
  EXPECT_FALSE(linuxServiceAccount("_torvex-onboard"));
}

TEST_F(LinuxTest, StateDirectoryTableKeepsConfigurationRootOwned) {
  std::vector<LinuxStateDir> rows = linuxStateDirs(991, 555);
  // Fatal on purpose, since the checks below index up to rows[9].
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].path, "/var/torvex");
  EXPECT_EQ(rows[8].path, "/var/torvex/sessions");
  // Rows 0 to 8 belong to the state uid with group 0 and mode 0700, so group membership opens none
  // of them.
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(rows[i].mode, 0700u) << rows[i].path;
    EXPECT_EQ(rows[i].uid, 991u) << rows[i].path;
    EXPECT_EQ(rows[i].gid, 0u) << rows[i].path;
  }
  // The configuration directory is the one row owned by root: group 555 may list and enter it
  // (0750) but cannot add or replace files there.
  EXPECT_EQ(rows[9].path, "/etc/torvex");
  EXPECT_EQ(rows[9].mode, 0750u);
  EXPECT_EQ(rows[9].uid, 0u);
  EXPECT_EQ(rows[9].gid, 555u);
}

TEST_F(LinuxTest, MkdirChownCreatesParentsAndRemodesExisting) {
  const std::string deep = dir_ + "/a/b/c";
  // A base::Error tests true when it holds an error, so ASSERT_FALSE on a call means that it
  // succeeded.
  ASSERT_FALSE(mkdirChown(deep, 0710, 65534, 0));
  struct stat st {};
  ASSERT_EQ(::lstat(deep.c_str(), &st), 0);
  // The 07777 mask drops the file type bits but keeps set-id and sticky, so an unwanted special
  // bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  EXPECT_EQ(st.st_uid, 65534u);
  // The directory now exists with other values; both mode and owner must be brought to what this
  // call asks for.
  ASSERT_FALSE(mkdirChown(deep, 0700, 0, 0));
  ASSERT_EQ(::lstat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(LinuxTest, MkdirChownRefusesALinkAndLeavesItsTarget) {
  const std::string target = dir_ + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/state").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/state/onboarding").c_str()), 0);
  // The link is tried both as the last component and as a parent of the directory to be made,
  // because refusing only the former would still let "tickets" be created inside the target.
  for (const std::string& path : {dir_ + "/state/onboarding", dir_ + "/state/onboarding/tickets"}) {
    base::Error err = mkdirChown(path, 0700, 65534, 0);
    ASSERT_TRUE(err) << path;
    const int code = base::ErrnoOf(err);
    // On Linux, opening a link with O_NOFOLLOW gives ELOOP, or ENOTDIR when O_DIRECTORY is set as
    // well; either shows that the link was not followed.
    EXPECT_TRUE(code == ELOOP || code == ENOTDIR) << err.text();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(std::filesystem::exists(target + "/tickets"));
}

// The rule counts as present only as a line of its own with the same letter case, spaces and tabs
// around it ignored. A lower-case "include" or a commented-out line therefore still gets the rule
// appended.
TEST_F(LinuxTest, IncludeRuleDetectionAndBackup) {
  const std::string rule = "Include /etc/ssh/sshd_config.d/*.conf";
  struct Case {
    std::string text;
    bool appended;
  } cases[] = {
      {"Port 22\n" + rule + "\n", false},
      {"Port 22\n  \t" + rule + " \t\nX 1\n", false},
      {"Port 22\ninclude /etc/ssh/sshd_config.d/*.conf\n", true},
      {"Port 22\n#" + rule + "\n", true},
      {"Port 22", true},
      {"", true},
  };
  for (const Case& c : cases) {
    const std::string config = dir_ + "/sshd_config";
    // The previous case may have left a backup, which would upset both the check that none exists
    // and the directory listing below.
    std::filesystem::remove(config + ".torvex-before-install");
    Write(config, c.text);
    // Owned by someone else and set-id: the owner goes on before the mode,
    // which the owner change would clear.
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(config.c_str(), 04755), 0);
    base::Result<std::string> backup = ensureSSHDInclude(config, rule);
    ASSERT_TRUE(backup) << backup.error().text();
    if (!c.appended) {
      // An empty string in a successful result means that nothing was changed and no backup was
      // made.
      EXPECT_EQ(*backup, "") << c.text;
      EXPECT_EQ(Read(config), c.text);
      EXPECT_FALSE(std::filesystem::exists(config + ".torvex-before-install"));
      continue;
    }
    EXPECT_EQ(*backup, config + ".torvex-before-install");
    EXPECT_EQ(Read(*backup), c.text);
    // In sshd_config a Match block runs to the next Match or the end of the file, so "Match all"
    // ends any open block and the Include applies to every connection. The leading newline keeps
    // an unterminated last line intact: "Port 22" becomes "Port 22", "Match all" and the rule on
    // three lines.
    EXPECT_EQ(Read(config), c.text + "\nMatch all\n" + rule + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(backup->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u) << "backup keeps set-id bits";
    ASSERT_EQ(::lstat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // Listing the whole directory also catches a temporary file left behind by the edit.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"sshd_config", "sshd_config.torvex-before-install"}));
    // The rule is now there: a second call appends nothing.
    base::Result<std::string> again = ensureSSHDInclude(config, rule);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "");
    EXPECT_EQ(Read(config), c.text + "\nMatch all\n" + rule + "\n");
  }
  base::Result<std::string> missing = ensureSSHDInclude(dir_ + "/none", rule);
  ASSERT_FALSE(missing);
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // system's own wording of the cause open. The same form is used throughout these tests.
  EXPECT_EQ(missing.error().text().rfind("read " + dir_ + "/none: ", 0), 0u);
  // A link is not replaced by a copy of what it points to.
  const std::string link = dir_ + "/linked_config";
  Write(dir_ + "/target", "Port 22\n");
  std::filesystem::create_symlink(dir_ + "/target", link);
  base::Result<std::string> linked = ensureSSHDInclude(link, rule);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "edit " + link + ": not the regular file that was read");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Read(dir_ + "/target"), "Port 22\n");
  EXPECT_FALSE(std::filesystem::exists(link + ".torvex-before-install"));
}

TEST_F(LinuxTest, CopyFileModeCreatesParentsAndSetsMode) {
  Write(dir_ + "/src", "abc", 01640);
  // Mode 0 asks for the mode of the source, here 01640 with its sticky bit.
  ASSERT_FALSE(copyFileMode(dir_ + "/src", dir_ + "/x/y/dst", 0));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/x/y/dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01640u);
  EXPECT_EQ(Read(dir_ + "/x/y/dst"), "abc");
  // The destination exists this time, and an explicit mode wins over both the source's and the one
  // already there.
  ASSERT_FALSE(copyFileMode(dir_ + "/src", dir_ + "/x/y/dst", 0600));
  ASSERT_EQ(::stat((dir_ + "/x/y/dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The configuration is tested first, and a failure there stops everything before systemctl is
// called. Then ssh.service is looked for, and sshd.service only if that is absent; the unit found
// is reloaded only when active. Having no unit, or an inactive one, counts as success.
TEST_F(LinuxTest, ReloadSSHDCases) {
  struct Case {
    std::string name;
    int sshd_status;
    // Exit statuses the systemctl script gives for "cat ssh.service", "cat sshd.service" and
    // "is-active --quiet"; nonzero stands for an absent or a stopped unit.
    int cat_ssh, cat_sshd, active;
    // The complete call log in order, so an extra, missing or reordered call fails the case.
    std::string calls;
    std::string error_prefix;
  } cases[] = {
      {"ssh active", 0, 0, 0, 0,
       "sshd -t\nsystemctl cat ssh.service\nsystemctl is-active --quiet ssh\nsystemctl reload ssh\n",
       ""},
      {"sshd only", 0, 1, 0, 0,
       "sshd -t\nsystemctl cat ssh.service\nsystemctl cat sshd.service\n"
       "systemctl is-active --quiet sshd\nsystemctl reload sshd\n",
       ""},
      {"no unit", 0, 1, 1, 0,
       "sshd -t\nsystemctl cat ssh.service\nsystemctl cat sshd.service\n", ""},
      {"inactive", 0, 0, 0, 3,
       "sshd -t\nsystemctl cat ssh.service\nsystemctl is-active --quiet ssh\n", ""},
      {"sshd -t fails", 255, 0, 0, 0, "sshd -t\n",
       "sshd -t: exit status 255: out-of-sshd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts append to the log, so calls from the previous case would otherwise be counted in
    // this one.
    std::filesystem::remove(dir_ + "/calls");
    LinuxTools tools;
    tools.sshd = StandIn("sshd");
    Write(tools.sshd + ".status", std::to_string(c.sshd_status));
    // One systemctl whose status depends on the verb and unit.
    tools.systemctl = dir_ + "/systemctl";
    // The script matches only its first two arguments, so "is-active --quiet" has one status for
    // either unit, and "reload ssh" matches no branch and exits 0.
    Write(tools.systemctl,
          "#!/bin/sh\necho \"systemctl $*\" >> " + dir_ + "/calls\ncase \"$1 $2\" in\n" +
              "'cat ssh.service') exit " + std::to_string(c.cat_ssh) + ";;\n" +
              "'cat sshd.service') exit " + std::to_string(c.cat_sshd) + ";;\n" +
              "'is-active --quiet') exit " + std::to_string(c.active) + ";;\nesac\nexit 0\n",
          0755);
    LinuxBackend backend(base::Background(), tools);
    base::Error err = backend.ReloadSSHD();
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.error_prefix);
    }
    EXPECT_EQ(Read(dir_ + "/calls"), c.calls);
  }
}

TEST_F(LinuxTest, PublicDownloadsLayoutAndRefusals) {
  LinuxBackend backend(base::Background(), {});
  const auto apply = [&](const std::string& root, const std::string& state = "root",
                         const std::string& links = "nobody") {
    return backend.ApplyPublicDownloads(root, state, links, "nogroup");
  };
  // An empty path, a relative one and two spellings of the file system root are all turned down
  // with the same message.
  for (const char* root : {"", "relative", "/", "//"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(apply(root).text(),
              "install.public_downloads_dir must be an absolute dedicated directory");
  }
  // The numeric ids differ between hosts, so the expected owners are looked up rather than written
  // down.
  const base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  const base::Result<base::GroupInfo> nogroup = base::LookupGroup("nogroup");
  ASSERT_TRUE(nobody && nogroup) << "the host has no nobody:nogroup";
  // The trailing slash is deliberate: the error texts checked below name paths such as "/dl/cache"
  // with a single slash.
  const std::string root = dir_ + "/dl/";
  ASSERT_FALSE(apply(root));
  ASSERT_FALSE(apply(root)) << "a rerun finds them made";
  // The links account owns both cache and intake, but only intake, at 0770, lets a group write as
  // well.
  struct Row {
    std::string path;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } rows[] = {{"/dl", 0755, 0, 0},
              {"/dl/authority", 0700, 0, 0},
              {"/dl/cache", 0700, nobody->uid, 0},
              {"/dl/intake", 0770, nobody->uid, nogroup->gid}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ + row.path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    EXPECT_EQ(st.st_uid, row.uid);
    EXPECT_EQ(st.st_gid, row.gid);
  }
  // One unknown name is passed at a time, as state account, links account and group, and the
  // message must name that one.
  EXPECT_EQ(apply(root, "no-such-account-x").text().rfind("lookup no-such-account-x: ", 0), 0u);
  EXPECT_EQ(apply(root, "root", "no-such-account-y").text().rfind("lookup no-such-account-y: ", 0),
            0u);
  EXPECT_EQ(backend.ApplyPublicDownloads(root, "root", "nobody", "no-such-group-z")
                .text()
                .rfind("lookup no-such-group-z: ", 0),
            0u);
  // A link planted where a service's directory goes is refused and its
  // target keeps its mode.
  std::filesystem::create_directory(dir_ + "/target");
  ASSERT_EQ(::chmod((dir_ + "/target").c_str(), 0755), 0);
  for (const char* leaf : {"/dl/authority", "/dl/cache", "/dl/intake"}) {
    SCOPED_TRACE(leaf);
    // Makes again the directory that the previous round removed, so each round starts from a full
    // layout with a single link planted in it.
    ASSERT_FALSE(apply(root));
    std::filesystem::remove(dir_ + leaf);
    std::filesystem::create_directory_symlink(dir_ + "/target", dir_ + leaf);
    base::Error err = apply(root);
    EXPECT_EQ(err.text().rfind("setup " + dir_ + leaf + ": ", 0), 0u) << err.text();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::filesystem::remove(dir_ + leaf);
  }
}

// The server data layout with the real Subversion tools, made as an
// account other than root, as the state account is.
class ServerDataTest : public LinuxTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so no directory is made.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    LinuxTest::SetUp();
    base::Result<UserIds> nobody = lookupUID("nobody");
    ASSERT_TRUE(nobody) << nobody.error().text();
    state_ = *nobody;
    // Each tool name is paired with the field that receives its path. The search list is fixed, so
    // the PATH of whoever runs the tests has no influence.
    for (auto [name, slot] : {std::pair{"setpriv", &tools_.setpriv},
                              std::pair{"svnadmin", &tools_.svnadmin}, std::pair{"svn", &tools_.svn}}) {
      base::Result<std::string> found = base::LookPath(name, "/usr/sbin:/usr/bin:/sbin:/bin");
      ASSERT_TRUE(found) << found.error().text();
      *slot = *found;
    }
    // The root belongs to the account, as /var/torvex does to the state
    // account; the test's directory is only passed through.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    root_ = dir_ + "/var";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(root_.c_str(), state_.uid, state_.gid), 0);
  }
  // Calls the layout function directly with the test's root, because ApplyServerData passes
  // kServerDataRoot, which is outside the temporary directory.
  base::Error Layout() { return layoutServerData(base::Background(), tools_, root_, state_); }
  void ExpectOwned(const std::string& path, mode_t mode) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    // Mode 0 leaves the mode unchecked; type, owner and group are compared in any case.
    if (mode != 0) {
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
    EXPECT_EQ(st.st_uid, state_.uid) << path;
    EXPECT_EQ(st.st_gid, state_.gid) << path;
  }
  // Asks svn which repository the working copy belongs to. HOME points into the test directory, so
  // that svn's configuration stays out of a real home, and a failure returns a text that cannot
  // equal the expected file URL.
  std::string RootURL() {
    base::Command cmd;
    cmd.path = tools_.svn;
    cmd.args = {"info", "--non-interactive", "--show-item", "repos-root-url", "--",
                root_ + "/service-wc"};
    cmd.env = {"LC_ALL=C", "HOME=" + dir_};
    cmd.stdout_to = base::Output::Capture(4096);
    cmd.stderr_to = base::Output::Capture(4096);
    base::Result<base::CommandResult> res = cmd.run(base::Background());
    if (!res || res->error()) return "svn info failed";
    return std::string(base::TrimSpace(res->stdout_data));
  }

  // What the root holds, sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  LinuxTools tools_;
  UserIds state_;
  std::string root_;
};

TEST_F(ServerDataTest, FreshLayoutIsTheStateAccounts) {
  // The streamed Layout() is evaluated only on failure, so a passing test runs the layout once.
  ASSERT_FALSE(Layout()) << Layout().text();
  ExpectOwned(root_ + "/repos", 0700);
  ExpectOwned(root_ + "/results", 0700);
  ExpectOwned(root_ + "/service-repo", 0);
  ExpectOwned(root_ + "/service-wc", 0);
  ExpectOwned(root_ + "/service-wc/.svn", 0);
  EXPECT_EQ(Read(root_ + "/service-repo/db/fs-type"), "fsfs\n");
  // The repository is created under a temporary name and then renamed, so this shows that the
  // checkout used the final path.
  EXPECT_EQ(RootURL(), "file://" + root_ + "/service-repo");
  // The run-time configuration directory svn was given is gone.
  EXPECT_EQ(Names(), (std::vector<std::string>{"repos", "results", "service-repo", "service-wc"}));
}

TEST_F(ServerDataTest, RerunKeepsTheRepositoryAndWorkingCopy) {
  ASSERT_FALSE(Layout());
  // svnadmin create gives a new repository a new UUID, so an unchanged one, together with the
  // marker files below, shows that nothing was made afresh.
  const std::string uuid = Read(root_ + "/service-repo/db/uuid");
  Write(root_ + "/service-repo/kept", "repo");
  Write(root_ + "/service-wc/kept", "wc");
  // The mode of one plain directory and the owner of the other are spoilt; a rerun must repair
  // these two while leaving the repository and working copy alone.
  ASSERT_EQ(::chmod((root_ + "/repos").c_str(), 0755), 0);
  ASSERT_EQ(::chown((root_ + "/results").c_str(), 0, 0), 0);
  base::Error err = Layout();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Read(root_ + "/service-repo/db/uuid"), uuid);
  EXPECT_EQ(Read(root_ + "/service-repo/kept"), "repo");
  EXPECT_EQ(Read(root_ + "/service-wc/kept"), "wc");
  ExpectOwned(root_ + "/repos", 0700);
  ExpectOwned(root_ + "/results", 0700);
}

TEST_F(ServerDataTest, PlantedLinkIsRefused) {
  for (const char* name : {"repos", "results", "service-repo", "service-wc"}) {
    SCOPED_TRACE(name);
    // Earlier rounds leave directories behind, such as repos when the link is at results, so each
    // round starts with an empty root.
    std::filesystem::remove_all(root_);
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(root_.c_str(), state_.uid, state_.gid), 0);
    const std::string target = dir_ + "/target";
    std::filesystem::remove_all(target);
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    std::filesystem::create_directory_symlink(target, root_ + "/" + name);
    base::Error err = Layout();
    // The first two names are refused by mkdirChown and the last two by DirPresent, yet all give
    // the same "setup <path>: " prefix.
    EXPECT_EQ(err.text().rfind("setup " + root_ + "/" + name + ": ", 0), 0u) << err.text();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    // Nothing may have been created through the link either.
    EXPECT_TRUE(std::filesystem::is_empty(target));
  }
}

TEST_F(ServerDataTest, ToolFailuresNameThePathAndOutput) {
  const std::string real_svnadmin = tools_.svnadmin;
  tools_.svnadmin = StandIn("svnadmin");
  Write(dir_ + "/svnadmin.status", "1");
  Write(dir_ + "/calls", "", 0666);  // the stand-in runs as the account
  base::Error err = Layout();
  EXPECT_EQ(err.text(), "svnadmin create " + root_ + "/service-repo: exit status 1: out-of-svnadmin");
  EXPECT_EQ(Names(), (std::vector<std::string>{"repos", "results"}));
  // A directory there that is no repository is kept; the checkout from it
  // fails and leaves nothing behind.
  tools_.svnadmin = real_svnadmin;
  // An existing directory is taken as present without a look inside, so svnadmin is not run and
  // the checkout is the first step to fail.
  ASSERT_EQ(::mkdir((root_ + "/service-repo").c_str(), 0700), 0);
  ASSERT_EQ(::chown((root_ + "/service-repo").c_str(), state_.uid, state_.gid), 0);
  err = Layout();
  EXPECT_EQ(err.text().rfind("svn checkout " + root_ + "/service-wc: exit status 1: ", 0), 0u)
      << err.text();
  EXPECT_EQ(Names(), (std::vector<std::string>{"repos", "results", "service-repo"}));
  LinuxBackend backend(base::Background(), tools_);
  // The account lookup fails before anything is laid out, so the host's own data root is not
  // touched.
  EXPECT_EQ(backend.ApplyServerData("no-such-account-x").text().rfind("lookup no-such-account-x: ", 0),
            0u);
}

// A checkout that dies half way leaves no working copy under its name, so
// the next run checks out again rather than keeping the broken one.
TEST_F(ServerDataTest, HalfMadeWorkingCopyIsNotTakenForFinished) {
  const std::string real_svn = tools_.svn;
  tools_.svn = dir_ + "/svn-dies";
  // The loop leaves the last argument in t, which is the directory to check out into. Creating
  // .svn there before exiting 1 imitates a checkout that was cut short.
  Write(tools_.svn, "#!/bin/sh\nfor a; do t=$a; done\nmkdir \"$t/.svn\" && exit 1\n", 0755);
  base::Error err = Layout();
  EXPECT_EQ(err.text().rfind("svn checkout " + root_ + "/service-wc: exit status 1", 0), 0u)
      << err.text();
  // Only the final name has to be absent. The temporary directory is not empty, so its removal
  // fails and it stays under its ".service-wc.new-" name.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/service-wc"));
  tools_.svn = real_svn;
  err = Layout();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(RootURL(), "file://" + root_ + "/service-repo");
}

TEST_F(LinuxTest, LoginConfIsANoOp) {
  LinuxBackend backend(base::Background(), {});
  // Neither a path that does not exist nor an empty one gives an error, which shows that the
  // argument is not acted on.
  EXPECT_FALSE(backend.RegisterLoginConf("/no/such/path"));
  EXPECT_FALSE(backend.RemoveLoginConf(""));
}

TEST_F(LinuxTest, NewResolvesEveryToolOrNamesTheMissingOne) {
  for (const char* name : {"useradd", "usermod", "userdel", "groupadd", "groupdel", "sshd", "systemctl",
                           "openssl", "ssh-keygen", "setpriv", "svnadmin", "svn"}) {
    StandIn(name);
  }
  base::Result<std::unique_ptr<Backend>> backend = New(base::Background(), dir_);
  ASSERT_TRUE(backend) << backend.error().text();
  auto* linux_backend = dynamic_cast<LinuxBackend*>(backend->get());
  ASSERT_NE(linux_backend, nullptr);
  EXPECT_EQ(linux_backend->tools().ssh_keygen, dir_ + "/ssh-keygen");
  // With one tool gone the whole construction fails, and the message says which tool it was.
  std::filesystem::remove(dir_ + "/systemctl");
  base::Result<std::unique_ptr<Backend>> missing = New(base::Background(), dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("resolve \"systemctl\": ", 0), 0u) << missing.error().text();
}

}  // namespace
}  // namespace torvex::serverinstall::platform
