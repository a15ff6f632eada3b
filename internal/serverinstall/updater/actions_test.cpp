/*
 * Runs the updater's Apply, Check, Rollback, Purge and Adopt actions on real files in a temporary
 * tree, with an in-memory repository and a backend that records its calls. A test publishes signed
 * releases, runs actions through runner_, then compares the files on disk, the saved state and the
 * printed lines with what the release should have left. Publish notes each release's payloads in
 * releases_, and ExpectInstalled judges the disk by that record. Hooks such as installCheckpoint
 * are globals shared by the tests, so TearDown must reset them. The crash tests fork a child, kill
 * it at a named checkpoint and let the parent's next action recover.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "internal/releaseenvelope/signify.hpp"
#include "internal/releaseenvelope/testing.hpp"
#include "internal/serverinstall/manifest/channel.hpp"
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/action_testing.hpp"
#include "internal/serverinstall/updater/file_install.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

namespace fs = std::filesystem;
using releaseenvelope::testing::SignifyKey;

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// non-empty content instead of stopping the test.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any action can read it. Truncating keeps an existing file's mode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
// Uses lstat, so a link reports its own mode and not its target's. The 07777 mask keeps the setuid
// bit that a mode such as 4750 carries; a missing path gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One payload file of a test release.
struct Payload {
  // The source is relative to the release's platform directory, the target starts with a
  // placeholder such as {sbin_dir}, and the mode is octal text.
  std::string source, target, mode, content;
};

class ActionsTest : public ::testing::Test {
 protected:
  // The runner shares config_ with the test, so a test can change a setting after SetUp and the
  // next action sees it. Each test gets its own temporary tree, which keeps paths from one test
  // out of another.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("updater-actions-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    base::Result<SignifyKey> key = SignifyKey::Generate();
    ASSERT_TRUE(key);
    key_.emplace(std::move(*key));
    base::Result<std::string> pub = releaseenvelope::CanonicalSignifyPublicKey(key_->PublicKeyFile());
    ASSERT_TRUE(pub);
    config_->SignifyPubkey = *pub;
    config_->SbinDir = dir_ + "/sbin";
    config_->LibexecDir = dir_ + "/libexec";
    config_->SysconfDir = dir_ + "/etc/torvex";
    config_->SSHDConfDir = dir_ + "/etc/ssh/sshd_config.d";
    config_->SSHKeysDir = dir_ + "/etc/ssh";
    config_->LoginConfDir = dir_ + "/etc/login.conf.d";
    config_->DataDir = dir_ + "/var/torvex";
    config_->StateDir = dir_ + "/var/torvex/install-state";
    config_->StageDir = dir_ + "/var/torvex/install-stage";
    config_->BackupDir = dir_ + "/var/torvex/install-backup";
    config_->LockPath = "";
    config_->OrphanFiles = "remove";
    // Both files hold the same bytes from the start, so a purge has a saved sshd_config to
    // restore. FailedFirstInstallTakesOffWhatItMade deletes the second one because it needs the
    // run itself to create it.
    Write(config_->SSHKeysDir + "/sshd_config", "Port 22\n");
    Write(config_->SSHKeysDir + "/sshd_config.torvex-before-install", "Port 22\n");
    runner_ = NewRunner(config_, repo_, backend_, out_, in_);
    saved_cron_ = removeCapacityCronRows;
    // Reads cron_rows_ when called, not now, so a test can set the rows just before its purge. The
    // lambda holds the fixture's address and must not outlive it, which is why the saved function
    // is put back.
    removeCapacityCronRows = [this]() -> base::Result<std::vector<std::string>> {
      return cron_rows_;
    };
  }
  void TearDown() override {
    removeCapacityCronRows = saved_cron_;
    // Tests install hooks that capture their own locals by reference. Leaving one set would let
    // the next test call into a dead stack frame.
    installCheckpoint = nullptr;
    tempInstallRandom = nullptr;
    removeBackupSeam = nullptr;
    fs::remove_all(dir_);
  }

  // Signs the bytes stored under the path at this moment, so content changed later no longer
  // matches its signature. An assertion failing here returns from this helper only, not from the
  // test.
  void Sign(const std::string& path) {
    base::Result<std::string> sig = key_->Sign(repo_->files[path]);
    ASSERT_TRUE(sig);
    repo_->files[path + ".sig"] = *sig;
  }
  template <class T>
  void Put(const std::string& path, const T& record) {
    base::Result<std::string> text = base::json::EncodeIndented(record);
    ASSERT_TRUE(text);
    // The newline is added before signing because the signature has to cover the exact bytes the
    // repository serves.
    repo_->files[path] = *text + "\n";
    Sign(path);
  }
  // Publishes release `id` with `files` and makes it the channel's.
  void Publish(const std::string& id, std::uint64_t seq, const std::vector<Payload>& files,
               const std::vector<std::string>& orphans = {}) {
    manifest::Manifest m;
    m.schema_version = 2;
    m.release_id = id;
    m.platform = "linux-amd64";
    m.sequence = seq;
    m.security_epoch = 1;
    // This local has the same name as the namespace, yet base::Sha256Hex below still resolves,
    // since a name before :: is looked up only among namespaces and types.
    const std::string base = "releases/" + id + "/linux-amd64/";
    for (const Payload& p : files) {
      manifest::File f;
      f.source = p.source;
      f.target = p.target;
      f.kind = "file";
      f.mode = p.mode;
      f.owner = "root";
      f.group = "root";
      // Payloads get no signature of their own. They are bound to the signed manifest by this
      // hash, so changing a stored payload afterwards shows up as a sha256 mismatch.
      f.sha256 = base::Sha256Hex(p.content);
      m.files.push_back(f);
      repo_->files[base + p.source] = p.content;
    }
    for (const std::string& o : orphans) m.orphans.push_back({o, "retired"});
    m.configs = configs_;
    Put(base + "manifest.json", m);
    manifest::Channel c;
    c.schema_version = 1;
    c.release_id = id;
    // The {platform} part stays literal in the channel record, while the manifest itself is stored
    // under linux-amd64.
    c.manifest = "releases/" + id + "/{platform}/manifest.json";
    c.sequence = seq;
    c.security_epoch = 1;
    // Overwrites the one channel record, so the release published last is the current one. Files
    // of earlier releases stay in repo_.
    Put("channels/stable.json", c);
    releases_[id] = files;
  }
  // Together with R2 this covers the plan's cases: torvex-admin and torvex.conf change, helper is
  // identical in both, old-tool exists only here and new-tool only in R2. Changing one set alters
  // what the upgrade tests expect.
  std::vector<Payload> R1() {
    return {{"bin/torvex-admin", "{sbin_dir}/torvex-admin", "0755", "admin one\n"},
            {"bin/helper", "{libexec_dir}/torvex/helper", "4750", "helper one\n"},
            {"conf/torvex.conf", "{sshd_conf_dir}/torvex.conf", "0644", "Match User a\n"},
            {"bin/old-tool", "{sbin_dir}/old-tool", "0755", "old tool\n"}};
  }
  std::vector<Payload> R2() {
    return {{"bin/torvex-admin", "{sbin_dir}/torvex-admin", "0755", "admin two, longer\n"},
            {"bin/helper", "{libexec_dir}/torvex/helper", "4750", "helper one\n"},
            {"conf/torvex.conf", "{sshd_conf_dir}/torvex.conf", "0644", "Match User b\n"},
            {"bin/new-tool", "{sbin_dir}/new-tool", "0755", "new tool\n"}};
  }
  // Replaces a leading placeholder with its configured directory: {sbin_dir}/old-tool becomes the
  // temporary tree's sbin/old-tool. A target with another placeholder comes back unchanged.
  std::string Target(const std::string& t) {
    std::string out = t;
    const std::pair<const char*, std::string> vars[] = {{"{sbin_dir}", config_->SbinDir},
                                                        {"{libexec_dir}", config_->LibexecDir},
                                                        {"{sshd_conf_dir}", config_->SSHDConfDir}};
    for (const auto& [v, d] : vars) {
      if (out.rfind(v, 0) == 0) out = d + out.substr(std::string(v).size());
    }
    return out;
  }
  // Every target of either release holds wholly the bytes `id` installed
  // (absent when `id` does not carry it).
  void ExpectInstalled(const std::string& id) {
    // Collects the targets of every published release, not just the expected one, so a file left
    // behind by another release is noticed as well.
    std::set<std::string> all;
    for (const auto& [rid, files] : releases_) {
      for (const Payload& p : files) all.insert(p.target);
    }
    for (const std::string& t : all) {
      std::optional<Payload> want;
      // An empty id leaves every target unwanted, which is how tests ask for a host with nothing
      // installed.
      if (!id.empty()) {
        for (const Payload& p : releases_[id]) {
          if (p.target == t) want = p;
        }
      }
      const std::string path = Target(t);
      if (!want) {
        EXPECT_FALSE(fs::exists(path)) << id << " " << path;
        continue;
      }
      EXPECT_EQ(Read(path), want->content) << id << " " << path;
      // The mode text is parsed as octal: "4750" becomes 04750, so a lost setuid bit on helper
      // fails here.
      EXPECT_EQ(ModeOf(path), std::stoul(want->mode, nullptr, 8)) << path;
    }
  }
  // No temporary file in any target directory; the backup directory holds
  // exactly the history's directories.
  void ExpectClean() {
    for (const std::string& d : {config_->SbinDir, config_->LibexecDir + "/torvex", config_->SSHDConfDir}) {
      if (!fs::exists(d)) continue;
      for (const auto& e : fs::directory_iterator(d)) {
        // Matches the infix of the installer's temporary names, for instance
        // .torvex-admin.torvex-install.<pid>.<random>.tmp.
        EXPECT_EQ(e.path().filename().string().find(".torvex-install."), std::string::npos) << e.path();
      }
    }
    base::Result<state::State> st = state::Load(config_->StateDir);
    ASSERT_TRUE(st) << st.error().text();
    std::set<std::string> named, present;
    for (const state::HistoryEntry& e : st->history) named.insert(e.backup_dir);
    if (fs::exists(config_->BackupDir)) {
      for (const auto& e : fs::directory_iterator(config_->BackupDir)) present.insert(e.path().string());
    }
    // Equality checks both directions: no backup directory without a history entry, and no history
    // entry whose directory is gone.
    EXPECT_EQ(present, named);
  }
  // The backend removed every account, the group and the home, the aliases
  // before the account whose group they share.
  void ExpectEverythingMadeRemovedInReverse() {
    // Filters the recorded calls down to removals and compares them as a list, so order, omissions
    // and repeats all count. Callers clear backend_->calls before the action they want judged.
    std::vector<std::string> removals;
    for (const std::string& c : backend_->calls) {
      if (c.rfind("userdel ", 0) == 0 || c.rfind("groupdel ", 0) == 0 || c.rfind("rmhome ", 0) == 0) {
        removals.push_back(c);
      }
    }
    EXPECT_EQ(removals, (std::vector<std::string>{
                            "userdel _torvex-links", "userdel _torvex-recovery", "userdel _torvex-data",
                            "userdel _torvex-client", "userdel _torvex-tunnel", "userdel _torvex-onboard",
                            "userdel _torvex-state", "groupdel _torvex-public", "rmhome /var/empty"}));
  }
  // The returned error converts to true on failure, so ASSERT_FALSE(Apply()) means the run
  // succeeded. Without a release id the channel's current release is taken.
  base::Error Apply(const std::string& release = "", bool dry = false) {
    Options o;
    o.ReleaseID = release;
    o.DryRun = dry;
    o.Yes = true;
    return runner_.Apply(base::Background(), o);
  }
  // Empties the stream as it reads it, so later checks see only what the next action prints.
  std::string TakeOut() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  // The newline anchors the end of the line but nothing anchors its start. "KEEP x" therefore does
  // not match "  KEEP x (existed before install)", while "REMOVE x" would also be found inside
  // "UNDO REMOVE x".
  static bool Has(const std::string& out, const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
  }

  std::string dir_;
  std::optional<SignifyKey> key_;
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  std::shared_ptr<testing::MemoryRepository> repo_ = std::make_shared<testing::MemoryRepository>();
  std::shared_ptr<testing::FakeBackend> backend_ = std::make_shared<testing::FakeBackend>();
  // The runner is given these two streams, so they are declared before it and are destroyed after
  // it.
  std::ostringstream out_;
  std::istringstream in_;
  Runner runner_;
  // Keyed by release id; publishing an id again replaces its payload list.
  std::map<std::string, std::vector<Payload>> releases_;
  std::vector<std::string> cron_rows_;
  std::vector<manifest::ConfigContract> configs_;
  std::function<base::Result<std::vector<std::string>>()> saved_cron_;
};

// Walks one host through its whole life. Each step relies on the state and history left by the one
// before, so steps cannot be reordered or dropped without changing the later expectations.
TEST_F(ActionsTest, CheckDryRunApplyUpgradeRollbackPurge) {
  Publish("r1", 1, R1());
  ASSERT_FALSE(runner_.Check(base::Background(), {})) << out_.str();
  ASSERT_FALSE(Apply("", true)) << out_.str();
  std::string out = TakeOut();
  EXPECT_NE(out.find("[UP] installed=- available=r1 (first install)\n"), std::string::npos) << out;
  // The plan shows only the first 12 hex digits of the hash.
  EXPECT_TRUE(Has(out, "ADD " + config_->SbinDir + "/torvex-admin sha256=" +
                           base::Sha256Hex("admin one\n").substr(0, 12) +
                           " owner=root group=root mode=0755"))
      << out;
  // A dry run must leave no trace: no target, no stage directory and no state file.
  ExpectInstalled("");
  EXPECT_FALSE(fs::exists(config_->StageDir));
  EXPECT_FALSE(fs::exists(config_->StateDir + "/state.json"));

  ASSERT_FALSE(Apply()) << out_.str();
  out = TakeOut();
  EXPECT_TRUE(Has(out, "[UP] installed release=r1 files=4")) << out;
  EXPECT_TRUE(Has(out, "INSTALL " + config_->LibexecDir + "/torvex/helper")) << out;
  ExpectInstalled("r1");
  ExpectClean();
  EXPECT_TRUE(fs::is_empty(config_->StageDir));
  EXPECT_FALSE(fs::exists(config_->StateDir + "/transaction.json"));
  // Four files were installed but only one is an sshd fragment, and the reload happens once for
  // the run.
  EXPECT_EQ(std::count(backend_->calls.begin(), backend_->calls.end(), "reload"), 1);

  // old-tool is listed as an orphan here, and SetUp sets OrphanFiles to "remove", so the upgrade
  // deletes it and reports REMOVE-ORPHAN.
  Publish("r2", 2, R2(), {"{sbin_dir}/old-tool"});
  backend_->calls.clear();
  ASSERT_FALSE(Apply()) << out_.str();
  out = TakeOut();
  EXPECT_NE(out.find("UPDATE " + config_->SbinDir + "/torvex-admin "), std::string::npos) << out;
  EXPECT_NE(out.find("UNCHANGED " + config_->LibexecDir + "/torvex/helper "), std::string::npos) << out;
  EXPECT_NE(out.find("ADD " + config_->SbinDir + "/new-tool "), std::string::npos) << out;
  EXPECT_TRUE(Has(out, "REMOVE-ORPHAN " + config_->SbinDir + "/old-tool")) << out;
  // Comparing the whole list also proves that an upgrade repeats none of the first-install tasks.
  EXPECT_EQ(backend_->calls, std::vector<std::string>{"reload"});
  ExpectInstalled("r2");
  ExpectClean();
  // The same release again: its fragment is unchanged, so no reload.
  backend_->calls.clear();
  ASSERT_FALSE(Apply("r2")) << out_.str();
  EXPECT_NE(TakeOut().find("UNCHANGED " + config_->SSHDConfDir + "/torvex.conf "), std::string::npos);
  EXPECT_TRUE(backend_->calls.empty());
  // Applying r2 a second time added its own history entry. This rollback consumes it and lands on
  // r2 again, the next one returns to r1, and the third returns to nothing installed.
  ASSERT_FALSE(runner_.Rollback());
  TakeOut();

  ASSERT_FALSE(runner_.Rollback()) << out_.str();
  out = TakeOut();
  EXPECT_TRUE(Has(out, "RESTORE " + config_->SbinDir + "/torvex-admin")) << out;
  EXPECT_TRUE(Has(out, "REMOVE " + config_->SbinDir + "/new-tool")) << out;
  EXPECT_TRUE(Has(out, "RESTORE " + config_->SbinDir + "/old-tool")) << out;
  // The restored fragment is not in effect until sshd reloads, and the rollback tells the operator
  // to do that by hand.
  EXPECT_TRUE(Has(out, "WARN: sshd fragment restored; run 'rcctl reload sshd' (or systemctl) manually"));
  EXPECT_TRUE(Has(out, "[UP] rollback ok release=r1")) << out;
  ExpectInstalled("r1");
  ExpectClean();

  ASSERT_FALSE(runner_.Rollback()) << out_.str();
  // A dash stands for no release: undoing the first install leaves the host without one.
  EXPECT_TRUE(Has(TakeOut(), "[UP] rollback ok release=-"));
  ExpectInstalled("");
  ExpectClean();
  // An empty history is an error, not a silent success.
  base::Error none = runner_.Rollback();
  EXPECT_EQ(none.text(), "no install history to roll back");

  cron_rows_ = {"* * * * * 'x' # torvex-capacity-v1"};
  // The first flag asks for a wipe and the second answers the confirmation in advance, so nothing
  // is read from in_. Purge works although the rollbacks removed every payload, because the
  // installer's state still exists; once that is gone the second purge is refused.
  ASSERT_FALSE(runner_.Purge({false, true})) << out_.str();
  out = TakeOut();
  EXPECT_TRUE(Has(out, "REMOVE-CRON * * * * * 'x' # torvex-capacity-v1")) << out;
  EXPECT_TRUE(Has(out, "RESTORE " + config_->SSHKeysDir + "/sshd_config")) << out;
  EXPECT_TRUE(Has(out, "[UP] purge complete")) << out;
  EXPECT_EQ(runner_.Purge({false, true}).text(), "nothing installed (no state found)");
}

TEST_F(ActionsTest, PurgeKeepsWhatExistedBeforeAndRemovesAccountsInReverse) {
  Publish("r1", 1, R1());
  // The file is there before the install, so the installer overwrites something it did not create
  // and must remember that.
  Write(config_->SbinDir + "/torvex-admin", "hand made\n");
  // With these two set, the group and the home count as made by the run, so the removal list
  // checked below includes them.
  backend_->create_group = true;
  backend_->create_home = true;
  ASSERT_FALSE(Apply()) << out_.str();
  // Separates three possible outcomes: purge must neither delete the file nor bring back "hand
  // made", but leave the bytes it finds.
  Write(config_->SbinDir + "/torvex-admin", "changed since\n");
  TakeOut();
  backend_->calls.clear();
  in_.str("Yes\n");
  ASSERT_FALSE(runner_.Purge({false, false})) << out_.str();
  const std::string out = TakeOut();
  // The indented line belongs to the plan shown before the question, the unindented one to the
  // action as it is carried out.
  EXPECT_TRUE(Has(out, "  KEEP " + config_->SbinDir + "/torvex-admin (existed before install)")) << out;
  EXPECT_TRUE(Has(out, "KEEP " + config_->SbinDir + "/torvex-admin")) << out;
  EXPECT_TRUE(Has(out, "REMOVE " + config_->SbinDir + "/old-tool")) << out;
  EXPECT_EQ(Read(config_->SbinDir + "/torvex-admin"), "changed since\n");
  EXPECT_FALSE(fs::exists(config_->SbinDir + "/old-tool"));
  ExpectEverythingMadeRemovedInReverse();
  EXPECT_TRUE(Has(out, "  REMOVE-HOME /var/empty (when empty)")) << out;
  EXPECT_TRUE(Has(out, "REMOVE-HOME /var/empty")) << out;
  EXPECT_TRUE(Has(out, "WARN: " + config_->DataDir + " and " + config_->SysconfDir + " were NOT removed."));
}

// A first install that fails before its system record is kept leaves the
// host as it found it, and the next run installs from scratch.
TEST_F(ActionsTest, FailedFirstInstallTakesOffWhatItMade) {
  const std::string var = dir_ + "/var/torvex";
  const std::string config = config_->SSHKeysDir + "/sshd_config";
  const std::string backup = config + ".torvex-before-install";
  // fail_at names the backend call that breaks. staged is false for the case that fails while
  // payloads are still being fetched, before any target is replaced.
  struct Case {
    std::string name;
    std::string fail_at;
    bool staged;
  } cases[] = {{"reload", "reload", true}, {"fetch", "", false}};
  // Of the directories on the way to the installed files only this one was
  // there before.
  fs::create_directories(config_->LibexecDir);
  // Giving the directory to another user needs root. The unusual owner and mode make it visible
  // below if the undo removed and recreated the directory or altered it.
  ASSERT_EQ(::chown(config_->LibexecDir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(config_->LibexecDir.c_str(), 0711), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp left a backup here. It has to go, since copy_file in the checkpoint throws when its
    // destination exists, and the undo should find a backup made by this run.
    fs::remove(backup);
    fs::create_directories(var);
    // Starts at 0755 so the 0700 set in the checkpoint is a change the undo has to reverse.
    fs::permissions(var, fs::perms(0755));
    // The true entry is removed together with its contents: service-repo goes although db/uuid is
    // inside. The false ones go only when empty, so sessions is kept for its foreign file, and
    // onboarding can go once tickets is gone.
    backend_->paths = {{var, false},
                       {var + "/onboarding", false},
                       {var + "/onboarding/tickets", false},
                       {var + "/sessions", false},
                       {var + "/service-repo", true},
                       {config_->SysconfDir, false},
                       {config_->SysconfDir + "/otp.pepper", false}};
    backend_->fail_at = c.fail_at;
    backend_->create_group = true;
    backend_->create_home = true;
    backend_->calls.clear();
    Publish("r1", 1, R1());
    // The signed manifest still lists helper, so the run gets past verification of the manifest
    // and fails when it fetches this file.
    if (!c.staged) repo_->files.erase("releases/r1/linux-amd64/bin/helper");
    // The host steps of the fake backend, as the Linux one takes them.
    installCheckpoint = [&](std::string_view name) {
      // Acts at a single checkpoint, after the payload files are in place, so the later reload
      // failure has both files and host changes to undo.
      if (name != "install-done") return;
      fs::permissions(var, fs::perms(0700));
      fs::create_directories(var + "/onboarding/tickets");
      fs::create_directories(var + "/service-repo/db");
      Write(var + "/service-repo/db/uuid", "u\n");
      Write(var + "/sessions/foreign", "not the run's\n");
      Write(config_->SysconfDir + "/otp.pepper", "pepper\n");
      // The copy must come before the rewrite; the other way round the backup would hold the
      // altered text and the undo would restore that.
      fs::copy_file(config, backup);
      Write(config, "Port 22\nMatch all\nInclude x\n");
    };
    base::Error err = Apply();
    // Cleared at once because the successful Apply at the end of the test would otherwise make
    // these host changes again.
    installCheckpoint = nullptr;
    ASSERT_TRUE(err);
    const std::string out = TakeOut();
    // The caller must get the original failure, not a message from the undo that follows it.
    EXPECT_EQ(err.text().rfind(c.staged ? "reload sshd: reload broke" : "svn cat ", 0), 0u) << err.text();
    EXPECT_TRUE(Has(out, "[SYS] first install failed: undoing its host changes")) << out;
    // Any warning would mean that an undo step did not go through.
    EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
    ExpectEverythingMadeRemovedInReverse();
    ExpectInstalled("");
    EXPECT_FALSE(fs::exists(config_->StateDir + "/state.json"));
    EXPECT_FALSE(fs::exists(config_->StateDir + "/transaction.json"));
    EXPECT_EQ(Read(config), "Port 22\n");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(ModeOf(var), 0755u);
    for (const std::string& made :
         {config_->SbinDir, config_->LibexecDir + "/torvex", config_->SSHDConfDir}) {
      EXPECT_FALSE(fs::exists(made)) << made;
    }
    struct stat kept {};
    ASSERT_EQ(::lstat(config_->LibexecDir.c_str(), &kept), 0);
    // Its child torvex was made by the run and removed, while this directory keeps owner, group
    // and mode.
    EXPECT_EQ(kept.st_mode & 07777, 0711u);
    EXPECT_EQ(kept.st_uid, 65534u);
    EXPECT_EQ(kept.st_gid, 65534u);
    if (c.staged) {
      for (const std::string& line : std::vector<std::string>{
               "UNDO RESTORE " + config,
               "[RECOVERY] restored pre-upgrade files for interrupted release=r1",
               "UNDO REMOVE " + config_->SysconfDir + "/otp.pepper",
               "UNDO REMOVE " + config_->SysconfDir, "UNDO REMOVE " + var + "/service-repo",
               "UNDO KEEP " + var + "/sessions (not empty)", "UNDO REMOVE " + var + "/onboarding",
               "UNDO RESTORE " + var, "UNDO REMOVE " + config_->LibexecDir + "/torvex",
               "UNDO REMOVE " + config_->SbinDir, "UNDO REMOVE " + config_->SSHDConfDir}) {
        EXPECT_TRUE(Has(out, line)) << line << "\n" << out;
      }
      // Only what the run did not make is left.
      EXPECT_EQ(Read(var + "/sessions/foreign"), "not the run's\n");
      // The undo rightly leaves this directory, so the test removes it to give the next case the
      // same starting point.
      fs::remove_all(var + "/sessions");
      EXPECT_FALSE(fs::exists(var + "/onboarding"));
      EXPECT_FALSE(fs::exists(var + "/service-repo"));
      EXPECT_FALSE(fs::exists(config_->SysconfDir));
    }
    // These hold for both cases, so the accounts, the group and the home are already made when a
    // fetch fails.
    for (const char* line : {"UNDO REMOVE-USER _torvex-state", "UNDO REMOVE-GROUP _torvex-public",
                             "UNDO REMOVE-HOME /var/empty"}) {
      EXPECT_TRUE(Has(out, line)) << line << "\n" << out;
    }
  }
  backend_->fail_at = "";
  // Publishing again puts the helper payload back, which the fetch case erased.
  Publish("r1", 1, R1());
  ASSERT_FALSE(Apply()) << out_.str();
  ExpectInstalled("r1");
  base::Result<state::State> st = state::Load(config_->StateDir);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(st->system.has_value());
  // Seven matches the seven userdel lines in ExpectEverythingMadeRemovedInReverse. A smaller
  // number would mean that the failed runs left accounts behind or in the record.
  EXPECT_EQ(st->system->users_created.size(), 7u);
}

TEST_F(ActionsTest, PurgeAnsweredNoOrEmptyIsCancelled) {
  Publish("r1", 1, R1());
  ASSERT_FALSE(Apply());
  // A bare newline counts as a refusal: purge returns an error and r1 stays complete.
  in_.str("\n");
  EXPECT_EQ(runner_.Purge({false, false}).text(), "purge cancelled");
  ExpectInstalled("r1");
}

TEST_F(ActionsTest, WipeOfRootOrRelativeIsRefusedBeforeAnythingGoes) {
  Publish("r1", 1, R1());
  ASSERT_FALSE(Apply());
  // The second value is absolute and looks harmless but resolves to the root, so comparing the
  // text with "/" is not enough. The third is relative and would depend on the working directory.
  for (const std::string& bad : {std::string("/"), std::string("/var/.."), std::string("var/torvex")}) {
    config_->DataDir = bad;
    EXPECT_EQ(runner_.Purge({true, true}).text(),
              "wipe " + bad + ": not an absolute dedicated directory");
    // Checked after each refusal, because a purge that validated the path late would already have
    // removed payloads.
    ExpectInstalled("r1");
  }
  config_->DataDir = dir_ + "/var/torvex";
  Write(config_->SysconfDir + "/server.json", "{}");
  ASSERT_FALSE(runner_.Purge({true, true})) << out_.str();
  const std::string out = TakeOut();
  EXPECT_TRUE(Has(out, "  WIPE " + config_->DataDir + " (operational state \u2014 irreversible)"));
  // The trailing newline skips the plan's line, which goes on after the path, and finds the
  // action's line. The data directory has to be wiped before the configuration directory.
  EXPECT_LT(out.find("WIPE " + config_->DataDir + "\n"), out.find("WIPE " + config_->SysconfDir + "\n"));
  EXPECT_FALSE(fs::exists(config_->DataDir));
  EXPECT_FALSE(fs::exists(config_->SysconfDir));
  // Only the dedicated directory goes; its parent holds things that belong to others.
  EXPECT_TRUE(fs::exists(dir_ + "/etc"));
}

// The state account can swap the stage, backup and lock names for links:
// each is refused and what the link points at stays.
TEST_F(ActionsTest, LinkedStageBackupAndLockAreRefused) {
  Publish("r1", 1, R1());
  const std::string marker = dir_ + "/marker";
  Write(marker + "/keep", "keep\n");
  fs::create_directories(dir_ + "/var/torvex");
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {config_->StageDir, "unsafe installer stage directory " + config_->StageDir},
      {config_->BackupDir, "unsafe installer backup directory " + config_->BackupDir},
      {config_->StateDir + ".lock", "unsafe installer lock " + config_->StateDir + ".lock"},
  };
  for (const Case& c : cases) {
    fs::remove(c.path);
    // The lock is opened as a file, so its link points to one, while the stage and backup links
    // point to the directory. Refusal must come before anything is written, locked or cleared
    // through the link.
    fs::create_symlink(c.path == config_->StateDir + ".lock" ? marker + "/keep" : marker, c.path);
    EXPECT_EQ(Apply().text(), c.error);
    EXPECT_EQ(Read(marker + "/keep"), "keep\n");
    EXPECT_EQ(fs::directory_iterator(marker)->path().filename(), "keep");
    fs::remove(c.path);
  }
  ExpectInstalled("");
  // A directory others may write is no better than a link.
  fs::create_directories(config_->StageDir);
  ::chmod(config_->StageDir.c_str(), 0777);
  // The mode is set with chmod since the umask would trim it at creation. With 0777 another user
  // could swap staged payloads, so the directory is refused like a link.
  EXPECT_EQ(Apply().text(), "unsafe installer stage directory " + config_->StageDir);
}

TEST_F(ActionsTest, PlantedTemporaryNameIsNotFollowed) {
  Publish("r1", 1, R1());
  // Fixing the random part makes the temporary name predictable, so the test can occupy it in
  // advance.
  tempInstallRandom = [] { return std::string("fixed"); };
  const std::string marker = dir_ + "/marker";
  Write(marker, "marker\n");
  fs::create_directories(config_->SbinDir);
  // The name is built from the target's file name, the process id and the random part. Apply runs
  // in this process, so getpid gives the same id.
  const std::string planted =
      config_->SbinDir + "/.torvex-admin.torvex-install." + std::to_string(::getpid()) + ".fixed.tmp";
  fs::create_symlink(marker, planted);
  base::Error err = Apply();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(planted), std::string::npos) << err.text();
  // An unchanged marker shows that the link was not written through; the next check shows that it
  // was not deleted either.
  EXPECT_EQ(Read(marker), "marker\n");
  EXPECT_TRUE(fs::is_symlink(planted));
  // Removed by hand because its name matches the pattern that ExpectClean rejects.
  fs::remove(planted);
  // The failed install is undone by the next action.
  tempInstallRandom = nullptr;
  // Check installs nothing itself, yet it first recovers an interrupted run, so it is enough to
  // bring the host back.
  base::Error checked = runner_.Check(base::Background(), {});
  ASSERT_FALSE(checked) << checked.text() << "\n" << out_.str();
  EXPECT_TRUE(Has(TakeOut(), "[RECOVERY] restored pre-upgrade files for interrupted release=r1"));
  ExpectInstalled("");
  ExpectClean();
}

TEST_F(ActionsTest, BackupSwappedAfterVerificationIsNotInstalled) {
  Publish("r1", 1, R1());
  ASSERT_FALSE(Apply());
  Publish("r2", 2, R2());
  ASSERT_FALSE(Apply());
  base::Result<state::State> st = state::Load(config_->StateDir);
  ASSERT_TRUE(st);
  std::string copy;
  // The newest history entry belongs to the r2 upgrade, so its copies hold the r1 bytes that a
  // rollback would install.
  for (const state::BackupFile& b : st->history.back().files) {
    if (b.target == config_->SbinDir + "/torvex-admin") copy = b.backup_path;
  }
  ASSERT_FALSE(copy.empty());
  installCheckpoint = [&](std::string_view name) {
    // The swap falls between the hash check and the install. It is caught only because the content
    // is checked again as it is installed.
    if (name == "backups-verified") Write(copy, "swapped in\n");
  };
  base::Error err = runner_.Rollback();
  EXPECT_EQ(err.text(), "restore " + config_->SbinDir + "/torvex-admin: install " + config_->SbinDir +
                            "/torvex-admin: content changed after verification");
  // The bytes of r2 are still there, so the mismatch was found before the target was replaced.
  EXPECT_EQ(Read(config_->SbinDir + "/torvex-admin"), "admin two, longer\n");
}

TEST_F(ActionsTest, BackupChangedAfterInstallRestoresNothing) {
  Publish("r1", 1, R1());
  ASSERT_FALSE(Apply());
  Publish("r2", 2, R2(), {"{sbin_dir}/old-tool"});
  ASSERT_FALSE(Apply());
  base::Result<state::State> st = state::Load(config_->StateDir);
  ASSERT_TRUE(st);
  // Picks the last file on purpose. The copies before it are intact, so a rollback that verified
  // and restored one file at a time would have put some of them back before failing here.
  const state::BackupFile& last = st->history.back().files.back();
  Write(last.backup_path, "altered\n");
  EXPECT_EQ(runner_.Rollback().text(), "restore " + last.target + ": backup sha256 mismatch");
  ExpectInstalled("r2");
}

TEST_F(ActionsTest, PayloadChangedAfterSigningIsRefused) {
  Publish("r1", 1, R1());
  // The manifest and its signature stay valid; only the served bytes differ, and the hash in the
  // manifest rejects them.
  repo_->files["releases/r1/linux-amd64/bin/helper"] = "tampered\n";
  base::Error err = Apply();
  EXPECT_EQ(err.text(), "bin/helper: sha256 mismatch got=" + base::Sha256Hex("tampered\n") +
                            " want=" + base::Sha256Hex("helper one\n"));
  ExpectInstalled("");
}

TEST_F(ActionsTest, HeldRunLockRefusesAtOnce) {
  Publish("r1", 1, R1());
  const std::string lock = config_->StateDir + ".lock";
  fs::create_directories(dir_ + "/var/torvex");
  base::Result<base::Fd> fd = base::OpenFile(lock, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  // A flock belongs to the open file description, so this descriptor conflicts with the runner's
  // own open of the same file even within one process. It stays held until fd goes out of scope.
  ASSERT_EQ(::flock(fd->get(), LOCK_EX), 0);
  // The lock must be tried without waiting: a blocking attempt would hang here, since the holder
  // is this same thread.
  EXPECT_EQ(Apply().text().rfind("another torvex-install action is already running (lock " + lock + "): ", 0),
            0u);
  EXPECT_EQ(runner_.Rollback().text().rfind("another torvex-install action is already running", 0), 0u);
  ExpectInstalled("");
}

TEST_F(ActionsTest, PruningKeepsFourAndAFailedRemoval) {
  std::vector<std::string> dirs;
  for (int i = 1; i <= 6; ++i) {
    std::vector<Payload> files = R1();
    // Changes one payload per round, so every Apply really replaces a file and has a distinct copy
    // to back up.
    files[0].content = "admin " + std::to_string(i) + "\n";
    Publish("r" + std::to_string(i), static_cast<std::uint64_t>(i), files);
    if (i == 6) {
      // Set for the last round only. Round 5 makes a fifth entry and prunes dirs[0]; round 6 makes
      // a fifth again and tries dirs[1], where this hook reports a failure.
      removeBackupSeam = [&](const std::string& d) -> base::Error {
        if (d == dirs[1]) return base::Error::New("device busy");
        return {};
      };
    }
    ASSERT_FALSE(Apply()) << out_.str();
    base::Result<state::State> st = state::Load(config_->StateDir);
    ASSERT_TRUE(st);
    dirs.push_back(st->history.back().backup_dir);
  }
  base::Result<state::State> st = state::Load(config_->StateDir);
  ASSERT_TRUE(st);
  // Four entries are normally kept. The fifth is the one whose directory could not be removed: it
  // stays in the history so a later run can find it.
  ASSERT_EQ(st->history.size(), 5u);
  EXPECT_EQ(st->history.front().backup_dir, dirs[1]);
  EXPECT_TRUE(Has(out_.str(), "WARN: could not prune old install backup " + dirs[1] + ": device busy"));
  EXPECT_FALSE(fs::exists(dirs[0]));
  // Passes only if the busy directory is still on disk and still named by the history.
  ExpectClean();
}

TEST_F(ActionsTest, AdoptTakesOverAnExactInstallation) {
  Publish("r1", 1, R1());
  // Lays out r1 by hand. The mode is set after writing because a new file gets its mode from the
  // umask and never has the setuid bit helper needs.
  for (const Payload& p : R1()) {
    Write(Target(p.target), p.content);
    ::chmod(Target(p.target).c_str(), static_cast<mode_t>(std::stoul(p.mode, nullptr, 8)));
  }
  const std::string admin = Target("{sbin_dir}/torvex-admin");
  struct Case {
    std::function<void()> spoil, mend;
    std::string part;
  };
  // One deviation in metadata and one in presence. Each message names the file and the plan's
  // verdict on it, and mend restores the exact state so that the next case fails for its own
  // reason.
  const Case cases[] = {
      {[&] { ::chmod(admin.c_str(), 0775); }, [&] { ::chmod(admin.c_str(), 0755); }, admin + " is METADATA"},
      {[&] { fs::rename(admin, admin + ".away"); }, [&] { fs::rename(admin + ".away", admin); },
       admin + " is ADD"},
  };
  for (const Case& c : cases) {
    c.spoil();
    base::Error err = runner_.Adopt(base::Background(), {});
    EXPECT_EQ(err.text(), "cannot adopt release r1: local installation does not exactly match signed "
                          "baseline: " + c.part);
    // A refused adoption must not leave state, or the later valid attempt would fail with
    // "installer state already exists".
    EXPECT_FALSE(fs::exists(config_->StateDir + "/state.json"));
    c.mend();
  }
  ASSERT_FALSE(runner_.Adopt(base::Background(), {})) << out_.str();
  EXPECT_TRUE(Has(TakeOut(), "[UP] adopted release=r1 files=4 (no payload changed)"));
  EXPECT_EQ(runner_.Adopt(base::Background(), {}).text(), "cannot adopt: installer state already exists");
  // Adoption replaces no file and so has no backups; there is nothing to return to until the next
  // upgrade.
  EXPECT_EQ(runner_.Rollback().text(), "no install history to roll back");
  Publish("r2", 2, R2());
  backend_->calls.clear();
  ASSERT_FALSE(Apply()) << out_.str();
  // Already set up: only the fragment's reload, no first-install tasks.
  EXPECT_EQ(backend_->calls, std::vector<std::string>{"reload"});
}

TEST_F(ActionsTest, AdoptRefusesAPendingServerConfigMigration) {
  manifest::ConfigContract server;
  server.name = "server";
  server.path = config_->SysconfDir + "/server.json";
  // The signed contract expects schema v2, while the server.json written below still says v1.
  server.default_changed = {{"schema", "", "torvex.server-toolchain/v2"}};
  configs_ = {server};
  std::vector<Payload> files = R1();
  files.push_back({"bin/torvex-worker", "{libexec_dir}/torvex/torvex-worker", "0755", "worker\n"});
  Publish("r1", 1, files);
  // All payload files match exactly, which leaves the configuration as the only possible reason
  // for the refusal.
  for (const Payload& p : files) {
    Write(Target(p.target), p.content);
    ::chmod(Target(p.target).c_str(), static_cast<mode_t>(std::stoul(p.mode, nullptr, 8)));
  }
  Write(config_->SysconfDir + "/server.json",
        "{\"schema\": \"torvex.server-toolchain/v1\", \"invitation\": {\"server_id\": \"s1\"}}\n");
  ::chmod(config_->SysconfDir.c_str(), 0755);
  EXPECT_EQ(runner_.Adopt(base::Background(), {}).text(),
            "cannot adopt release r1: local installation does not exactly match signed baseline: " +
                config_->SysconfDir + "/server.json requires config migration torvex.server-toolchain/v1 -> "
                "torvex.server-toolchain/v2");
  EXPECT_FALSE(fs::exists(config_->StateDir + "/state.json"));
}

// Each checkpoint of an installation, SIGKILLed there: the next action
// leaves every target wholly old or new, state and history agreeing.
class CrashTest : public ActionsTest, public ::testing::WithParamInterface<std::pair<std::string, int>> {};

TEST_P(CrashTest, NextActionFinishesOrRestores) {
  // hit says at which occurrence of the checkpoint to die, since file-installed is reached once
  // per file.
  const auto [point, hit] = GetParam();
  Publish("r1", 1, R1());
  ASSERT_FALSE(Apply());
  Publish("r2", 2, R2(), {"{sbin_dir}/old-tool"});
  // The first round kills a first install of r3 on a purged host, the second an upgrade from r3 to
  // r4. r2 is published but not installed here, and its targets still count in ExpectInstalled.
  for (const bool first : {true, false}) {
    if (first) {
      // A first install over a host without state.
      ASSERT_FALSE(runner_.Purge({false, true}));
      Publish("r3", 3, R1());
    }
    const std::string from = first ? "" : "r1";
    const std::string to = first ? "r3" : "r2";
    if (!first) {
      ASSERT_FALSE(Apply("r3"));
      Publish("r4", 4, R2(), {"{sbin_dir}/old-tool"});
    }
    // Only a first install has system tasks to crash after.
    if (point == "system-tasks-done" && !first) break;
    // An empty value means that no release was installed, which is what both the state and the
    // files must show after a restored first install.
    const std::string before = first ? "" : "r3";
    const std::string after = first ? "r3" : "r4";
    (void)from;
    (void)to;
    // Flushed so the child does not inherit pending output that it could print a second time.
    std::cout.flush();
    // The child works on a copy of the fixture's memory. Its changes there vanish with it and only
    // the files survive, as in a real crash.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int seen = 0;
      // The structured bindings are copied through init captures, since C++17 does not allow
      // capturing them directly. seen rises only on a matching name: with a hit of 3 the first two
      // matches pass and the third kills.
      installCheckpoint = [&, p = point, h = hit](std::string_view name) {
        if (name == p && ++seen == h) ::raise(SIGKILL);
      };
      // Reached to its end only if the checkpoint did not fire. The child then leaves through
      // _exit, without running the parent's test cleanup, and the WIFSIGNALED check fails.
      base::Error err = Apply(after);
      ::_exit(err ? 3 : 0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // waitpid returns 0 while the child runs. Polling with a deadline keeps a hung child from
    // blocking the whole test run.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the apply child did not stop within 30 s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << point << " status " << status;
    TakeOut();
    // This action performs the recovery. The release is named so that Check looks at the one that
    // was interrupted.
    ASSERT_FALSE(runner_.Check(base::Background(), {after, false, false, false})) << out_.str();
    const std::string out = TakeOut();
    base::Result<state::State> st = state::Load(config_->StateDir);
    ASSERT_TRUE(st) << st.error().text();
    // Saving the state is the commit point: a crash after it keeps the new release and only drops
    // the journal, whereas a crash before it goes back to the old files.
    if (point == "state-saved") {
      EXPECT_TRUE(Has(out, "[RECOVERY] removed journal for committed release=" + after)) << out;
      EXPECT_EQ(st->installed_release, after);
      ExpectInstalled(after);
    } else {
      // At this point no journal exists yet and no target has changed, so no recovery line is
      // required. The unused backups still have to go, which ExpectClean checks below.
      if (point != "backups-taken") {
        EXPECT_TRUE(Has(out, "[RECOVERY] restored pre-upgrade files for interrupted release=" + after))
            << point << "\n" << out;
      }
      EXPECT_EQ(st->installed_release, before);
      ExpectInstalled(before);
      // The files are rolled back but the record of the seven created accounts is kept, so the
      // rerun knows that the host is already set up.
      if (point == "system-tasks-done") {
        EXPECT_TRUE(st->system.has_value());
        EXPECT_EQ(st->system->users_created.size(), 7u);
      }
    }
    EXPECT_FALSE(fs::exists(config_->StateDir + "/transaction.json"));
    ExpectClean();
    // The rerun completes; after the system record was kept no first-install
    // tasks run again.
    backend_->calls.clear();
    ASSERT_FALSE(Apply(after)) << out_.str();
    ExpectInstalled(after);
    ExpectClean();
    if (point == "system-tasks-done" && first) {
      EXPECT_EQ(std::count(backend_->calls.begin(), backend_->calls.end(), "users"), 0);
    }
  }
}

// file-installed is tested at the first and the third file, so the recovery meets different
// mixtures of old and new targets.
INSTANTIATE_TEST_SUITE_P(Checkpoints, CrashTest,
                         ::testing::Values(std::pair<std::string, int>{"backups-taken", 1},
                                           std::pair<std::string, int>{"journal-saved", 1},
                                           std::pair<std::string, int>{"file-installed", 1},
                                           std::pair<std::string, int>{"file-installed", 3},
                                           std::pair<std::string, int>{"orphans-removed", 1},
                                           std::pair<std::string, int>{"system-tasks-done", 1},
                                           std::pair<std::string, int>{"state-saved", 1}),
                         [](const auto& info) {
                           std::string n = info.param.first + "_" + std::to_string(info.param.second);
                           // Test names may hold only letters, digits and underscores, so
                           // file-installed with hit 3 becomes file_installed_3.
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace torvex::serverinstall::updater
