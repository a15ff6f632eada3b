/*
 * Runs the ownership correction on a real temporary tree and checks the owners on disk, the counts
 * and the exact error texts. The fixture gives an activation root and its working copy to an
 * ordinary account and keeps a root-owned sentinel tree beside them, where a change that leaks out
 * of the copy would show. Since the process is root, entries a test creates afterwards are
 * root-owned without further work. The two seams are global, so teardown puts them back.
 */
#include "pkg/repoworker/ownership_corrector_unix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 41234;  // stands for the service-state account

struct Owner {
  uid_t uid;
  gid_t gid;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// Uses lstat so that a symbolic link reports its own owner, not its target's.
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

class OwnershipCorrectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip ends the setup before a directory is made and keeps the test body from running;
    // teardown still runs and finds dir_ empty.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    base::Result<std::string> dir = base::MakeTempDir("wc-owner-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    act_ = dir_ + "/act";
    wc_ = act_ + "/service-wc";
    fs::create_directories(wc_ + "/admin/clients");
    std::ofstream(wc_ + "/admin/clients/a.json") << "{}";
    std::ofstream(wc_ + "/README") << "r";
    // The iterator leaves out act_ itself, hence the separate call after the loop. The sentinel is
    // built later and stays with root.
    for (const auto& e : fs::recursive_directory_iterator(act_)) Give(e.path());
    Give(act_);
    // A root-owned sentinel tree outside the working copy.
    sentinel_ = dir_ + "/sentinel";
    fs::create_directories(sentinel_ + "/deep");
    std::ofstream(sentinel_ + "/deep/file") << "s";
  }
  void TearDown() override {
    ownershipWalkHook = nullptr;
    ownershipEffectiveUID = [] { return ::geteuid(); };
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // lchown changes a link itself. A failed ASSERT returns from this helper only, not from the test
  // that called it.
  static void Give(const std::string& path, uid_t uid = kOwner, gid_t gid = kOwner) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  }
  std::pair<OwnershipCorrection, base::Error> Run() {
    return CorrectServiceWorkingCopyOwnership(act_, wc_);
  }
  void ExpectSentinelUntouched() {
    // The empty suffix checks the top of the sentinel tree.
    for (const char* p : {"", "/deep", "/deep/file"}) {
      EXPECT_EQ(OwnerOf(sentinel_ + p), (Owner{0, 0})) << p;
    }
  }
  // Starts at one for `top`, which the iterator does not yield, to match `inspected`, where the
  // working copy's own directory counts.
  static std::int64_t Count(const std::string& top) {
    std::int64_t n = 1;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
      ++n;
    }
    return n;
  }

  std::string dir_, act_, wc_, sentinel_;
};

TEST_F(OwnershipCorrectorTest, RootCreatedEntriesAreReownedAndCounted) {
  fs::create_directories(wc_ + "/clients/x/y");
  std::ofstream(wc_ + "/clients/x/y/view.json") << "{}";
  std::ofstream(wc_ + "/admin/root.json") << "{}";
  Give(wc_ + "/README", kOwner, 0);  // the group alone differs
  Give(wc_, 0, 0);                   // the working copy's own directory
  const std::int64_t n = Count(wc_);
  auto [done, err] = Run();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(done.inspected, n);
  EXPECT_EQ(done.corrected, 7);  // the copy, clients, x, y, view.json, root.json, README
  EXPECT_EQ(OwnerOf(wc_), (Owner{kOwner, kOwner}));
  for (const auto& e : fs::recursive_directory_iterator(wc_)) {
    EXPECT_EQ(OwnerOf(e.path()), (Owner{kOwner, kOwner})) << e.path();
  }
  EXPECT_EQ(OwnerOf(act_ + "/.service-wc.lock"), (Owner{kOwner, kOwner}));

  // A second run must look at the same number of entries and change none. The lock file left by
  // the first run does not raise the count, since it lies beside the working copy, not in it.
  auto [again, err2] = Run();
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(again.inspected, n);
  EXPECT_EQ(again.corrected, 0);
}

