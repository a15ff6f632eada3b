/*
 * Drives runSystemTasks and manifestTouchesSSHD against a fake backend that logs each platform
 * call as text and can be told to fail at a named step. The tests compare that call log, the
 * printed progress lines and the returned or partly filled records. Since the log keeps order, it
 * pins the sequence of steps as well as their arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "internal/serverinstall/updater/action_testing.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

using testing::FakeBackend;

// Written out again rather than taken from the code under test, so a changed name or order there
// fails the comparisons.
const std::vector<std::string> kAll = {"_torvex-state",  "_torvex-onboard",  "_torvex-tunnel",
                                       "_torvex-client", "_torvex-data",     "_torvex-recovery",
                                       "_torvex-links"};

class SystemTasksTest : public ::testing::Test {
 protected:
  // Builds a fresh runner from the current members, so a test that changes config_ or replaces
  // backend_ must do so before calling this.
  Runner Make() { return NewRunner(config_, nullptr, backend_, out_, in_); }
  // One entry for each path through the code: a plain binary, a set-user-ID binary, an sshd
  // fragment, a login class file and a mode that does not parse. The login file's 2755 sets the
  // group bit only, so it must stay out of setuid_bins.
  manifest::Manifest Files() {
    manifest::Manifest m;
    m.files = {{"a", "{sbin_dir}/torvex-worker", "binary", "0755"},
               {"b", "{libexec_dir}/torvex/corrector", "binary", "4755"},
               {"c", "{sshd_conf_dir}/torvex.conf", "file", "0644"},
               {"d", "{login_conf_dir}/torvex", "file", "2755"},
               {"e", "/usr/local/bin/x", "file", "bad"}};
    return m;
  }
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::ostringstream out_;
  std::istringstream in_;
};

TEST_F(SystemTasksTest, FirstInstallRecordsAccountsGroupHomeAndFiles) {
  // The fake reports no new group or home directory unless asked to; the groups line is printed
  // only when there is a group.
  backend_->create_group = true;
  backend_->create_home = true;
  base::Result<state::SystemState> sys = Make().runSystemTasks(Files());
  ASSERT_TRUE(sys) << sys.error().text();
  EXPECT_EQ(sys->users_created, kAll);
  EXPECT_EQ(sys->groups_created, std::vector<std::string>{"_torvex-public"});
  EXPECT_EQ(sys->home_created, "/var/empty");
  EXPECT_EQ(sys->sshd_fragment, "/etc/ssh/sshd_config.d/torvex.conf");
  EXPECT_EQ(sys->sshd_backup, "/etc/ssh/sshd_config.torvex-before-install");
  EXPECT_EQ(sys->login_conf, "/etc/login.conf.d/torvex");
  // Of the five modes only 4755 has the 04000 bit; "bad" is passed over without failing the run.
  EXPECT_EQ(sys->setuid_bins, std::vector<std::string>{"/usr/local/libexec/torvex/corrector"});
  // The include comes before the login class because the loop follows manifest order, and the
  // reload is last.
  EXPECT_EQ(backend_->calls,
            (std::vector<std::string>{"users", "dirs _torvex-state",
                                      "downloads /var/torvex-downloads _torvex-state "
                                      "_torvex-links _torvex-public",
                                      "data _torvex-state", "secrets /etc/torvex",
                                      "include /etc/ssh/sshd_config.d /etc/ssh/sshd_config",
                                      "login /etc/login.conf.d/torvex", "reload"}));
  EXPECT_EQ(out_.str(),
            "[SYS] users created: [_torvex-state _torvex-onboard _torvex-tunnel _torvex-client "
            "_torvex-data _torvex-recovery _torvex-links]\n"
            "[SYS] groups created: [_torvex-public]\n"
            "[SYS] state directories ready\n[SYS] server data ready\n[SYS] secrets generated\n"
            "[SYS] sshd reloaded\n");
}

TEST_F(SystemTasksTest, RerunCreatesNothing) {
  // With every account present, EnsureUsers has nothing to report, yet the remaining steps still
  // run through to the reload.
  backend_->existing = kAll;
  base::Result<state::SystemState> sys = Make().runSystemTasks({});
  ASSERT_TRUE(sys) << sys.error().text();
  EXPECT_TRUE(sys->users_created.empty());
  EXPECT_TRUE(sys->home_created.empty());
  // The 29 characters are the 23 of the first line, its newline and the 5 of the next tag, so an
  // empty list must print as a bare pair of brackets.
  EXPECT_EQ(out_.str().substr(0, 29), "[SYS] users created: []\n[SYS]");
  EXPECT_EQ(backend_->calls.back(), "reload");
}

TEST_F(SystemTasksTest, LaterFailureLeavesWhatWasMadeForTheUndo) {
  struct Case {
    std::string fail_at;
    std::string error;
    // True for steps that come after the sshd include, when its backup path has already been
    // recorded.
    bool include_added;
  } cases[] = {
      {"dirs", "state dirs: dirs broke", false},
      {"downloads", "public downloads: downloads broke", false},
      {"data", "server data: data broke", false},
      {"secrets", "secrets: secrets broke", false},
      {"include", "sshd include: include broke", false},
      {"login", "login.conf: login broke", true},
      {"reload", "reload sshd: reload broke", true},
      {"users", "users: users broke", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    // A new backend per case starts with an empty call log, so the last call checked below belongs
    // to this case.
    backend_ = std::make_shared<FakeBackend>();
    backend_->fail_at = c.fail_at;
    // Two of the seven accounts exist already, which leaves five to be created and recorded.
    backend_->existing = {"_torvex-state", "_torvex-links"};
    backend_->create_home = true;
    out_.str("");
    FirstInstallMade made;
    // Stands for a group recorded before this call. The backend creates none here, so finding it
    // afterwards shows that the merge appends and does not overwrite.
    made.users.groups = {"_torvex-public"};
    base::Result<state::SystemState> sys = Make().runSystemTasks(Files(), &made);
    ASSERT_FALSE(sys);
    EXPECT_EQ(sys.error().text(), c.error);
    // Nothing runs after the failing step.
    EXPECT_EQ(backend_->calls.back().rfind(c.fail_at, 0), 0u) << backend_->calls.back();
    // Holds for the "users" case too, because the accounts are merged into the record before the
    // error is returned.
    EXPECT_EQ(made.users.names, (std::vector<std::string>{"_torvex-onboard", "_torvex-tunnel",
                                                          "_torvex-client", "_torvex-data",
                                                          "_torvex-recovery"}));
    EXPECT_EQ(made.users.groups, std::vector<std::string>{"_torvex-public"});
    EXPECT_EQ(made.users.home, "/var/empty");
    // When the include itself fails, the function returns before storing a path, so the record
    // stays empty.
    EXPECT_EQ(made.sshd_backup, c.include_added ? "/etc/ssh/sshd_config.torvex-before-install" : "");
    EXPECT_EQ(out_.str().find("WARN"), std::string::npos) << out_.str();
  }
}

TEST_F(SystemTasksTest, PublicDownloadsFollowTheInstallerSetting) {
  // A set directory replaces the default /var/torvex-downloads that the first test expects.
  config_->PublicDownloadsDir = "/srv/downloads";
  ASSERT_TRUE(Make().runSystemTasks({}));
  EXPECT_NE(std::find(backend_->calls.begin(), backend_->calls.end(),
                      "downloads /srv/downloads _torvex-state _torvex-links _torvex-public"),
            backend_->calls.end());
}

TEST_F(SystemTasksTest, ManifestTouchesSSHD) {
  EXPECT_TRUE(Make().manifestTouchesSSHD(Files()));
  manifest::Manifest m;
  // The second path lies in sshd_config.dx, a sibling of the configured directory, and still
  // counts because it begins with the same characters.
  m.files = {{"a", "{sbin_dir}/torvex-worker"}, {"b", "/etc/ssh/sshd_config.dx/y"}};
  EXPECT_TRUE(Make().manifestTouchesSSHD(m)) << "a plain prefix test";
  // Leaves just the sbin entry, which does not share the prefix.
  m.files.pop_back();
  EXPECT_FALSE(Make().manifestTouchesSSHD(m));
}

}  // namespace
}  // namespace torvex::serverinstall::updater
