#include "internal/serverinstall/state/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/users.hpp"

namespace torvex::serverinstall::state {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;

std::string Encoded(const State& s) { return base::json::EncodeCompact(s).value_or("?"); }

State Full() {
  State s;
  s.installed_release = "r8";
  s.installed_at = "2026-01-15T09:30:12Z";
  s.highest_sequence = 8;
  s.security_epoch = 3;
  s.system = SystemState{true, {"_torvex-state", "_torvex-onboard"}, "/etc/login.conf.d/torvex",
                         "/etc/ssh/sshd_config.d/torvex.conf",
                         "/etc/ssh/sshd_config.torvex-before-install",
                         {"/usr/local/libexec/torvex/torvex-service-wc-corrector"}};
  HistoryEntry e{"r8", "r7", "2026-01-15T09:30:12Z", "/var/torvex/install-backup/x", {}};
  e.files.push_back({"/usr/local/sbin/torvex-admin", "/b/torvex-admin", true,
                     std::string(64, 'e'), "4755", 0, 1000});
  e.files.push_back({"/usr/local/sbin/torvex-new", "", false, "", "", std::nullopt, std::nullopt});
  s.history = {e, e};
  s.history[0].release_id = "r7";
  return s;
}

Transaction Journal() {
  Transaction t;
  t.entry = Full().history.back();
  return t;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("install-state-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
    dir_ = root_ + "/var/install-state";
  }
  void TearDown() override {
    effectiveUID = [] { return ::geteuid(); };
    std::filesystem::remove_all(root_);
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const base::DirEntry& e : base::ReadDir(dir_).value_or(std::vector<base::DirEntry>{})) {
      names.push_back(e.name);
    }
    return names;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(StoreTest, RoundTripOfBothFiles) {
  const mode_t old = ::umask(0);
  base::Error err = Save(dir_, Full());
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ + "/var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  base::Result<State> back = Load(dir_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(Encoded(*back), Encoded(Full()));
  const std::string text = ReadText(dir_ + "/state.json");
  EXPECT_EQ(text.substr(0, 30), "{\n  \"installed_release\": \"r8\",");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"uid_before\": 0,"), std::string::npos);

  ASSERT_FALSE(SaveTransaction(dir_, Journal()));
  base::Result<std::optional<Transaction>> journal = LoadTransaction(dir_);
  ASSERT_TRUE(journal) << journal.error().text();
  ASSERT_TRUE(*journal);
  EXPECT_EQ(base::json::EncodeCompact(**journal).value_or(""),
            base::json::EncodeCompact(Journal()).value_or("?"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"state.json", "transaction.json"}));

  ASSERT_FALSE(RemoveTransaction(dir_));
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
  journal = LoadTransaction(dir_);
  ASSERT_TRUE(journal);
  EXPECT_FALSE(*journal);
  EXPECT_FALSE(RemoveTransaction(dir_));
}

TEST_F(StoreTest, EmptyStateIsAnEmptyObject) {
  ASSERT_FALSE(Save(dir_, State{}));
  EXPECT_EQ(ReadText(dir_ + "/state.json"), "{}\n");
  base::Result<State> back = Load(dir_);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->CanAdopt());
}

TEST_F(StoreTest, NothingThereIsAFirstInstall) {
  base::Result<State> s = Load(dir_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->IsFirstInstall());
  EXPECT_TRUE(s->CanAdopt());
  base::Result<std::optional<Transaction>> t = LoadTransaction(dir_);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_FALSE(*t);
  EXPECT_FALSE(RemoveTransaction(dir_));

  std::filesystem::create_directories(dir_);
  ASSERT_TRUE(Load(dir_));
  ASSERT_TRUE(LoadTransaction(dir_));
  EXPECT_FALSE(RemoveTransaction(dir_));
}

TEST_F(StoreTest, EmptySettingIsTheWorkingDirectory) {
  std::filesystem::create_directories(dir_);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  base::Error saved = Save("", Full());
  base::Result<State> back = Load("");
  std::filesystem::current_path(before);
  ASSERT_FALSE(saved) << saved.text();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(Encoded(*back), Encoded(Full()));
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
}

