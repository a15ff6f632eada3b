/*
 * Checks record replacement on real files: the encoded form and modes, failures that must leave
 * nothing behind, and a writer killed at random moments. For the last, the test starts its own
 * binary as a child, in which the disabled helper test replaces one record without end. The
 * environment variable carries the target path, and the filter names the helper, so a rename has
 * to be made on both sides.
 */
#include "pkg/repoworker/authority.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "base/command.hpp"
#include "base/files.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;

// The order of json_members is the order in the output, while the map is written sorted by key.
// The member `empty` is never filled, to show that an empty list is written as [] and not left
// out.
struct Note {
  std::string title;
  std::int64_t count = 0;
  std::map<std::string, std::string> labels;
  std::vector<std::string> empty;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("title", &Note::title), Member("count", &Note::count),
                      Member("labels", &Note::labels), Member("empty", &Note::empty)};
  }
};

// Raw text that is not JSON gives the encoder something it must refuse.
struct Broken {
  base::json::Raw raw;
  static auto json_members() { return std::tuple{base::json::Member("raw", &Broken::raw)}; }
};

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("atomic-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(AtomicWriteTest, StoredRecordForm) {
  Note note;
  note.title = "a<b>&c";
  note.count = 3;
  note.labels = {{"z", "last"}, {"a", "first"}};
  const std::string path = dir_ + "/records/deep/note.json";
  // With no umask the modes checked below are those the writer asked for; a mask such as 077 would
  // hide one that is too wide. The mask belongs to the whole process, so it is restored before any
  // assertion can return.
  mode_t old = ::umask(0);
  base::Error err = atomicJSON(path, note);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadText(path),
            "{\n"
            "  \"title\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"count\": 3,\n"
            "  \"labels\": {\n"
            "    \"a\": \"first\",\n"
            "    \"z\": \"last\"\n"
            "  },\n"
            "  \"empty\": []\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& dir : {dir_ + "/records", dir_ + "/records/deep"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(AtomicWriteTest, EncodingErrorWritesNothing) {
  Broken broken;
  broken.raw = base::json::Raw("{not json");
  const std::string path = dir_ + "/sub/broken.json";
  EXPECT_TRUE(atomicJSON(path, broken));
  // Not even the parent directory exists, which shows that encoding comes before any change on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/sub"));
}

TEST_F(AtomicWriteTest, WritersInTurnLastWinsAndNothingIsLeft) {
  const std::string path = dir_ + "/record";
  ASSERT_FALSE(atomicBytes(path, "first"));
  ::chmod(path.c_str(), 0644);
  // The mode was widened to 0644 just before. The replacement is a new file renamed into place, so
  // it is back to 0600 and does not inherit the old mode.
  ASSERT_FALSE(atomicBytes(path, "second"));
  EXPECT_EQ(ReadText(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"record"});
}

TEST_F(AtomicWriteTest, FailedRenameKeepsTheOldRecordAndRemovesTheTemporary) {
  const std::string path = dir_ + "/record";
  // A file cannot be renamed over a directory, so the write fails at its last step, when the
  // temporary already exists.
  std::filesystem::create_directories(path + "/occupied");
  base::Error err = atomicBytes(path, "new");
  EXPECT_TRUE(err);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/occupied"));
  // Only the target is listed, so the temporary was removed on the error path.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"record"});
}

// A child that writes one of two records over and over until killed.
constexpr const char* kHelperTarget = "TORVEX_ATOMIC_HELPER_TARGET";

// The record is 1 + 524288 + 1 = 524290 bytes of one letter and a line feed, so a cut or mixed
// file equals neither expected record.
std::string Record(char fill) {
  // Large enough that a kill often lands in the middle of writing it.
  return std::string(1, fill) + std::string(512 * 1024, fill) + "\n";
}

// Disabled: it runs only as the crash test's child, never in the suite.
TEST(AtomicWriteCrashHelper, DISABLED_WriteForever) {
  const char* target = std::getenv(kHelperTarget);
  // Anyone who runs the disabled tests by hand has no target set; without the skip the loop would
  // never end.
  if (target == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  for (int i = 0;; ++i) {
    // Leaving with a status of its own lets the parent tell a failed write from its kill.
    if (atomicBytes(target, Record(i % 2 == 0 ? 'a' : 'b'))) std::_Exit(3);
  }
}

TEST_F(AtomicWriteTest, KilledWriterLeavesTheOldOrTheNewRecord) {
  const std::string target = dir_ + "/state.json";
  const std::string a = Record('a');
  const std::string b = Record('b');
  // The fixed seed repeats the delays from run to run; where a kill lands still depends on
  // scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    base::Command cmd;
    cmd.path = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter picks the helper alone, and the second flag is needed because its name starts
    // with DISABLED_.
    cmd.args = {"--gtest_filter=AtomicWriteCrashHelper.DISABLED_WriteForever",
                "--gtest_also_run_disabled_tests"};
    cmd.env = {std::string(kHelperTarget) + "=" + target};
    base::Result<base::Process> child = cmd.start(base::Background());
    ASSERT_TRUE(child) << child.error().text();
    // Let it replace the record a few times, then kill it wherever it is.
    for (int i = 0; i < 10000 && !std::filesystem::exists(target); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Between 0 and 19999 microseconds. In a later round the kill may come before the child's
    // first write, which leaves the previous record, still a whole one.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_FALSE(child->signal(SIGKILL));
    base::Result<base::ProcessState> state = child->wait();
    ASSERT_TRUE(state);
    // Any other end means that the child was not writing when it was killed, and the round would
    // prove nothing.
    ASSERT_EQ(state->signal, SIGKILL) << "the writer stopped by itself";

    const std::string now = ReadText(target);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  // Leftovers carry the temporary prefix only; the record is unaffected by
  // them and can still be replaced.
  for (const std::string& name : Names(dir_)) {
    if (name == "state.json") continue;
    EXPECT_EQ(name.rfind(".publish-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
  }
  // Temporaries left by killed writers must not stand in the way of a new write.
  ASSERT_FALSE(atomicBytes(target, "final"));
  base::Result<std::string> read = base::ReadRecordFile(target, 1 << 20);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "final");
}

}  // namespace
}  // namespace torvex::repoworker
