/*
 * Runs Store against a real temporary directory: the tests hand refresh a compute callback that
 * names the wanted locks, then look at the returned artifact, the JSON file on disk and what Load
 * reads back. Together they pin the generation rules: equal locks keep the number and the file,
 * changed locks move it on by one, a failing compute writes nothing, and a damaged file is refused
 * by Load and restarted at 1 by refresh. The last test forks processes over one directory, so
 * there the children can agree only through what is on disk.
 */
#include "pkg/reservationprojection/store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/files_testing.hpp"

namespace torvex::reservationprojection {
namespace {

using reservation::v1::Reservation;
namespace fs = std::filesystem;

constexpr char kRepo[] = "6f1c2a4e-3b5d-4c7e-9f10-a1b2c3d4e5f6";

// Two calls with the same path and token give equal reservations. The comment holds a line break,
// so a test that compares a loaded artifact with the returned one also covers its escaping in
// JSON.
Reservation lock(std::string path, std::string token = "opaquelocktoken:1") {
  Reservation r;
  r.path = std::move(path);
  r.token = std::move(token);
  r.owner_id = "c1";
  r.comment = "line one\nline two";
  r.created_at = "2026-01-02T03:04:05Z";
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> made = base::MakeTempDir("projection-store-");
    ASSERT_TRUE(made) << made.error().text();
    root_ = *made;
    // The directory is named but not created; the first refresh has to make it.
    store_.dir = root_ + "/reservation-projection";
    // Reads clock_ at each call, so a test moves time by assigning to clock_.
    store_.now = [this] { return clock_; };
  }
  void TearDown() override { fs::remove_all(root_); }

  // The list is captured by value, so the callback stays valid after the argument is gone and can
  // be called repeatedly. It ignores the prior artifact.
  Compute gives(std::vector<Reservation> list) {
    return [list](bool, const Artifact&) -> base::Result<std::vector<Reservation>> {
      return list;
    };
  }
  std::string artifactPath() { return store_.dir + "/" + kRepo + ".json"; }

  std::string root_;
  Store store_;
  // The quarter second makes a loss of sub-second precision show up when as_of is compared after a
  // reload.
  base::Time clock_ = base::Time::FromUnix(1'700'000'000, 250'000'000);
};

TEST_F(StoreTest, SameLocksInAnotherOrderKeepGenerationAndFile) {
  base::Result<Artifact> first = store_.refresh(kRepo, gives({lock("b.txt"), lock("a.txt")}), true);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->generation, 1);
  ASSERT_TRUE(first->reservations);
  // The locks went in as b, a, so finding a.txt first shows that refresh sorts them.
  EXPECT_EQ((*first->reservations)[0].path, "a.txt");
  std::string bytes = base::testing::ReadText(artifactPath());
  struct stat before {};
  ASSERT_EQ(::stat(artifactPath().c_str(), &before), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(before.st_mode & 07777, 0600u);
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_NE(bytes.find("\n  \"schema\": \"torvex.reservation-projection/v1\""), std::string::npos);

  clock_ = clock_.add(std::chrono::seconds(5));
  base::Result<Artifact> second =
      store_.refresh(kRepo, gives({lock("a.txt"), lock("b.txt")}), true);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->generation, 1);
  // The answer carries the new observation time although the file is left alone, which the checks
  // below establish.
  EXPECT_EQ(second->as_of, clock_);
  struct stat after {};
  ASSERT_EQ(::stat(artifactPath().c_str(), &after), 0);
  // Equal bytes alone would not rule out a rewrite; a file replaced by rename would have another
  // inode number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(base::testing::ReadText(artifactPath()), bytes);

  base::Result<Loaded> loaded = store_.Load(kRepo);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->found);
  // Compared with the first answer, not the second: the stored as_of is still the one from before
  // the clock moved by 5 seconds.
  EXPECT_EQ(loaded->artifact, *first);
}

