/*
 * Checks the updater's smaller helpers, mostly as tables of inputs and expected text: sandbox path
 * lists, restart hints, the lock path, backup names, removal of leftover temporary files and
 * verification of staged archives. The file tests work on real files below temporary directories,
 * since links, pipes and directories are what they tell apart. The archive verification tests
 * start from a complete staged bundle, damage one thing per case and compare the exact error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/manifest/archive_testing.hpp"
#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/updater/installed_file.hpp"
#include "internal/serverinstall/updater/archive_verify.hpp"
#include "internal/serverinstall/updater/file_install.hpp"
#include "internal/serverinstall/updater/resident_services.hpp"
#include "internal/serverinstall/updater/run_lock.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "internal/serverinstall/updater/unveil.hpp"

namespace torvex::serverinstall::updater {
namespace {

namespace fs = std::filesystem;

// Entries are keyed by directory and keep the order of first appearance. For /usr/local/sbin the
// calls bring r, then rwc, then r under a second label: the wider rights stay, the new label is
// joined with a plus sign, and the repeated target_dir is not doubled.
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
  // The file b.json and the config entry below lie in the same directory, so they should come out
  // as one entry with both labels.
  m.files = {{"a", "{sbin_dir}/a", "binary"}, {"b", "{sysconf_dir}/b.json", "file"}};
  m.configs = {{"b", "/etc/torvex/b.json"}};
  // Shares its directory with the file a, so it can show up only as an extra label on that entry.
  m.orphans = {{"{sbin_dir}/gone", ""}};
  // Disabled sandbox: an svn that cannot be found does not matter.
  base::Result<std::vector<unveilSpec>> base_list = r.baseUnveils();
  ASSERT_TRUE(base_list);
  EXPECT_TRUE(base_list->empty());
  // With false as the second argument the directories are listed for reading only; the loop below
  // passes true and expects rwc.
  EXPECT_EQ(r.manifestUnveils(m, false, {}),
            (std::vector<unveilSpec>{{"target_dir", "/usr/local/sbin", "r"},
                                     {"target_dir+config_dir", "/etc/torvex", "r"}}));
  // Only "remove" touches orphans, so only then does the orphan's label join the sbin entry. The
  // runner shares cfg, so changing the policy here reaches it without building a new one.
  for (const char* policy : {"keep", "warn", "remove"}) {
    cfg->OrphanFiles = policy;
    std::vector<unveilSpec> list = r.manifestUnveils(m, true, {});
    EXPECT_EQ(list[0].Label, std::string(policy) == "remove" ? "target_dir+orphan_dir" : "target_dir");
    EXPECT_EQ(list[0].Perms, "rwc");
  }
  state::HistoryEntry e;
  // The first file existed and has a copy, so its backup directory is needed for reading. The
  // second was new, with no backup path, and adds just its own directory, which must be writable
  // to take the file away.
  e.files = {{"/usr/local/sbin/a", "/b/1/usr/local/sbin/a", true}, {"/etc/x", "", false}};
  EXPECT_EQ(rollbackUnveils(e), (std::vector<unveilSpec>{{"target_dir", "/usr/local/sbin", "rwc"},
                                                         {"backup_dir", "/b/1/usr/local/sbin", "r"},
                                                         {"target_dir", "/etc", "rwc"}}));
}

TEST(ResidentServicesTest, Hints) {
  // An updated binary means that its running service still uses the old image, so torvex_links
  // must be named.
  const FilePlan links{"", "/usr/local/sbin/torvex-links", "UPDATE"};
  // An unchanged binary gives no hint by itself, as the last case shows.
  const FilePlan same{"", "/usr/local/sbin/torvex-public-authority", "UNCHANGED"};
  ConfigMigration mig;
  // A directory migration brings in torvex_public_authority although its binary is unchanged.
  mig.Directories = {{"/var/torvex-downloads", "/var/torvex-downloads/x", "_torvex-state", 0}};
  struct Case {
    std::vector<FilePlan> files;
    std::vector<ConfigMigration> migs;
    std::string platform, want;
  };
  // The second case passes links first but expects the authority first, so the order of the hints
  // does not follow the file list. The platform picks the last line: an rcctl command for openbsd,
  // a general sentence for linux. With nothing to restart, nothing at all is printed.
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
  // A configured path wins over the state directory and loses its surrounding blanks.
  EXPECT_EQ(runLockPath("  /run/x.lock ", "/var/s"), "/run/x.lock");
  // Without a configured path the lock sits beside the state directory, not in it: the suffix is
  // added to the directory's own name.
  EXPECT_EQ(runLockPath("", "/var/torvex/install-state"), "/var/torvex/install-state.lock");
  // A state directory of blanks counts as unset, which leaves the fixed default.
  EXPECT_EQ(runLockPath("", " "), "/var/run/torvex-install.lock");
}

TEST(FileInstallTest, BackupRelAndModes) {
  EXPECT_EQ(cleanBackupRel("/"), "target");
  EXPECT_EQ(cleanBackupRel("/usr/local/sbin/torvex-admin"), "usr/local/sbin/torvex-admin");
  // The ".." cancels a, and the doubled slash and "." drop out, so the result cannot climb out of
  // the backup directory.
  EXPECT_EQ(cleanBackupRel("//a/../b/./c"), "b/c");
}

TEST(FileInstallTest, StaleTemporaryFilesOfAKilledInstallGo) {
  base::Result<std::string> dir = base::MakeTempDir("stale-temps-");
  ASSERT_TRUE(dir);
  const std::string d = *dir;
  // Only the first name fits: a dot, the target's base name, the fixed middle, two numbers and
  // .tmp. The others differ by a letter in place of a number, another base name, a longer ending,
  // or by being the installed file itself.
  for (const char* name : {".a.torvex-install.12.345.tmp", ".a.torvex-install.x.345.tmp",
                           ".b.torvex-install.12.345.tmp", ".a.torvex-install.12.345.tmpx", "a"}) {
    std::ofstream(d + "/" + name) << "x";
  }
  // The name fits the pattern, so the link must go, while the file it points to must not be
  // touched.
  fs::create_symlink("/etc/passwd", d + "/.a.torvex-install.7.8.tmp");
  removeStaleInstallTemps(d + "/a");
  // A set, because directory iteration has no fixed order.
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
  // The root sits one level below the temporary directory, leaving room beside it for a link to
  // the root and for a path that lies outside.
  const std::string root = *dir + "/root";
  fs::create_directories(root + "/bin");
  std::ofstream(root + "/bin/a") << "a";
  // Both links lead to things inside the root, so a check of the final destination alone would
  // accept them; the test expects a refusal because a link is on the way.
  fs::create_symlink(root + "/bin/a", root + "/bin/link");
  fs::create_symlink(root + "/bin", root + "/dirlink");
  fs::create_symlink(root, *dir + "/rootlink");
  ::mkfifo((root + "/fifo").c_str(), 0600);
  struct Case {
    std::string root, path, error;
  };
  const std::string alias = "archive staging contains an alias or nonregular component: ";
  const std::string escapes = "archive staged file escapes its private root";
  // The alias errors name the first offending component, not the whole path: bin/a reached through
  // dirlink is reported as dirlink. A link in place of the root, a pipe and a directory get the
  // same message. The root itself, a path beside it and a relative root count as escapes.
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

// A sealed bundle staged below a private root, one file per entry.
struct StageFixture {
  std::string dir, root;
  manifest::Manifest m;
  std::vector<StagedFile> staged;
  // Declared before cfg, out and in, so it is default built first and gets its real value in the
  // constructor body, once those exist.
  Runner runner;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::ostringstream out;
  std::istringstream in;

  StageFixture() {
    dir = *base::MakeTempDir("archive-verify-");
    root = dir + "/r9-linux-amd64-stamp-1";
    m = manifest::testing::Bundle("linux-amd64");
    for (manifest::File& f : m.files) {
      f.group = "root";
      // Each file's content is its own target string, as Restage writes it, so the declared digest
      // matches without any stored test data.
      f.sha256 = base::Sha256Hex(f.target);
    }
    // Sealing comes after the entries are edited; the cases below that edit entries seal again as
    // well.
    manifest::testing::Seal(m);
    runner = NewRunner(cfg, nullptr, nullptr, out, in);
    Restage();
  }
  ~StageFixture() { fs::remove_all(dir); }
  // Rebuilds the files on disk and the staged list from the manifest as it stands, so a case that
  // edits the manifest can bring both back in line and leave only the intended fault.
  void Restage() {
    fs::remove_all(root);
    staged.clear();
    const manifest::Dirs dirs{cfg->SbinDir,     cfg->LibexecDir, cfg->SysconfDir,
                              cfg->SSHDConfDir, cfg->SSHKeysDir, cfg->LoginConfDir};
    for (const manifest::File& f : m.files) {
      StagedFile s;
      s.ManifestFile = f;
      s.Target = manifest::ResolveTarget(f.target, dirs);
      s.StagePath = root + "/" + f.source;
      s.SHA256 = base::Sha256Hex(f.target);
      // The mode is taken without a check, so a manifest entry whose mode does not parse must not
      // be used with this fixture.
      s.Mode = *parseMode(f.mode, f.kind);
      fs::create_directories(fs::path(s.StagePath).parent_path());
      // The stream is a temporary, closed at the end of the statement, so the content is written
      // out before anything reads it.
      std::ofstream(s.StagePath) << f.target;
      staged.push_back(s);
    }
  }
  base::Error Verify() { return runner.verifyArchiveStaged(base::Background(), m, staged, root); }
};

TEST(VerifyArchiveStagedTest, Table) {
  struct Case {
    std::string name;
    // The expected error is a function as well, because paths depend on the fixture's random
    // directory and some cases change the manifest first. It is called after the damage is done.
    std::function<void(StageFixture&)> spoil;
    std::function<std::string(StageFixture&)> error;
  };
  const auto none = [](StageFixture&) { return std::string(); };
  const std::vector<Case> cases = {
      {"complete", [](StageFixture&) {}, none},
      {"no declaration, nothing staged",
       [](StageFixture& f) {
         f.m.archive_formats.reset();
         // With no archive formats declared, an empty staged list is accepted.
         f.staged.clear();
       },
       none},
      {"upper-case staged digest",
       [](StageFixture& f) { f.staged[0].SHA256 = base::ToUpperASCII(f.staged[0].SHA256); }, none},
      {"one file short", [](StageFixture& f) { f.staged.pop_back(); },
       [](StageFixture&) { return std::string("archive staging does not contain the complete signed payload"); }},
      {"target differs", [](StageFixture& f) { f.staged[1].Target = "/usr/local/sbin/other"; },
       [](StageFixture& f) { return "archive staged component binding differs: " + f.m.files[1].target; }},
      {"two entries to one target",
       [](StageFixture& f) {
         // Restaging keeps files and manifest consistent, so the duplicate is the only thing
         // wrong.
         f.m.files[2].target = f.m.files[1].target;
         manifest::testing::Seal(f.m);
         f.Restage();
       },
       // The declaration's own check refuses it first.
       [](StageFixture& f) { return "archive bundle duplicates target \"" + f.m.files[1].target + "\""; }},
      {"owner ids differ", [](StageFixture& f) { f.staged[2].Ownership.UID = 1; },
       [](StageFixture& f) { return "archive staged component ownership differs: " + f.m.files[2].target; }},
      {"owner gone",
       [](StageFixture& f) {
         // A name that cannot be looked up gives the same message as ids that differ.
         f.m.files[3].owner = "no-such-account-x";
         manifest::testing::Seal(f.m);
         f.Restage();
       },
       [](StageFixture& f) { return "archive staged component ownership differs: " + f.m.files[3].target; }},
      {"stage path elsewhere", [](StageFixture& f) { f.staged[4].StagePath = f.root + "/elsewhere"; },
       [](StageFixture& f) { return "archive staged source binding differs: " + f.m.files[4].source; }},
      {"content changed, same size",
       [](StageFixture& f) {
         std::string text = f.m.files[5].target;
         // Flipping the lowest bit of the last character keeps the length, so only the digest can
         // reveal the change.
         text.back() ^= 1;
         std::ofstream(f.staged[5].StagePath, std::ios::trunc) << text;
       },
       [](StageFixture& f) { return "archive staged payload hash differs: " + f.m.files[5].source; }},
      {"file swapped for a link",
       [](StageFixture& f) {
         fs::remove(f.staged[6].StagePath);
         // The link leads to an ordinary file, so it must be refused for being a link and not for
         // what it points to.
         fs::create_symlink("/etc/passwd", f.staged[6].StagePath);
       },
       [](StageFixture& f) {
         return "archive staging contains an alias or nonregular component: " + f.staged[6].StagePath;
       }},
      {"stage directory swapped for a link",
       [](StageFixture& f) {
         // Every file is still reachable with its right content, so only a check of each directory
         // on the path finds the link. The error names that directory.
         fs::rename(f.root + "/payload", f.dir + "/moved");
         fs::create_symlink(f.dir + "/moved", f.root + "/payload");
       },
       [](StageFixture& f) {
         return "archive staging contains an alias or nonregular component: " + f.root + "/payload";
       }},
  };
  for (const Case& c : cases) {
    // A new fixture for every case keeps one case's damage away from the next.
    StageFixture f;
    c.spoil(f);
    EXPECT_EQ(f.Verify().text(), c.error(f)) << c.name;
  }
}

}  // namespace
}  // namespace torvex::serverinstall::updater
