#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/files.hpp"
#include "internal/serverinstall/updater/archive_verify.hpp"
#include "internal/serverinstall/updater/file_install.hpp"
#include "internal/serverinstall/updater/resident_services.hpp"
#include "internal/serverinstall/updater/run_lock.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "internal/serverinstall/updater/unveil.hpp"

namespace torvex::serverinstall::updater {
namespace {

namespace fs = std::filesystem;

TEST(UnveilTest, BuilderMergesByDirectory) {
  unveilBuilder b;
  b.add("target_dir", "/usr/local/sbin", "r");
  b.add("target_dir", "/etc/torvex", "r");
  b.add("config_dir", "/etc/torvex", "r");
  b.add("target_dir", "/usr/local/sbin", "rwc");
  b.add("config_dir", "/usr/local/sbin", "r");
  EXPECT_EQ(b.list(), (std::vector<unveilSpec>{{"target_dir+config_dir", "/usr/local/sbin", "rwc"},
                                               {"target_dir+config_dir", "/etc/torvex", "r"}}));
}

TEST(UnveilTest, ManifestAndRollbackLists) {
  auto cfg = std::make_shared<config::Config>();
  cfg->SVNPath = "no-such-svn-program";
  std::ostringstream out;
  std::istringstream in;
  Runner r = NewRunner(cfg, nullptr, nullptr, out, in);
  manifest::Manifest m;
  m.files = {{"a", "{sbin_dir}/a", "binary"}, {"b", "{sysconf_dir}/b.json", "file"}};
  m.configs = {{"b", "/etc/torvex/b.json"}};
  m.orphans = {{"{sbin_dir}/gone", ""}};
  // Disabled sandbox: an svn that cannot be found does not matter.
  base::Result<std::vector<unveilSpec>> base_list = r.baseUnveils();
  ASSERT_TRUE(base_list);
  EXPECT_TRUE(base_list->empty());
  EXPECT_EQ(r.manifestUnveils(m, false, {}),
            (std::vector<unveilSpec>{{"target_dir", "/usr/local/sbin", "r"},
                                     {"target_dir+config_dir", "/etc/torvex", "r"}}));
  for (const char* policy : {"keep", "warn", "remove"}) {
    cfg->OrphanFiles = policy;
    std::vector<unveilSpec> list = r.manifestUnveils(m, true, {});
    EXPECT_EQ(list[0].Label, std::string(policy) == "remove" ? "target_dir+orphan_dir" : "target_dir");
    EXPECT_EQ(list[0].Perms, "rwc");
  }
  state::HistoryEntry e;
  e.files = {{"/usr/local/sbin/a", "/b/1/usr/local/sbin/a", true}, {"/etc/x", "", false}};
  EXPECT_EQ(rollbackUnveils(e), (std::vector<unveilSpec>{{"target_dir", "/usr/local/sbin", "rwc"},
                                                         {"backup_dir", "/b/1/usr/local/sbin", "r"},
                                                         {"target_dir", "/etc", "rwc"}}));
}

TEST(ResidentServicesTest, Hints) {
  const FilePlan links{"", "/usr/local/sbin/torvex-links", "UPDATE"};
  const FilePlan same{"", "/usr/local/sbin/torvex-public-authority", "UNCHANGED"};
  ConfigMigration mig;
  mig.Directories = {{"/var/torvex-downloads", "/var/torvex-downloads/x", "_torvex-state", 0}};
  struct Case {
    std::vector<FilePlan> files;
    std::vector<ConfigMigration> migs;
    std::string platform, want;
  };
  const Case cases[] = {
      {{links}, {}, "linux",
       "[UP] resident services still running the previous image or configuration: torvex_links\n"
       "[UP] they keep their startup image, paths and sandbox; restart to finish the upgrade:\n"
       "[UP]     if you run them, restart with your service manager: torvex_links\n"},
      {{links, same}, {mig}, "openbsd",
       "[UP] resident services still running the previous image or configuration: "
       "torvex_public_authority torvex_links\n"
       "[UP] they keep their startup image, paths and sandbox; restart to finish the upgrade:\n"
       "[UP]     rcctl restart torvex_public_authority torvex_links\n"},
      {{same}, {}, "linux", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    reportResidentServices(&out, c.platform, c.files, c.migs);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(RunLockTest, Path) {
  EXPECT_EQ(runLockPath("  /run/x.lock ", "/var/s"), "/run/x.lock");
  EXPECT_EQ(runLockPath("", "/var/torvex/install-state"), "/var/torvex/install-state.lock");
  EXPECT_EQ(runLockPath("", " "), "/var/run/torvex-install.lock");
}

TEST(FileInstallTest, BackupRelAndModes) {
  EXPECT_EQ(cleanBackupRel("/"), "target");
  EXPECT_EQ(cleanBackupRel("/usr/local/sbin/torvex-admin"), "usr/local/sbin/torvex-admin");
  EXPECT_EQ(cleanBackupRel("//a/../b/./c"), "b/c");
}

TEST(FileInstallTest, StaleTemporaryFilesOfAKilledInstallGo) {
  base::Result<std::string> dir = base::MakeTempDir("stale-temps-");
  ASSERT_TRUE(dir);
  const std::string d = *dir;
  for (const char* name : {".a.torvex-install.12.345.tmp", ".a.torvex-install.x.345.tmp",
                           ".b.torvex-install.12.345.tmp", ".a.torvex-install.12.345.tmpx", "a"}) {
    std::ofstream(d + "/" + name) << "x";
  }
  fs::create_symlink("/etc/passwd", d + "/.a.torvex-install.7.8.tmp");
  removeStaleInstallTemps(d + "/a");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".a.torvex-install.x.345.tmp", ".b.torvex-install.12.345.tmp",
                                         ".a.torvex-install.12.345.tmpx", "a"}));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  fs::remove_all(d);
}

TEST(ArchiveStagedRegularTest, Table) {
  base::Result<std::string> dir = base::MakeTempDir("archive-staged-");
  ASSERT_TRUE(dir);
  const std::string root = *dir + "/root";
  fs::create_directories(root + "/bin");
  std::ofstream(root + "/bin/a") << "a";
  fs::create_symlink(root + "/bin/a", root + "/bin/link");
  fs::create_symlink(root + "/bin", root + "/dirlink");
  fs::create_symlink(root, *dir + "/rootlink");
  ::mkfifo((root + "/fifo").c_str(), 0600);
  struct Case {
    std::string root, path, error;
  };
  const std::string alias = "archive staging contains an alias or nonregular component: ";
  const std::string escapes = "archive staged file escapes its private root";
  const Case cases[] = {
      {root, root + "/bin/a", ""},
      {root, root + "/bin/link", alias + root + "/bin/link"},
      {root, root + "/dirlink/a", alias + root + "/dirlink"},
      {*dir + "/rootlink", *dir + "/rootlink/bin/a", alias + *dir + "/rootlink"},
      {root, root + "/fifo", alias + root + "/fifo"},
      {root, root + "/bin", alias + root + "/bin"},
      {root, root, escapes},
      {root, *dir + "/other", escapes},
      {"relative", "relative/x", escapes},
  };
  for (const Case& c : cases) {
    base::Error err = archiveStagedRegular(c.root, c.path);
    EXPECT_EQ(err.text(), c.error) << c.path;
  }
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::serverinstall::updater