TEST_F(StoreTest, ReleasedLocksGiveNextGenerationWithNull) {
  ASSERT_TRUE(store_.refresh(kRepo, gives({lock("a.txt")}), true));
  base::Result<Artifact> released = store_.refresh(kRepo, gives({}), true);
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(released->generation, 2);
  // An empty list is reported as an absent value, not as an empty vector, and is stored as null.
  EXPECT_FALSE(released->reservations.has_value());
  EXPECT_NE(base::testing::ReadText(artifactPath()).find("\"reservations\": null"),
            std::string::npos);
  // Still none: the stored null stays null and the generation stays.
  base::Result<Artifact> again = store_.refresh(kRepo, gives({}), true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, 2);
  EXPECT_FALSE(again->reservations.has_value());
}

TEST_F(StoreTest, FailingComputeChangesNothing) {
  ASSERT_TRUE(store_.refresh(kRepo, gives({lock("a.txt")}), true));
  std::string bytes = base::testing::ReadText(artifactPath());
  bool saw_prior = false;
  base::Result<Artifact> failed = store_.refresh(
      kRepo,
      [&](bool found, const Artifact& prior) -> base::Result<std::vector<Reservation>> {
        // Records that the callback was shown the stored artifact, generation 1, before it failed.
        saw_prior = found && prior.generation == 1;
        return base::Fail(base::Error::New("svnadmin broke"));
      },
      true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "svnadmin broke");
  EXPECT_TRUE(saw_prior);
  EXPECT_EQ(base::testing::ReadText(artifactPath()), bytes);
}

TEST_F(StoreTest, DamagedArtifactsAreRefusedAndReplacedWithGenerationOne) {
  ASSERT_TRUE(store_.refresh(kRepo, gives({lock("a.txt")}), true));
  std::string good = base::testing::ReadText(artifactPath());
  // Edits the first match in a copy of the good text. The searched text must occur, since replace
  // throws when find returned npos.
  auto with = [&](std::string from, std::string to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"generation 0", with("\"generation\": 1", "\"generation\": 0"),
       "reservation projection artifact has invalid generation or observation time"},
      {"largest generation", with("\"generation\": 1", "\"generation\": 9223372036854775807"),
       "reservation projection artifact has invalid generation or observation time"},
      {"second value", good + "{}\n", "reservation projection artifact has trailing data"},
      {"other repo", with(kRepo, "00000000-0000-0000-0000-000000000000"),
       "reservation projection artifact schema or repo_id mismatch"},
      {"other schema", with("projection/v1", "projection/v2"),
       "reservation projection artifact schema or repo_id mismatch"},
      {"unknown member", with("\"generation\"", "\"extra\": 1,\n  \"generation\""), ""},
  };
  // Each round overwrites the file the round before left behind, so the cases do not depend on
  // each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::testing::WriteText(artifactPath(), c.text));
    base::Result<Loaded> loaded = store_.Load(kRepo);
    ASSERT_FALSE(loaded);
    // An empty expected error means that only the refusal counts, not its wording.
    if (!c.error.empty()) {
      EXPECT_EQ(loaded.error().text(), c.error);
    }
    base::Result<Artifact> replaced = store_.refresh(kRepo, gives({lock("a.txt")}), true);
    ASSERT_TRUE(replaced) << replaced.error().text();
    // The number restarts at 1 whatever the damaged file claimed, even with the largest 64-bit
    // generation, which has no successor.
    EXPECT_EQ(replaced->generation, 1);
    ASSERT_TRUE(store_.Load(kRepo));
  }
}

