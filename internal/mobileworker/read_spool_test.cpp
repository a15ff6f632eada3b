/*
 * Drives readSpool against a real pool directory beneath a temporary root, and readBoundWriter
 * against lambdas. Spools made by one fixture share a pool and so compete for its budget as
 * separate processes would. makeJob plants directories without a lock, which a sweep sees as
 * stale; a test that needs an active one takes its lock with storage::Own or keeps a spool
 * reserved. Results are read from the error text and from the job directories left behind.
 */
#include "internal/mobileworker/read_spool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/uuid.hpp"
#include "internal/mobileworker/errors.hpp"
#include "public-shares/storage/owner.hpp"
#include "public-shares/storage/testing.hpp"

namespace torvex::mobileworker {
namespace {

namespace fs = std::filesystem;
namespace storage = publicshares::storage;

// Free space is not what these tests are about.
base::Error roomy(const std::string&, std::int64_t) { return {}; }

class ReadSpoolTest : public ::testing::Test {
 public:
  // Spelled out instead of built from kReadPoolName, so a changed pool name makes tests fail.
  std::string pool() const { return root_.path() + "/torvex-mobile-reads-v1"; }

  std::unique_ptr<readSpool> spool(std::int64_t max_bytes, SpaceCheck check = roomy) {
    return std::make_unique<readSpool>(root_.path(), max_bytes, std::move(check));
  }

  // Leaves out the pool's own lock file, and answers an empty list when no pool was made yet.
  std::vector<std::string> jobs() const {
    std::vector<std::string> names;
    if (!fs::exists(pool())) return names;
    for (const auto& entry : fs::directory_iterator(pool())) {
      const std::string name = entry.path().filename();
      if (name != ".maintenance.lock") names.push_back(name);
    }
    return names;
  }

  // A job directory as another process leaves it: files, no lock held.
  std::string makeJob(const std::string& name, const std::string& reserved,
                      std::size_t payload_bytes) {
    // create_directories follows the umask, and a pool with group bits is refused, hence the
    // explicit 0700 afterwards.
    fs::create_directories(pool());
    ::chmod(pool().c_str(), 0700);
    const std::string dir = pool() + "/" + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    writeFile(dir + "/reserved", reserved);
    writeFile(dir + "/payload", std::string(payload_bytes, 'x'));
    writeFile(dir + "/.maintenance.lock", "");
    return dir;
  }

  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0600);
  }

  static std::string newJobName() { return "read-" + base::NewRandomUuid()->to_string(); }

  storage::testing::TempRoot root_;
};

// With 60 of 100 bytes held, 41 would make 101 and is refused, while 40 fills the budget exactly.
// The refused spool leaves no directory, so two jobs remain.
TEST_F(ReadSpoolTest, BudgetCountsActiveJobs) {
  auto first = spool(100);
  ASSERT_FALSE(first->reserve(base::Background(), 60));
  auto over = spool(100);
  base::Error err = over->reserve(base::Background(), 41);
  ASSERT_TRUE(err.is(ErrReadStorage)) << err.text();
  EXPECT_NE(err.text().find("mobile read spool budget exhausted"), std::string::npos) << err.text();
  auto fits = spool(100);
  EXPECT_FALSE(fits->reserve(base::Background(), 40));
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(fits->Close());
  EXPECT_TRUE(jobs().empty());
}

TEST_F(ReadSpoolTest, NoBudgetAdmitsWhatSpaceAllows) {
  std::int64_t asked = -1;
  // The check records the request and approves it, so a size of 2^50 bytes needs no such disk.
  auto big = spool(0, [&](const std::string& path, std::int64_t bytes) -> base::Error {
    EXPECT_EQ(path, pool());
    asked = bytes;
    return {};
  });
  ASSERT_FALSE(big->reserve(base::Background(), std::int64_t{1} << 50));
  EXPECT_EQ(asked, std::int64_t{1} << 50);

  // The space test covers what the active jobs hold too.
  auto second = spool(0, [&](const std::string&, std::int64_t bytes) -> base::Error {
    asked = bytes;
    return base::Error::New("no room");
  });
  base::Error err = second->reserve(base::Background(), 5);
  EXPECT_TRUE(err.is(ErrReadStorage));
  EXPECT_EQ(asked, (std::int64_t{1} << 50) + 5);
}

