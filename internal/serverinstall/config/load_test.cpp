#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/child_testing.hpp"
#include "base/files.hpp"
#include "base/users.hpp"
#include "internal/serverinstall/config/config.hpp"

namespace torvex::serverinstall::config {
namespace {

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Below a directory every account can search: one test reads the file
    // as nobody.
    base::Result<std::string> dir = base::testing::MakeReachableTempDir("install-conf-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    path_ = dir_ + "/install.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(std::string_view text, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }

  base::Result<Config> LoadWith(std::map<std::string, std::string> env) {
    LoadOptions options;
    options.getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return Load(path_, options);
  }

  std::string dir_;
  std::string path_;
};

const std::map<std::string, std::string> kEnv = {{"HOME", "/home/op"}, {"REL", "r9"}};

// The defaults, with the one required key set.
Config Defaults(const std::string& path, const std::string& url) {
  Config c;
  c.ConfigPath = path;
  c.RepoURL = url;
  return c;
}

void ExpectSame(const Config& got, const Config& want) {
  const auto texts = {&Config::ConfigPath, &Config::RepoURL, &Config::Channel, &Config::Platform,
                      &Config::SVNPath, &Config::StateDir, &Config::StageDir, &Config::BackupDir,
                      &Config::LockPath, &Config::SbinDir, &Config::LibexecDir,
                      &Config::SysconfDir, &Config::SSHDConfDir, &Config::SSHKeysDir,
                      &Config::LoginConfDir, &Config::DataDir, &Config::PublicDownloadsDir,
                      &Config::DefaultAction, &Config::ConfigDrift, &Config::OrphanFiles,
                      &Config::SignifyPubkey};
  for (auto field : texts) EXPECT_EQ(got.*field, want.*field);
  for (auto flag : {&Config::Interactive, &Config::RequireHash, &Config::VerifySignature,
                    &Config::Talkative}) {
    EXPECT_EQ(got.*flag, want.*flag);
  }
}

// Each case: the file, and either the error or what must differ from the
// defaults (with repo.url "https://r.example/torvex" unless the case sets it).
struct Case {
  std::string name;
  std::string text;
  std::string error;
  std::function<void(Config&)> want;
};

const std::string kURL = "[repo]\nurl = https://r.example/torvex\n";

const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      {"section and trailing slash", "[repo]\nurl = svn://releases.example/torvex/\n", "",
       [](Config& c) { c.RepoURL = "svn://releases.example/torvex"; }},
      {"every trailing slash, CR LF, no final LF",
       "# installer\r\n\r\n[repo]\r\nurl=https://r.example/torvex///\r\nchannel = beta", "",
       [](Config& c) { c.Channel = "beta"; }},
      {"user name alone", "repo.url = svn+ssh://deploy@r.example/torvex", "",
       [](Config& c) { c.RepoURL = "svn+ssh://deploy@r.example/torvex"; }},
      {"password", "repo.url = https://deploy:secret@r.example/torvex", "repo.url must not embed a password", {}},
      {"empty password", "repo.url = https://deploy:@r.example/torvex", "repo.url must not embed a password", {}},
      {"http", "repo.url = http://r.example/torvex", "repo.url must use svn, svn+ssh or https, got \"http\"", {}},
      {"file", "repo.url = file:///srv/releases", "repo.url must use svn, svn+ssh or https, got \"file\"", {}},
      {"scheme case", "repo.url = HTTPS://r.example/torvex", "",
       [](Config& c) { c.RepoURL = "HTTPS://r.example/torvex"; }},
      {"no host", "repo.url = https:///torvex", "repo.url must include a host", {}},
      {"query", "repo.url = https://r.example/torvex?rev=3", "repo.url must not contain a query string or fragment", {}},
      {"fragment", "repo.url = https://r.example/torvex#x", "repo.url must not contain a query string or fragment", {}},
      {"bad escape", "repo.url = https://r.example/%zz", "repo.url is not a valid URL: invalid URL escape \"%zz\"", {}},
      {"missing url", "[repo]\nchannel = beta\n", "repo.url is required", {}},
      {"blank url", "repo.url = / /", "repo.url is required", {}},
      {"dotted key ignores the section", "[policy]\nrepo.url = https://r.example/torvex\ntalkative = yes", "",
       [](Config& c) { c.Talkative = true; }},
      {"require_hash off", kURL + "[policy]\nrequire_hash = off\ninteractive = no\n",
       "policy.require_hash cannot be disabled", {}},
      {"verify_signature off", kURL + "policy.verify_signature = FALSE",
       "policy.verify_signature cannot be disabled", {}},
      {"default action lower-cased", kURL + "[policy]\ndefault_action = Apply\nconfig_drift = WARN\norphan_files = Remove",
       "", [](Config& c) { c.DefaultAction = "apply"; c.ConfigDrift = "warn"; c.OrphanFiles = "remove"; }},
      {"bad default action", kURL + "policy.default_action = install", "policy.default_action must be check, dry-run or apply", {}},
      {"bad drift", kURL + "policy.config_drift = loud", "policy.config_drift must be block, warn or ignore", {}},
      {"bad orphans", kURL + "policy.orphan_files = purge", "policy.orphan_files must be keep, warn or remove", {}},
      {"maybe", kURL + "[policy]\ninteractive = maybe\n",
       "bad interactive on line 4: expected boolean, got \"maybe\"", {}},
      {"bad require_hash", "\n\npolicy.require_hash = 2", "bad require_hash on line 3: expected boolean, got \"2\"", {}},
      {"booleans", kURL + "[policy]\ninteractive = 0\ntalkative = ON\nverify_signature = 1\n", "",
       [](Config& c) { c.Interactive = false; c.Talkative = true; }},
      {"environment", kURL + "[local]\nstate_dir = ${HOME}/state\nstage_dir = $HOME/stage$UNSET\n"
                             "backup_dir = /b/${REL}x$REL-y\nlock_path = /l/$ /$- ${bad-name} ${open",
       "", [](Config& c) {
         c.StateDir = "/home/op/state";
         c.StageDir = "/home/op/stage";
         c.BackupDir = "/b/r9xr9-y";
         c.LockPath = "/l/$ /$- ${bad-name} ${open";
       }},
      {"quotes stay", kURL + "repo.channel = \"beta\"", "", [](Config& c) { c.Channel = "\"beta\""; }},
      {"semicolon", kURL + "; not a comment", "bad config line 3: ; not a comment", {}},
      {"no key", kURL + "  = value", "bad config line 3: = value", {}},
      {"comment after value", kURL + "repo.svn = /usr/bin/svn # local", "",
       [](Config& c) { c.SVNPath = "/usr/bin/svn # local"; }},
      {"empty section", "# x\n[ ]\n", "bad config section on line 2", {}},
      {"unknown key", "[repo]\nuri = https://r.example\n", "unknown config key on line 2: repo.uri", {}},
      {"keys are case-sensitive", "Repo.URL = https://r.example\n", "unknown config key on line 1: Repo.URL", {}},
      {"bare key without section", kURL + "[]x\n", "bad config line 3: []x", {}},
      {"later line wins", kURL + "repo.url = svn://other.example/x/", "",
       [](Config& c) { c.RepoURL = "svn://other.example/x"; }},
      {"signify key ignored", kURL + "[security]\nsignify = RWQ...\n", "", {}},
      {"paths cleaned", kURL + "[install]\nsbin_dir = /usr/local//sbin/\nlogin_conf_dir = /etc/login.conf.d/\n"
                               "libexec_dir = /usr/./local/../lib/\ndata_dir =\nsysconf_dir = etc//torvex\n",
       "", [](Config& c) {
         c.SbinDir = "/usr/local/sbin";
         c.LoginConfDir = "/etc/login.conf.d/";
         c.LibexecDir = "/usr/lib";
         c.DataDir = "";
         c.SysconfDir = "etc/torvex";
       }},
      {"svn path and platform trimmed, not cleaned", kURL + "repo.svn = ./bin//svn\nrepo.platform = openbsd-amd64",
       "", [](Config& c) { c.SVNPath = "./bin//svn"; c.Platform = "openbsd-amd64"; }},
      {"first failure in file order", "bogus\n[ ]\n", "bad config line 1: bogus", {}},
      {"line failure before the final checks", "policy.require_hash = no\nx.y = 1\n",
       "unknown config key on line 2: x.y", {}},
      {"long line", kURL + "# " + std::string(70000, 'x') + "\n",
       "read {path}: line 3 is longer than 65536 bytes", {}},
  };
  return kCases;
}