TEST_F(StoreTest, NamesAndRefusals) {
  struct Case {
    std::string id;
    std::string name;
  } cases[] = {
      {kRepo, kRepo},
      {"6F1C2A4E-3B5D-4C7E-9F10-A1B2C3D4E5F6", "6F1C2A4E-3B5D-4C7E-9F10-A1B2C3D4E5F6"},
      {std::string("{") + kRepo + "}", "hex-" + base::HexEncode(std::string("{") + kRepo + "}")},
      {std::string("urn:uuid:") + kRepo, "hex-" + base::HexEncode(std::string("urn:uuid:") + kRepo)},
      {"../x", "hex-2e2e2f78"},
  };
  // A plain UUID is used as the file name in the case it was given. Other ids are hex-encoded byte
  // by byte, so "../x" becomes 2e 2e 2f 78 and cannot leave the directory.
  for (const Case& c : cases) {
    base::Result<Paths> paths = pathsFor("/d", c.id);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->artifact, "/d/" + c.name + ".json");
    EXPECT_EQ(paths->lock, "/d/." + c.name + ".flock");
  }
  EXPECT_EQ(pathsFor("/d", "").error().text(),
            "reservation projection requires a non-empty repo id");
  EXPECT_EQ(store_.refresh(" \t", gives({}), true).error().text(),
            "reservation projection refresh requires a repo id");
  // No artifact is a success with found unset, not an error.
  base::Result<Loaded> missing = store_.Load(kRepo);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
}

// Eight processes refresh one repository while its locks change: every
// answer's generation names one set of locks, the one it answered with.
TEST_F(StoreTest, ConcurrentRefreshesNeverTearAGeneration) {
  const std::string current = root_ + "/current";
  ASSERT_TRUE(base::testing::WriteText(current, "0"));
  auto locksNow = [&](bool, const Artifact&) -> base::Result<std::vector<Reservation>> {
    std::string n = base::testing::ReadText(current);
    std::vector<Reservation> list;
    // The digit in the file picks the set: "3" gives 0.txt to 3.txt, four locks. An empty read,
    // possible while the parent is rewriting the file, counts as "0", so there is at least one
    // lock.
    for (char c = '0'; c <= (n.empty() ? '0' : n[0]); ++c) list.push_back(lock(std::string(1, c) + ".txt"));
    return list;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child builds its own Store on the same directory and shares no memory with its
      // siblings.
      Store store{store_.dir};
      std::ostringstream log;
      for (int i = 0; i < 25; ++i) {
        base::Result<Artifact> got = store.refresh(kRepo, locksNow, true);
        // Children leave through _exit so that they do not run on into the fixture's TearDown,
        // which would delete the shared directory. The codes 2 and 3 tell a failed refresh from a
        // failed write of the answers.
        if (!got) ::_exit(2);
        log << got->generation << " " << (got->reservations ? got->reservations->size() : 0)
            << "\n";
      }
      if (!base::testing::WriteText(root_ + "/answers-" + std::to_string(p), log.str())) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (char n = '1'; n <= '5'; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(base::testing::WriteText(current, std::string(1, n)));
  }
  // One deadline covers all children together, so a hung lock fails the test instead of blocking
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        for (pid_t other : children) ::kill(other, SIGKILL);
        FAIL() << "refreshing children did not finish within 30 s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  std::map<std::int64_t, std::size_t> seen;
  for (int p = 0; p < 8; ++p) {
    std::istringstream in(base::testing::ReadText(root_ + "/answers-" + std::to_string(p)));
    std::int64_t generation = 0;
    std::size_t count = 0;
    int answers = 0;
    while (in >> generation >> count) {
      ++answers;
      // emplace keeps the count seen first for a generation; each later answer with that number
      // must match it.
      auto [it, fresh] = seen.emplace(generation, count);
      EXPECT_EQ(it->second, count) << "generation " << generation << " named two lock sets";
    }
    EXPECT_EQ(answers, 25);
  }
  ASSERT_FALSE(seen.empty());
  base::Result<Loaded> last = store_.Load(kRepo);
  ASSERT_TRUE(last) << last.error().text();
  ASSERT_TRUE(last->found);
  // The map is ordered by generation, so its last entry is the newest answer, and the stored
  // artifact must be that one.
  EXPECT_EQ(last->artifact.generation, seen.rbegin()->first);
  EXPECT_EQ(last->artifact.reservations->size(), seen.rbegin()->second);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(store_.dir);
  ASSERT_TRUE(entries);
  for (const base::DirEntry& e : *entries) {
    EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name;
  }
}

}  // namespace
}  // namespace torvex::reservationprojection