TEST_F(StoreTest, UnknownMembersAreIgnoredMalformedDocumentsAreNot) {
  std::filesystem::create_directories(dir_);
  WriteText(dir_ + "/state.json",
            R"({"installed_release": "r3", "future": {"x": [1]}, "history": []})");
  base::Result<State> s = Load(dir_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->installed_release, "r3");
  WriteText(dir_ + "/transaction.json",
            R"({"entry": {"release_id": "r3", "backup_dir": "/b", "later": true}, "v": 2})");
  EXPECT_TRUE(LoadTransaction(dir_));

  for (const char* bad : {"{", "{} {}", R"({"highest_sequence": -1})", "[]"}) {
    WriteText(dir_ + "/state.json", bad);
    base::Result<State> got = Load(dir_);
    EXPECT_FALSE(got) << bad;
  }
}

TEST_F(StoreTest, InvalidJournals) {
  std::filesystem::create_directories(dir_);
  for (const char* bad : {R"({"entry": {"release_id": "r3"}})",
                          R"({"entry": {"backup_dir": "/b"}})", "{}", "null"}) {
    WriteText(dir_ + "/transaction.json", bad);
    base::Result<std::optional<Transaction>> got = LoadTransaction(dir_);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "invalid installer transaction journal") << bad;
  }
  std::filesystem::remove(dir_ + "/transaction.json");
  Transaction no_backup = Journal();
  no_backup.entry.backup_dir.clear();
  EXPECT_EQ(SaveTransaction(dir_, no_backup).text(), "invalid installer transaction journal");
  EXPECT_TRUE(Names().empty());
}

// Places where a file or directory that others could have written would
// otherwise be trusted by root.
TEST_F(StoreTest, RefusesStateOthersCouldHaveWritten) {
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody) << nobody.error().text();
  if (::geteuid() == nobody->uid) GTEST_SKIP() << "needs to run as another user than nobody";
  const std::string state = dir_ + "/state.json";
  const std::string journal = dir_ + "/transaction.json";
  const std::string elsewhere = root_ + "/elsewhere";
  auto own = [&](const std::string& p) {
    ASSERT_EQ(::lchown(p.c_str(), nobody->uid, nobody->gid), 0);
  };

  struct Refusal {
    std::string name;
    std::function<void()> make;
    std::string unsafe;  // the path named
  };
  const std::vector<Refusal> refusals = {
      {"directory is a link", [&] {
         std::filesystem::rename(dir_, elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, dir_);
       }, dir_},
      {"directory owned by nobody", [&] { own(dir_); }, dir_},
      {"directory group-writable", [&] { ::chmod(dir_.c_str(), 0775); }, dir_},
      {"directory other-writable", [&] { ::chmod(dir_.c_str(), 0757); }, dir_},
      {"directory is a file", [&] {
         std::filesystem::remove_all(dir_);
         WriteText(dir_, "{}");
       }, dir_},
      {"state is a link", [&] {
         WriteText(elsewhere, "{}");
         std::filesystem::remove(state);
         std::filesystem::create_symlink(elsewhere, state);
       }, state},
      {"state owned by nobody", [&] { own(state); }, state},
      {"state readable by group", [&] { ::chmod(state.c_str(), 0640); }, state},
      {"state readable by others", [&] { ::chmod(state.c_str(), 0604); }, state},
      {"state is a directory", [&] {
         std::filesystem::remove(state);
         std::filesystem::create_directory(state, dir_);
         ::chmod(state.c_str(), 0700);
       }, state},
      {"state is a FIFO", [&] {
         std::filesystem::remove(state);
         ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
       }, state},
      {"journal owned by nobody", [&] { own(journal); }, journal},
      {"journal is a link", [&] {
         WriteText(elsewhere, base::json::EncodeCompact(Journal()).value_or(""));
         std::filesystem::remove(journal);
         std::filesystem::create_symlink(elsewhere, journal);
       }, journal},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(elsewhere);
    ASSERT_FALSE(Save(dir_, Full()));
    ASSERT_FALSE(SaveTransaction(dir_, Journal()));
    r.make();
    const std::string want = "unsafe installer state " + r.unsafe;
    const bool journal_case = r.unsafe == journal;
    if (!journal_case) {
      base::Result<State> s = Load(dir_);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), want);
    }
    if (r.unsafe != state) {
      base::Result<std::optional<Transaction>> t = LoadTransaction(dir_);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), want);
    }
    if (r.unsafe == dir_) {
      // Nothing is written or removed through an untrusted directory.
      // (A file in the directory's place already fails to be made one.)
      const bool is_file = r.name == "directory is a file";
      for (base::Error err : {Save(dir_, State{}), SaveTransaction(dir_, Journal())}) {
        EXPECT_TRUE(err);
        if (!is_file) {
          EXPECT_EQ(err.text(), want);
        }
      }
      EXPECT_EQ(RemoveTransaction(dir_).text(), want);
      if (std::filesystem::is_directory(elsewhere)) {
        EXPECT_NE(ReadText(elsewhere + "/state.json"), "{}\n");
        EXPECT_TRUE(std::filesystem::exists(elsewhere + "/transaction.json"));
      }
    }
  }
}