// A reservation of nothing still makes a complete job: an open payload, a file holding "0", and
// modes that shut out group and others.
TEST_F(ReadSpoolTest, ZeroBytesJobAndItsFiles) {
  auto s = spool(0);
  ASSERT_FALSE(s->reserve(base::Background(), 0));
  ASSERT_GE(s->fd(), 0);
  std::vector<std::string> names = jobs();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("read-"));
  // Skips the five characters of "read-".
  EXPECT_TRUE(base::IsCanonicalUuid(names[0].substr(5)));
  const std::string dir = pool() + "/" + names[0];
  EXPECT_EQ(fs::status(pool()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(dir + "/payload"), 0u);
  std::ifstream reserved(dir + "/reserved");
  std::string text((std::istreambuf_iterator<char>(reserved)), {});
  EXPECT_EQ(text, "0");
  EXPECT_EQ(fs::status(dir + "/reserved").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// These refusals come from the guard in reserve, ahead of any work on the pool. They equal
// ErrReadStorage itself, with no cause added, and the one job left is that of the first reserve.
TEST_F(ReadSpoolTest, RefusalsOfReserve) {
  auto twice = spool(0);
  ASSERT_FALSE(twice->reserve(base::Background(), 1));
  EXPECT_EQ(twice->reserve(base::Background(), 1), ErrReadStorage);
  EXPECT_EQ(spool(0)->reserve(base::Background(), -1), ErrReadStorage);
  EXPECT_EQ(spool(-1)->reserve(base::Background(), 0), ErrReadStorage);
  EXPECT_EQ(jobs().size(), 1u);
}

// Close does nothing before a reserve and again after the first Close, whose end of the job also
// resets fd().
TEST_F(ReadSpoolTest, CloseTwiceAndWithoutJob) {
  auto s = spool(0);
  EXPECT_FALSE(s->Close());
  ASSERT_FALSE(s->reserve(base::Background(), 3));
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());
  EXPECT_LT(s->fd(), 0);
  EXPECT_TRUE(jobs().empty());
}

TEST_F(ReadSpoolTest, StaleJobIsRemovedAndNoLongerCounts) {
  // Were these 90 bytes still counted, the 80 below would make 170 and break the budget of 100.
  makeJob(newJobName(), "90", 10);
  auto s = spool(100);
  ASSERT_FALSE(s->reserve(base::Background(), 80));
  EXPECT_EQ(jobs().size(), 1u);
}

// A killed process runs no destructor, so its directory stays behind and only the lock disappears
// with it. The next reserve must recognize that and clean up.
TEST_F(ReadSpoolTest, JobOfKilledProcessIsRemoved) {
  base::Result<base::Pipe> ready = base::MakePipe();
  ASSERT_TRUE(ready);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit or SIGKILL and so never returns into the test framework or runs
  // the fixture's cleanup.
  if (child == 0) {
    readSpool held(root_.path(), 100, roomy);
    if (held.reserve(base::Background(), 100)) ::_exit(1);
    (void)::write(ready->write.get(), "r", 1);
    for (;;) ::pause();
  }
  (void)ready->write.close();
  pollfd p{ready->read.get(), POLLIN, 0};
  // With the parent's write end closed, a child that fails to reserve ends the pipe: poll wakes
  // early and read yields 0 bytes instead of 1.
  const int polled = ::poll(&p, 1, 10000);
  char byte = 0;
  const bool reserved = polled == 1 && ::read(ready->read.get(), &byte, 1) == 1;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Asserted after the kill and the wait, so a failure leaves no child running.
  ASSERT_TRUE(reserved) << "child did not reserve within 10 s";

  // Asks for the whole budget, which fits only if the dead child's 100 bytes no longer count.
  auto s = spool(100);
  ASSERT_FALSE(s->reserve(base::Background(), 100));
  EXPECT_EQ(jobs().size(), 1u);
}

// Each case leaves one entry in the pool that refuses every allocation.
TEST_F(ReadSpoolTest, PoolEntriesThatRefuseAllocation) {
  struct Case {
    std::string name;
    // Returns the job's Owner when the case needs an active job, and nothing when the entry is to
    // be found unlocked.
    std::function<std::optional<storage::Owner>(ReadSpoolTest&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stray file",
       [](ReadSpoolTest& t) {
         fs::create_directories(t.pool());
         ::chmod(t.pool().c_str(), 0700);
         writeFile(t.pool() + "/stray", "");
         return std::nullopt;
       },
       "unknown mobile read pool entry"},
      {"upper-case uuid",
       [](ReadSpoolTest& t) {
         std::string name = newJobName();
         for (char& c : name) c = static_cast<char>(std::toupper(c));
         // The loop raised the prefix as well; restoring it leaves the UUID's case as the one
         // thing wrong.
         name.replace(0, 5, "read-");
         t.makeJob(name, "1", 0);
         return std::nullopt;
       },
       "unknown mobile read pool entry"},
      {"not a uuid",
       [](ReadSpoolTest& t) {
         t.makeJob("read-1", "1", 0);
         return std::nullopt;
       },
       "unknown mobile read pool entry"},
      {"foreign file in job",
       [](ReadSpoolTest& t) {
         writeFile(t.makeJob(newJobName(), "1", 0) + "/other", "");
         return std::nullopt;
       },
       "unknown read job contents"},
      {"directory in job",
       [](ReadSpoolTest& t) {
         const std::string dir = t.makeJob(newJobName(), "1", 0);
         fs::remove(dir + "/payload");
         fs::create_directory(dir + "/payload");
         return std::nullopt;
       },
       "unsafe read job contents"},
      {"reservation with line end",
       [](ReadSpoolTest& t) {
         // The held lock makes the job active, so its reservation is read. Unlocked, the job would
         // be removed as stale without a look at the text.
         return std::optional(*storage::Own(t.makeJob(newJobName(), "60\n", 0)));
       },
       "invalid read reservation"},
      {"payload beyond reservation",
       [](ReadSpoolTest& t) {
         return std::optional(*storage::Own(t.makeJob(newJobName(), "5", 6)));
       },
       "invalid read reservation"},
      {"reservation too long",
       [](ReadSpoolTest& t) {
         // One byte over the limit of 32, so the file's size refuses it before any parsing.
         return std::optional(*storage::Own(t.makeJob(newJobName(), std::string(33, '1'), 0)));
       },
       "unsafe read reservation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry of the previous case would otherwise refuse this one too.
    fs::remove_all(pool());
    std::optional<storage::Owner> holder = c.arrange(*this);
    // Without a budget and with roomy as the space check, the planted entry is what stands in the
    // way. `holder` keeps its lock throughout the call.
    base::Error err = spool(0)->reserve(base::Background(), 1);
    EXPECT_TRUE(err.is(ErrReadStorage));
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    if (holder) (void)holder->Close();
  }
}

// makeDirs leaves an existing pool's mode alone, so the 0750 is still there when reserve goes on
// to take ownership.
TEST_F(ReadSpoolTest, PoolWithGroupBitsIsRefused) {
  fs::create_directories(pool());
  ::chmod(pool().c_str(), 0750);
  base::Error err = spool(0)->reserve(base::Background(), 1);
  EXPECT_TRUE(err.is(ErrReadStorage));
  EXPECT_TRUE(jobs().empty());
}

// 3 and 2 bytes fill the bound of 5 exactly, and the sixth is refused. The empty write would fit,
// yet it gets the kept error.
TEST(ReadBoundWriter, RefusesTheWritePastTheBoundAndKeepsIt) {
  std::string got;
  readBoundWriter w([&](std::string_view bytes) -> base::Error {
    got.append(bytes);
    return {};
  }, 5);
  EXPECT_FALSE(w.Write("abc"));
  EXPECT_FALSE(w.Write("de"));
  EXPECT_EQ(w.Write("f"), ErrReadLimit);
  EXPECT_EQ(w.Write(""), ErrReadLimit);
  EXPECT_EQ(got, "abcde");

  readBoundWriter over([&](std::string_view) -> base::Error { return {}; }, 2);
  EXPECT_EQ(over.Write("abc"), ErrReadLimit);
}

TEST(ReadBoundWriter, KeepsTheDestinationError) {
  const base::Error broken = base::Error::New("broken");
  int calls = 0;
  readBoundWriter w([&](std::string_view) -> base::Error {
    ++calls;
    return broken;
  }, 100);
  EXPECT_EQ(w.Write("a"), broken);
  EXPECT_EQ(w.Write("b"), broken);
  // The second write was answered from the kept error and did not reach the destination.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace torvex::mobileworker