TEST_F(LoadTest, TableOfCases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    base::Result<Config> got = LoadWith(kEnv);
    std::string error = c.error;
    if (std::size_t at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, path_);
    if (!error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    Config want = Defaults(path_, "https://r.example/torvex");
    if (c.want) c.want(want);
    ExpectSame(*got, want);
  }
}

TEST_F(LoadTest, ProcessEnvironmentByDefault) {
  ASSERT_EQ(::setenv("TORVEX_CONF_TEST_DIR", "/srv/t", 1), 0);
  Write(kURL + "local.state_dir = ${TORVEX_CONF_TEST_DIR}/state\n");
  base::Result<Config> got = Load(path_);
  ::unsetenv("TORVEX_CONF_TEST_DIR");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->StateDir, "/srv/t/state");
}

TEST_F(LoadTest, RelativePathIsMadeAbsolute) {
  Write(kURL);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  std::filesystem::create_directory(dir_ + "/sub");
  base::Result<Config> got = Load("./sub/../install.conf");
  std::filesystem::current_path(before);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ConfigPath, path_);
}

TEST_F(LoadTest, MissingFileIsTheOpenError) {
  base::Result<Config> got = Load(dir_ + "/absent.conf");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrNotExist)) << got.error().text();
}

// Root runs the svn program the file names and writes where it says, so
// the file must be one that only root (or the installer's own user) can
// have written.
TEST_F(LoadTest, RefusesFilesOthersCouldHaveWritten) {
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody) << nobody.error().text();
  if (::geteuid() == nobody->uid) GTEST_SKIP() << "needs to run as another user than nobody";
  const std::string unsafe = "unsafe installer configuration " + path_;

  struct Refusal {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Refusal> refusals = {
      {"owned by nobody", [&] { Write(kURL, 0644); ASSERT_EQ(::chown(path_.c_str(), nobody->uid, 0), 0); }},
      {"group-writable", [&] { Write(kURL, 0664); }},
      {"other-writable", [&] { Write(kURL, 0646); }},
      {"a directory", [&] { std::filesystem::remove(path_); std::filesystem::create_directory(path_); }},
      {"link to a file of nobody", [&] {
         const std::string target = dir_ + "/theirs.conf";
         std::ofstream(target) << kURL;
         ASSERT_EQ(::chown(target.c_str(), nobody->uid, nobody->gid), 0);
         ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
       }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(path_);
    r.make();
    base::Result<Config> got = Load(path_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), unsafe);
  }

  // A link to a root-owned file is read: the path is taken as given.
  std::filesystem::remove_all(path_);
  const std::string real = dir_ + "/real.conf";
  std::ofstream(real) << kURL;
  ::chmod(real.c_str(), 0600);
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  EXPECT_TRUE(Load(path_));
}

// Run by an unprivileged operator, the file may be the operator's own.
TEST_F(LoadTest, EffectiveUserMayOwnTheFile) {
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody) << nobody.error().text();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Write(kURL, 0644);
  const std::string root_owned = dir_ + "/root.conf";
  std::filesystem::copy_file(path_, root_owned);
  ASSERT_EQ(::chown(path_.c_str(), nobody->uid, nobody->gid), 0);
  const std::string daemon_owned = dir_ + "/daemon.conf";
  std::filesystem::copy_file(path_, daemon_owned);
  ASSERT_EQ(::chown(daemon_owned.c_str(), 1, 1), 0);

  base::Result<base::testing::ChildResult> child = base::testing::RunInChild([&] {
    if (!base::testing::DropTo(nobody->uid, nobody->gid)) return std::string("drop failed");
    std::string out;
    for (const std::string& p : {path_, root_owned, daemon_owned}) {
      base::Result<Config> c = Load(p);
      out += (c ? std::string("ok") : c.error().text()) + "\n";
    }
    return out;
  });
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(child->status, 0);
  EXPECT_EQ(child->output, "ok\nok\nunsafe installer configuration " + daemon_owned + "\n");
}

}  // namespace
}  // namespace torvex::serverinstall::config
