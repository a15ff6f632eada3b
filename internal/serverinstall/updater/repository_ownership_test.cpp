/*
 * Runs the ownership correction on a real Subversion repository in a temporary directory and
 * compares both the owners on disk and the printed lines. SetUp builds the repository and gives
 * the whole tree to one uid; a test then spoils some entries, runs the correction through a fresh
 * Runner and looks at the result. The output stream is shared by the calls of a test, so it is
 * emptied before a text is compared as a whole. Giving files to other uids needs privileges, and
 * the expected uid 0 of newly made files means the tests must run as root.
 */
#include "internal/serverinstall/updater/repository_ownership.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "base/files.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// Must differ from 0 and 65534, which the tests use as the wrong owners. It is only passed as a
// number, so no such account has to exist on the host.
constexpr uid_t kOwner = 41234;  // stands for the repository worker's account

class RepositoryOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("repo-owner-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    config_->SysconfDir = dir_ + "/etc";
    std::filesystem::create_directory(config_->SysconfDir);
    root_ = dir_ + "/repos";
    std::filesystem::create_directory(root_);
    base::Command cmd;
    cmd.path = "/usr/bin/svnadmin";
    cmd.args = {"create", "--", root_ + "/r1"};
    base::Result<base::CommandResult> res = cmd.run(base::Background());
    ASSERT_TRUE(res && res->state.success());
    // svnadmin ran under the test's own uid, so its files are handed over here; otherwise the root
    // would be root-owned, a case in which nothing is corrected.
    ChownTree(root_, kOwner);
  }
  void TearDown() override {
    // The hook is a global and one test stores a lambda that refers to its own locals; left set,
    // it would be called by a later test after those are gone.
    repositoryWalkHook = nullptr;
    std::filesystem::remove_all(dir_);
  }
  // The top is changed by itself because the iterator yields only what lies below it. lchown acts
  // on a symbolic link rather than its target, and the uid serves as the gid too. A failed
  // assertion leaves only this helper, not the calling test.
  static void ChownTree(const std::string& top, uid_t uid) {
    ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    }
  }
  // Uses lstat so that a link reports its own owner; the link tests depend on that.
  static uid_t Uid(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  }
  long Count() {
    // Starts at one for the root itself, which the iterator does not yield but the summary line
    // counts.
    long n = 1;
    for (auto it = std::filesystem::recursive_directory_iterator(root_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
  Runner Make() { return NewRunner(config_, nullptr, nullptr, out_, in_); }
  // 25 files of the repository made root's or nobody's.
  std::vector<std::string> Spoil() {
    std::vector<std::string> spoiled;
    // Even numbers go to uid 0 and odd ones to 65534: x100 is root's, x101 is not. With 25 entries
    // against a report limit of 20, five are corrected without a line of their own.
    for (int i = 0; i < 25; ++i) {
      const std::string p = root_ + "/r1/db/x" + std::to_string(100 + i);
      std::ofstream(p) << i;
      EXPECT_EQ(::lchown(p.c_str(), i % 2 ? 65534 : 0, 0), 0);
      spoiled.push_back(p);
    }
    return spoiled;
  }
  static int Lines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  std::string dir_, root_;
  std::ostringstream out_;
  std::istringstream in_;
};

TEST_F(RepositoryOwnershipTest, CorrectsAndReportsTwentyLines) {
  std::vector<std::string> spoiled = Spoil();
  // Counted after spoiling, so the 25 new files are part of the total that the summaries must
  // show.
  const long n = Count();
  ASSERT_FALSE(Make().correctRepositoryOwnership(root_, /*dry_run=*/true));
  // The prefix includes the root path, which keeps the summary out of the count: there "would
  // correct" is followed by "25 of".
  EXPECT_EQ(Lines(out_.str(), "[REPO-OWNER] would correct " + root_), 20) << out_.str();
  EXPECT_NE(out_.str().find("[REPO-OWNER] would correct 25 of " + std::to_string(n) +
                            " entries under " + root_ + "\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(Uid(spoiled[0]), 0u) << "a dry run changes nothing";
  out_.str("");
  ASSERT_FALSE(Make().correctRepositoryOwnership(root_, false));
  EXPECT_EQ(Lines(out_.str(), "[REPO-OWNER] corrected " + root_), 20) << out_.str();
  // x100 has to be among the 20 entries reported singly, and its line names the old and the new
  // uid.
  EXPECT_NE(out_.str().find("[REPO-OWNER] corrected " + root_ + "/r1/db/x100: uid 0 -> 41234\n"),
            std::string::npos);
  EXPECT_NE(out_.str().find("[REPO-OWNER] corrected 25 of " + std::to_string(n) + " entries under " +
                            root_ + "\n"),
            std::string::npos);
  for (const std::string& p : spoiled) EXPECT_EQ(Uid(p), kOwner) << p;
  out_.str("");
  // A third run finds nothing left to do and must print the single "checked" line, with no
  // correction lines before it.
  ASSERT_FALSE(Make().correctRepositoryOwnership(root_, false));
  EXPECT_EQ(out_.str(), "[REPO-OWNER] checked " + std::to_string(n) + " entries under " + root_ +
                            ": all owned by uid 41234\n");
}

// Covers the entries that need special care: a link is re-owned without touching its target, a
// wrong gid alone is no reason to act, and a file with two hard links is left with a warning. The
// last part makes the tree root root-owned, which turns the correction off.
TEST_F(RepositoryOwnershipTest, LinksGidsHardLinksAndRootOwnedRoot) {
  const std::string target = dir_ + "/outside";
  std::ofstream(target) << "x";
  const std::string link = root_ + "/r1/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  const std::string gid_only = root_ + "/r1/format";
  ASSERT_EQ(::lchown(gid_only.c_str(), kOwner, 0), 0);
  const std::string hard = root_ + "/r1/hard";
  // The second name lies outside the tree, and both names share one inode, so re-owning this one
  // would also give away the outside file.
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  ASSERT_FALSE(Make().correctRepositoryOwnership(root_, false));
  EXPECT_EQ(Uid(link), kOwner);
  EXPECT_EQ(Uid(target), 0u) << "the link's target is not followed";
  struct stat st {};
  ASSERT_EQ(::lstat(gid_only.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u) << "a differing gid alone is left";
  EXPECT_NE(out_.str().find("WARN: not re-owning " + hard + ": 2 hard links\n"), std::string::npos)
      << out_.str();
  EXPECT_EQ(Uid(target), 0u);

  // Leaves entries that would be corrected under a normal root, so that the unchanged uid below
  // proves nothing was touched.
  ChownTree(root_ + "/r1/db", 65534);
  ASSERT_EQ(::lchown(root_.c_str(), 0, 0), 0);
  out_.str("");
  ASSERT_FALSE(Make().correctRepositoryOwnership(root_, false));
  EXPECT_EQ(out_.str(), "[REPO-OWNER] " + root_ +
                            " is owned by root; repository ownership is not corrected (expected "
                            "the repository worker's account)\n");
  EXPECT_EQ(Uid(root_ + "/r1/db"), 65534u);
}

// Checks that a directory exchanged between its inspection and its opening makes the walk fail
// instead of leading it into another tree.
TEST_F(RepositoryOwnershipTest, DirectorySwappedForALinkRedirectsNothing) {
  // A root-owned tree elsewhere, and a directory of the repository that is
  // replaced by a link to it once inspected, before the walk enters it.
  const std::string elsewhere = dir_ + "/elsewhere";
  std::filesystem::create_directories(elsewhere + "/deep");
  std::ofstream(elsewhere + "/deep/file") << "x";
  repositoryWalkHook = [&](const std::string& path) {
    // The hook runs for other directories too; only the one to be swapped is acted on.
    if (path != root_ + "/r1/db") return;
    std::filesystem::remove_all(root_ + "/r1/db");
    std::filesystem::create_directory_symlink(elsewhere, root_ + "/r1/db");
  };
  ChownTree(root_ + "/r1/db", 0);
  base::Error err = Make().correctRepositoryOwnership(root_, false);
  ASSERT_TRUE(err);
  // Only the start is compared, since the system's error text follows the path.
  EXPECT_EQ(err.text().rfind("open " + root_ + "/r1/db: ", 0), 0u) << err.text();
  // The empty string stands for the linked tree's own top, so the top, a subdirectory and a file
  // are all checked.
  for (const char* p : {"", "/deep", "/deep/file"}) EXPECT_EQ(Uid(elsewhere + p), 0u) << p;
}

// The error is compared as a prefix because the parser's own message follows in the malformed
// case. "/srv//svn/" is cleaned to "/srv/svn", while "/a/.." comes down to "/" and is refused like
// it, quoted as written.
TEST_F(RepositoryOwnershipTest, RootFromServerJSON) {
  struct Case {
    std::string doc, root, error;
  } cases[] = {
      {"", "", ""},
      {"{}", "", ""},
      {R"({"repositories":{"root":"/srv//svn/"},"other":1})", "/srv/svn", ""},
      {R"({"repositories":{"root":"/"}})", "",
       "repositories.root \"/\" must be an absolute dedicated directory"},
      {R"({"repositories":{"root":"/a/.."}})", "",
       "repositories.root \"/a/..\" must be an absolute dedicated directory"},
      {R"({"repositories":{"root":"svn"}})", "",
       "repositories.root \"svn\" must be an absolute dedicated directory"},
      {"{", "", "read repositories root from server.json: "},
  };
  for (const Case& c : cases) {
    const std::string p = config_->SysconfDir + "/server.json";
    std::filesystem::remove(p);
    // An empty document means that no server.json exists, which yields an empty root and no error.
    if (!c.doc.empty()) std::ofstream(p) << c.doc;
    base::Result<std::string> got = Make().repositoriesRoot();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.doc << ": " << got.error().text();
      EXPECT_EQ(*got, c.root);
    } else {
      ASSERT_FALSE(got) << c.doc;
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    }
  }
  out_.str("");
  // Neither an unset root nor one that does not exist yet is an error; each prints one line and
  // succeeds.
  ASSERT_FALSE(Make().correctRepositoryOwnership("", false));
  ASSERT_FALSE(Make().correctRepositoryOwnership(dir_ + "/none", false));
  EXPECT_EQ(out_.str(),
            "[REPO-OWNER] repositories.root is not set in server.json; repository ownership not "
            "checked\n[REPO-OWNER] " +
                dir_ + "/none does not exist yet; repository ownership not checked\n");
  // The link leads to a valid repository tree, yet a root that is itself a link is refused.
  ASSERT_EQ(::symlink(root_.c_str(), (dir_ + "/ln").c_str()), 0);
  base::Error err = Make().correctRepositoryOwnership(dir_ + "/ln", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "repositories root " + dir_ + "/ln is not a directory");
}

}  // namespace
}  // namespace torvex::serverinstall::updater