TEST_F(StoreTest, TheEffectiveUserMayOwnTheState) {
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody) << nobody.error().text();
  ASSERT_FALSE(Save(dir_, Full()));
  ASSERT_EQ(::chown(dir_.c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(::chown((dir_ + "/state.json").c_str(), nobody->uid, nobody->gid), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to nobody";
  effectiveUID = [&] { return nobody->uid; };
  base::Result<State> s = Load(dir_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->installed_release, "r8");
  // Another account is not trusted, whoever runs.
  effectiveUID = [] { return static_cast<uid_t>(54321); };
  EXPECT_EQ(Load(dir_).error().text(), "unsafe installer state " + dir_);
}

// A writer killed anywhere leaves the old state or the new one, whole.
TEST_F(StoreTest, KilledWriterLeavesOldOrNewState) {
  State a = Full();
  State b = Full();
  b.installed_release = "r9";
  b.highest_sequence = 9;
  // Large enough that a kill often lands inside a write.
  for (int i = 0; i < 200; ++i) b.history.push_back(Full().history[0]);
  ASSERT_FALSE(Save(dir_, a));
  const std::string want_a = Encoded(a);
  const std::string want_b = Encoded(b);

  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    base::Result<base::Pipe> pipe = base::MakePipe();
    ASSERT_TRUE(pipe);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)pipe->read.close();
      for (int i = 0;; ++i) {
        if (Save(dir_, i % 2 == 0 ? b : a)) ::_exit(3);
        if (base::WriteAll(pipe->write.get(), "w")) ::_exit(4);
      }
    }
    (void)pipe->write.close();
    // Let a few writes finish, then kill it in the middle of a later one.
    const int done = std::uniform_int_distribution<int>(1, 6)(random);
    char c = 0;
    for (int i = 0; i < done; ++i) ASSERT_EQ(::read(pipe->read.get(), &c, 1), 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << status;

    base::Result<State> s = Load(dir_);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().text();
    const std::string got = Encoded(*s);
    EXPECT_TRUE(got == want_a || got == want_b) << "round " << round;
    for (const std::string& name : Names()) {
      EXPECT_TRUE(name == "state.json" || (name.starts_with(".state-") && name.ends_with(".tmp")))
          << name;
    }
  }
  ASSERT_FALSE(Save(dir_, a));
  EXPECT_EQ(Encoded(Load(dir_).value_or(State{})), want_a);
}

TEST(NowStampTest, DigitsOfTheUTCTime) {
  base::Clock clock;
  clock.now = [] { return base::Time::FromUnix(1768469412, 999999999); };
  EXPECT_EQ(NowStamp(clock), "20260115T093012Z");
  EXPECT_EQ(NowStamp().size(), 16u);
}

}  // namespace
}  // namespace torvex::serverinstall::state