TEST_F(OwnershipCorrectorTest, LockFileGivenToTheOwnerWithNothingElseToChange) {
  // The fixture's tree already has the right owner, so the lock file, created by root during the
  // run, is all that changes hands. It appears in neither count.
  auto [done, err] = Run();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(done.corrected, 0);
  EXPECT_EQ(done.inspected, Count(wc_));
  EXPECT_EQ(OwnerOf(act_ + "/.service-wc.lock"), (Owner{kOwner, kOwner}));
  // An existing root-owned lock file is given over too.
  Give(act_ + "/.service-wc.lock", 0, 0);
  ASSERT_FALSE(Run().second);
  EXPECT_EQ(OwnerOf(act_ + "/.service-wc.lock"), (Owner{kOwner, kOwner}));
}

TEST_F(OwnershipCorrectorTest, ASymbolicLinkIsReownedItsTargetIsNot) {
  const std::string link = wc_ + "/admin/out";
  ASSERT_EQ(::symlink(sentinel_.c_str(), link.c_str()), 0);
  auto [done, err] = Run();
  ASSERT_FALSE(err) << err.text();
  // The single correction is the link itself. Had the walk followed it, the sentinel's three
  // entries would have been changed and counted too.
  EXPECT_EQ(done.corrected, 1);
  EXPECT_EQ(OwnerOf(link), (Owner{kOwner, kOwner}));
  ExpectSentinelUntouched();
}

TEST_F(OwnershipCorrectorTest, RefusalsChangeWhatTheyMust) {
  // `make` spoils a fresh fixture in one way, and `error` is the whole text expected, not a
  // fragment of it.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;  // "@" stands for the fixture directory
  };
  const std::vector<Case> cases = {
      {"fifo",
       [&] { ASSERT_EQ(::mkfifo((wc_ + "/admin/pipe").c_str(), 0600), 0); },
       "service working-copy path @/act/service-wc/admin/pipe has unsupported type p---------"},
      {"hard link to a sentinel file",
       [&] { ASSERT_EQ(::link((sentinel_ + "/deep/file").c_str(), (wc_ + "/hard").c_str()), 0); },
       "service working-copy path @/act/service-wc/hard has more than one link"},
      {"root-owned activation root", [&] { Give(act_, 0, 0); },
       "service-state owner must not be root"},
      {"activation root a link",
       [&] {
         // The real directory keeps its proper owner under the new name, so the link alone causes
         // the refusal.
         fs::rename(act_, dir_ + "/real-act");
         fs::create_directory_symlink(dir_ + "/real-act", act_);
       },
       "service-state owner: open @/act: Too many levels of symbolic links"},
      {"working copy a file",
       [&] {
         // Opening a regular file as a directory gives ENOTDIR, which the corrector words as "path
         // is not a directory".
         fs::remove_all(wc_);
         std::ofstream(wc_) << "x";
       },
       "service working copy: path is not a directory"},
      {"lock file a link to a sentinel file",
       [&] {
         ASSERT_EQ(::symlink((sentinel_ + "/deep/file").c_str(), (act_ + "/.service-wc.lock").c_str()), 0);
       },
       "open @/act/.service-wc.lock: Too many levels of symbolic links"},
      {"lock file dangling into a root-owned directory",
       [&] {
         // Following this link with O_CREAT would make a new file inside the sentinel; the last
         // check in the loop below looks for it.
         ASSERT_EQ(::symlink((sentinel_ + "/deep/new").c_str(), (act_ + "/.service-wc.lock").c_str()), 0);
       },
       "open @/act/.service-wc.lock: Too many levels of symbolic links"},
      {"lock file a hard link to a sentinel file",
       [&] {
         // A hard link opens like an ordinary file, so the no-follow flag does not help here; the
         // link count of two gives it away.
         ASSERT_EQ(::link((sentinel_ + "/deep/file").c_str(), (act_ + "/.service-wc.lock").c_str()), 0);
       },
       "service working-copy lock @/act/.service-wc.lock is not a regular file with one link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases damage their fixture, so each starts from a new one. The first pass removes the tree
    // the framework's own setup made.
    TearDown();
    SetUp();
    c.make();
    auto [done, err] = Run();
    ASSERT_TRUE(err);
    std::string want = c.error;
    // Replacing the first "@" is enough, as no expected text holds more than one.
    if (const std::size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, dir_);
    EXPECT_EQ(err.text(), want);
    ExpectSentinelUntouched();
    EXPECT_FALSE(fs::exists(sentinel_ + "/deep/new"));
  }
}

TEST_F(OwnershipCorrectorTest, EarlierEntriesStayCorrectedAfterAFailure) {
  std::ofstream(wc_ + "/admin/a-first") << "x";
  // The expectations depend on the walk taking names in sorted order: a-first is corrected, the
  // pipe ends the run, and c-after keeps its root owner.
  ASSERT_EQ(::mkfifo((wc_ + "/admin/b-pipe").c_str(), 0600), 0);
  std::ofstream(wc_ + "/admin/c-after") << "x";
  auto [done, err] = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(done.corrected, 1);
  EXPECT_EQ(OwnerOf(wc_ + "/admin/a-first"), (Owner{kOwner, kOwner}));
  EXPECT_EQ(OwnerOf(wc_ + "/admin/c-after"), (Owner{0, 0}));
}

TEST_F(OwnershipCorrectorTest, NotRootOrRelativePathsChangeNothing) {
  std::ofstream(wc_ + "/root-made") << "x";
  // Only the seam reports another user; the process is still root, so a missing check would show
  // as a changed owner.
  ownershipEffectiveUID = [] { return kOwner; };
  EXPECT_EQ(Run().second.text(), "service working-copy ownership correction requires effective uid 0");
  ownershipEffectiveUID = [] { return 0; };
  // Each pair spoils one argument: a relative root first, then an empty working copy, which has no
  // leading slash.
  for (auto [a, w] : {std::pair<std::string, std::string>{"act", wc_}, {act_, ""}}) {
    EXPECT_EQ(CorrectServiceWorkingCopyOwnership(a, w).second.text(),
              "service working-copy ownership paths must be absolute");
  }
  EXPECT_EQ(OwnerOf(wc_ + "/root-made"), (Owner{0, 0}));
  // No lock file may exist, which shows that these refusals come before it is opened.
  EXPECT_FALSE(fs::exists(act_ + "/.service-wc.lock"));
}

TEST_F(OwnershipCorrectorTest, ADirectorySwappedForALinkRedirectsNothing) {
  fs::create_directories(wc_ + "/clients/c1");
  std::ofstream(wc_ + "/clients/c1/view.json") << "{}";
  // The hook runs just before a directory is entered, so "clients" has been judged as a real
  // directory when the link to the sentinel takes its place.
  ownershipWalkHook = [&](const std::string& path) {
    if (path != wc_ + "/clients") return;
    fs::rename(wc_ + "/clients", dir_ + "/moved");
    fs::create_directory_symlink(sentinel_, wc_ + "/clients");
  };
  auto [done, err] = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + wc_ + "/clients: Not a directory");
  ExpectSentinelUntouched();
}

// Needs no root, because the expected owner is the effective user of the test process. A missing
// path is an error even when no directory is required.
TEST(OwnershipIdentityTest, ReportsOwnerAndRequiresADirectory) {
  base::Result<std::string> dir = base::MakeTempDir("wc-identity-test-");
  ASSERT_TRUE(dir);
  std::ofstream(*dir + "/f") << "x";
  base::Result<OwnershipIdentity> id = ownershipIdentity(*dir, true);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uid, ::geteuid());
  EXPECT_EQ(ownershipIdentity(*dir + "/f", true).error().text(), "path is not a directory");
  EXPECT_TRUE(ownershipIdentity(*dir + "/f", false));
  EXPECT_FALSE(ownershipIdentity(*dir + "/none", false));
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::repoworker
