#include "internal/mobileworker/svn_appender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/child_testing.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_testing.hpp"

namespace torvex::mobileworker {
namespace {

using testing::AddDir;
using testing::AddFile;
using testing::Look;
using testing::ReadText;
using testing::Tool;
using testing::WriteText;

// A repository on its own tmpfs, a private TMPDIR that must be empty after
// every call, and spool files beside them.
class AppenderRepo : public ::testing::Test {
 protected:
  // The spool directory lies beside TMPDIR, not in it, so spooled files never count as leftovers.
  void SetUp() override {
    repo_ = dir_ / "repo";
    tmp_ = dir_ / "tmp";
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ / "spool").c_str(), 0700), 0);
    const char* old = ::getenv("TMPDIR");
    // The value is copied into a string, because the setenv below may invalidate the pointer from
    // getenv. A variable that was unset is kept apart from one that was empty, so TearDown can
    // restore either.
    saved_tmpdir_ = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Each inner list becomes one revision, so a single list leaves the head at 1 and the first
  // commit of a test gets 2. LoadRepo returns an empty text on success.
  void Load(const std::vector<std::vector<testing::Node>>& revisions) {
    ASSERT_EQ(testing::LoadRepo(repo_, testing::Dump(revisions)), "");
  }

  std::string Spool(const std::string& name, const std::string& content) {
    const std::string path = dir_ / ("spool/" + name);
    WriteText(path, content, 0600);
    return path;
  }

  // Reports every leftover by name, which tells more than a failed count would.
  void ExpectTmpEmpty() {
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(tmp_);
    ASSERT_TRUE(entries.has_value());
    for (const base::DirEntry& e : *entries) ADD_FAILURE() << "left in TMPDIR: " << e.name;
  }

  // The text keeps svnlook's line feed, so comparisons read "1\n".
  std::string Youngest() { return Look({"youngest", repo_}); }
  // The property names of `path` at `rev`, sorted.
  std::set<std::string> PropNames(const std::string& rev, const std::string& path) {
    const std::string out = Look({"proplist", "-r", rev, repo_, path});
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      // The last line may lack a line feed; it then ends with the text.
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(start, end - start);
      // svnlook indents property names by two spaces: "  svn:needs-lock" gives "svn:needs-lock",
      // and lines of another form are ignored.
      if (line.starts_with("  ")) names.insert(line.substr(2));
      start = end + 1;
    }
    return names;
  }
  std::string Prop(const std::string& rev, const std::string& name, const std::string& path) {
    return Look({"propget", "-r", rev, repo_, name, path});
  }

  testing::MemScratch dir_;
  std::string repo_;
  std::string tmp_;
  std::optional<std::string> saved_tmpdir_;
  // Fixed paths, so these tests do not depend on the search path.
  SVNAppender appender_{"/usr/bin/svn", "/usr/bin/svnlook"};
};

TEST_F(AppenderRepo, AppendFileMakesOneTaggedCommit) {
  Load({{AddDir("mobile-uploads")}});
  // The parent mixes a leading, a doubled and a trailing slash with a space and an "@", and the
  // file name has an "@" as well. The repository must end up with the plain "mobile-uploads/a
  // b/c@d".
  base::Result<std::int64_t> rev =
      appender_.AppendFile(base::Background(), repo_, "/mobile-uploads/a b//c@d/", "icon@2x.png",
                           Spool("s1", "picture"), "req-1", false);
  ASSERT_TRUE(rev.has_value()) << rev.error().text();
  EXPECT_EQ(*rev, 2);
  ExpectTmpEmpty();
  // The two missing directories arrive in the same revision as the file.
  EXPECT_EQ(Look({"changed", "-r", "2", repo_}),
            "A   mobile-uploads/a b/\nA   mobile-uploads/a b/c@d/\n"
            "A   mobile-uploads/a b/c@d/icon@2x.png\n");
  const std::string file = "mobile-uploads/a b/c@d/icon@2x.png";
  EXPECT_EQ(Look({"cat", "-r", "2", repo_, file}), "picture");
  EXPECT_EQ(Look({"log", "-r", "2", repo_}), "mobile append\n");
  EXPECT_EQ(Look({"propget", "--revprop", "-r", "2", repo_, "torvex:request-id"}), "req-1");
  EXPECT_EQ(PropNames("2", file), (std::set<std::string>{"svn:needs-lock", "torvex:append-only"}));
  EXPECT_EQ(Prop("2", "svn:needs-lock", file), "*");
  EXPECT_EQ(Prop("2", "torvex:append-only", file), "*");

  // An empty parent means the repository root, and an empty spool file is a valid upload. The
  // automatic flag shows only in the log message.
  rev = appender_.AppendFile(base::Background(), repo_, "", "root.txt", Spool("s2", ""), "req-2",
                             true);
  ASSERT_TRUE(rev.has_value()) << rev.error().text();
  EXPECT_EQ(Look({"changed", "-r", "3", repo_}), "A   root.txt\n");
  EXPECT_EQ(Look({"log", "-r", "3", repo_}), "[!automatic@#!~] mobile append\n");
  ExpectTmpEmpty();
}

TEST_F(AppenderRepo, ParentThatIsAFileFailsBeforeTheCommit) {
  Load({{AddDir("mobile-uploads"), AddFile("mobile-uploads/f", "file")}});
  // The walk meets "f", which is a file, before it gets to "g", so the error names
  // "mobile-uploads/f" and not the full parent.
  base::Result<std::int64_t> rev = appender_.AppendFile(
      base::Background(), repo_, "mobile-uploads/f/g", "x", Spool("s", "x"), "req", false);
  ASSERT_FALSE(rev.has_value());
  EXPECT_EQ(rev.error().text(), "parent path \"mobile-uploads/f\" is not a directory");
  EXPECT_EQ(Youngest(), "1\n");
  ExpectTmpEmpty();

  // A commit that svn refuses (the name exists by now) leaves nothing behind either.
  rev = appender_.AppendFile(base::Background(), repo_, "mobile-uploads", "f", Spool("t", "y"),
                             "req", false);
  ASSERT_FALSE(rev.has_value());
  EXPECT_EQ(Youngest(), "1\n");
  ExpectTmpEmpty();
}

TEST_F(AppenderRepo, TreeCommitReplacesAndAddsInOneRevision) {
  Load({{AddDir("mobile-uploads"),
         AddFile("mobile-uploads/locked.txt", "old locked",
                 {{"svn:needs-lock", "*"}, {"keep", "1"}}),
         AddFile("mobile-uploads/plain.txt", "old plain", {{"own", "yes"}}),
         AddDir("mobile-uploads/d1")}});
  // All three carry base revision 1, the loaded head. One relative path starts with a slash, which
  // is trimmed when it is joined to the parent.
  std::vector<TreeFile> files = {
      {1, "locked.txt", Spool("a", "new locked"), true, base::Sha256Hex("new locked")},
      {1, "/d1/d2/d3/new.txt", Spool("b", "brand new"), false, base::Sha256Hex("brand new")},
      {1, "plain.txt", Spool("c", "new plain"), true, base::Sha256Hex("new plain")},
  };
  base::Result<std::int64_t> rev =
      appender_.CommitTree(base::Background(), repo_, "/mobile-uploads/", files, "tree-1", false);
  ASSERT_TRUE(rev.has_value()) << rev.error().text();
  EXPECT_EQ(*rev, 2);
  ExpectTmpEmpty();
  EXPECT_EQ(Look({"changed", "-r", "2", repo_}),
            "A   mobile-uploads/d1/d2/\nA   mobile-uploads/d1/d2/d3/\n"
            "A   mobile-uploads/d1/d2/d3/new.txt\nU   mobile-uploads/locked.txt\n"
            "U   mobile-uploads/plain.txt\n");
  EXPECT_EQ(Look({"cat", "-r", "2", repo_, "mobile-uploads/locked.txt"}), "new locked");
  EXPECT_EQ(Look({"cat", "-r", "2", repo_, "mobile-uploads/plain.txt"}), "new plain");
  // Replacing content adds and removes no properties: locked.txt keeps its own two and does not
  // gain torvex:append-only, and plain.txt does not gain svn:needs-lock. Only the new file gets
  // the upload pair.
  EXPECT_EQ(PropNames("2", "mobile-uploads/locked.txt"),
            (std::set<std::string>{"keep", "svn:needs-lock"}));
  EXPECT_EQ(PropNames("2", "mobile-uploads/plain.txt"), (std::set<std::string>{"own"}));
  EXPECT_EQ(PropNames("2", "mobile-uploads/d1/d2/d3/new.txt"),
            (std::set<std::string>{"svn:needs-lock", "torvex:append-only"}));
  EXPECT_EQ(Look({"log", "-r", "2", repo_}), "mobile tree ingest\n");
  EXPECT_EQ(Look({"propget", "--revprop", "-r", "2", repo_, "torvex:request-id"}), "tree-1");

  // The base moves on to 2, the revision just made. The empty digest does not matter here, as
  // CommitTree does not read that field.
  rev = appender_.CommitTree(base::Background(), repo_, "mobile-uploads",
                             {{2, "auto.txt", Spool("d", "a"), false, ""}}, "tree-2", true);
  ASSERT_TRUE(rev.has_value()) << rev.error().text();
  EXPECT_EQ(Look({"log", "-r", "3", repo_}), "[!automatic@#!~] mobile tree ingest\n");

  // An empty tree answers with the current head, 3, and makes no revision 4.
  rev = appender_.CommitTree(base::Background(), repo_, "mobile-uploads", {}, "tree-3", false);
  ASSERT_TRUE(rev.has_value());
  EXPECT_EQ(*rev, 3);
  EXPECT_EQ(Youngest(), "3\n");
  ExpectTmpEmpty();
}

// As an unprivileged account a file under svn:needs-lock is checked out
// read-only and cannot be opened for writing until it is made writable.
TEST_F(AppenderRepo, ReadOnlyLockedFileIsOverwrittenByAnUnprivilegedAccount) {
  const passwd* nobody = ::getpwnam("nobody");
  // Root is needed to switch accounts, and root itself would prove nothing, since file modes do
  // not stop it from opening a read-only file for writing.
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the nobody account";
  Load({{AddDir("mobile-uploads"),
         AddFile("mobile-uploads/locked.txt", "old", {{"svn:needs-lock", "*"}})}});
  const std::string spool = Spool("new", "new content");
  // The other account must be able to pass through the scratch directory to reach the repository,
  // TMPDIR and the spool file.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // The spool file has to exist before this, or it would stay with root at mode 0600 and be
  // unreadable for the child.
  testing::Run owned =
      testing::Shell("chown -R nobody '" + repo_ + "' '" + tmp_ + "' '" + dir_ / "spool" + "'");
  ASSERT_EQ(owned.code, 0) << owned.err;
  // The switch happens in a child process, so the test process keeps its root rights for the
  // checks and the cleanup.
  base::Result<base::testing::ChildResult> child = base::testing::RunInChild([&]() -> std::string {
    if (!base::testing::DropTo(nobody->pw_uid, nobody->pw_gid)) return "drop failed";
    base::Result<std::int64_t> rev = appender_.CommitTree(
        base::Background(), repo_, "mobile-uploads",
        {{1, "locked.txt", spool, true, base::Sha256Hex("new content")}}, "req", false);
    // The child reports by text alone, so a failure shows its message where "2" is expected.
    return rev ? std::to_string(*rev) : rev.error().text();
  });
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->output, "2");
  EXPECT_EQ(Look({"cat", "-r", "2", repo_, "mobile-uploads/locked.txt"}), "new content");
  ExpectTmpEmpty();
}

// A fake reader for the budget: sizes of existing files by path.
class SizeReader : public testing::StubReader {
 public:
  std::map<std::string, std::int64_t> sizes;
  base::Result<std::int64_t> FileSize(const base::Context& ctx, const std::string& repo,
                                      const std::string& path, std::int64_t rev) const override {
    auto it = sizes.find(path);
    // A path without an entry falls back to the stub, whose error "no size for p/gone" one case
    // expects.
    if (it == sizes.end()) return StubReader::FileSize(ctx, repo, path, rev);
    return it->second;
  }
};

TEST_F(AppenderRepo, TreeBudget) {
  constexpr std::int64_t kGiB = 1073741824;
  // ftruncate extends the file without writing data, so files of a gibibyte take almost no room on
  // the tmpfs.
  auto sparse = [&](const std::string& name, std::int64_t size) {
    const std::string path = dir_ / ("spool/" + name);
    base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(fd.has_value());
    if (fd) {
      EXPECT_EQ(::ftruncate(fd->get(), size), 0);
    }
    return path;
  };
  const std::string small = sparse("small", 10);
  const std::string one_gib = sparse("one", kGiB);
  // Together with the 1 GiB file this makes 2147483649 bytes, one more than a commit may add.
  const std::string one_gib_more = sparse("one-more", kGiB + 1);
  SizeReader reader;
  // The keys are the paths after the parent "/p/" has been trimmed and joined. "p/big" fills the
  // replacement budget exactly, so the 10 bytes of "p/small" push it over; -1 stands for a size
  // that makes no sense.
  reader.sizes = {{"p/big", 2 * kGiB}, {"p/half", kGiB}, {"p/odd", -1}, {"p/small", 10}};
  struct Case {
    const char* name;
    std::vector<TreeFile> files;
    std::string error;  // empty: passes with base 3
  };
  const std::string limit = errUploadLimit.text();
  std::vector<Case> cases = {
      {"no files", {}, limit},
      {"mixed bases",
       {{3, "a", small, false, ""}, {4, "b", small, false, ""}},
       "mixed mobile write base revisions"},
      {"negative base", {{-1, "a", small, false, ""}}, "invalid mobile write base revision"},
      {"new bytes over 2 GiB",
       {{3, "a", one_gib, false, ""}, {3, "b", one_gib_more, false, ""}},
       limit},
      {"new bytes at 2 GiB", {{3, "a", one_gib, false, ""}, {3, "b", one_gib, false, ""}}, ""},
      {"spool is a directory", {{3, "a", dir_ / "spool", false, ""}}, limit},
      {"1 GiB new and 2 GiB replaced", {{3, "big", one_gib, true, ""}}, ""},
      {"replaced bytes over 2 GiB",
       {{3, "big", small, true, ""}, {3, "small", small, true, ""}},
       limit},
      {"replaced size negative", {{3, "odd", small, true, ""}}, limit},
      {"replaced size unreadable", {{3, "gone", small, true, ""}}, "no size for p/gone"},
  };
  // One file more than allowed, all naming the same small spool file: 5001 times 10 bytes is far
  // below the byte limit, so only the count can refuse it.
  std::vector<TreeFile> many(kMaxTreeFiles + 1, TreeFile{3, "f", small, false, ""});
  cases.push_back({"too many files", many, limit});
  // The case above holds its own copy of the list, so shortening this one to 5000 leaves it
  // unchanged.
  many.pop_back();
  cases.push_back({"5000 files", many, ""});
  for (const Case& c : cases) {
    base::Result<std::int64_t> got =
        checkTreeBudget(base::Background(), reader, "/repo", "/p/", c.files);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      // On success the result is the base revision shared by the files, not a byte count.
      EXPECT_EQ(*got, 3) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }

  // Refused before anything is checked out.
  Load({{AddDir("p")}});
  const std::string svn = testing::StandIn(dir_.path(), "svn");
  SVNAppender logged(svn, "");
  // The bases 1 and 0 differ, so the budget refuses the tree and not even a checkout may be on the
  // list.
  base::Result<std::int64_t> refused =
      logged.CommitTree(base::Background(), repo_, "p",
                        {{1, "a", small, false, ""}, {0, "b", small, false, ""}}, "req", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(testing::Runs(svn).empty());
  // A single append has no budget step; the directory given as spool file is noticed only in
  // copyFile. The checkout has run by then, so the check below looks just for a commit.
  refused = logged.AppendFile(base::Background(), repo_, "p", "x", dir_ / "spool", "req", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(errUploadLimit));
  for (const std::string& run : testing::Runs(svn))
    EXPECT_FALSE(run.find(" commit ") != std::string::npos) << run;
  ExpectTmpEmpty();
}

// A versioned symbolic link is checked out as a link; writing the upload
// through it would change a file outside the working copy.
TEST_F(AppenderRepo, NeverWritesThroughAVersionedLink) {
  const std::string outside = dir_ / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  WriteText(outside + "/secret.txt", "untouched", 0600);
  // Subversion stores a symbolic link as a file with svn:special whose content is "link " and the
  // target, and checks it out as a real link.
  Load({{AddDir("mobile-uploads"),
         AddFile("mobile-uploads/link", "link " + outside + "/secret.txt", {{"svn:special", "*"}}),
         AddFile("mobile-uploads/linkdir", "link " + outside, {{"svn:special", "*"}})}});
  const auto before = svnrotate::testing::Snapshot(outside);

  // The update puts the link itself into the working copy, and opening it for writing with
  // O_NOFOLLOW fails with ELOOP.
  base::Result<std::int64_t> rev =
      appender_.CommitTree(base::Background(), repo_, "mobile-uploads",
                           {{1, "link", Spool("a", "device bytes"), true, ""}}, "req-1", false);
  ASSERT_FALSE(rev.has_value());
  EXPECT_EQ(base::ErrnoOf(rev.error()), ELOOP) << rev.error().text();

  // The link is not in the sparse working copy yet, so the refusal comes from the repository,
  // where its node is not a directory.
  rev = appender_.CommitTree(base::Background(), repo_, "mobile-uploads",
                             {{1, "linkdir/new.txt", Spool("b", "device bytes"), false, ""}},
                             "req-2", false);
  ASSERT_FALSE(rev.has_value());
  EXPECT_EQ(rev.error().text(), "parent path \"mobile-uploads/linkdir\" is not a directory");

  // AppendFile goes through the same parent walk and must stop in the same place.
  rev = appender_.AppendFile(base::Background(), repo_, "mobile-uploads/linkdir", "new.txt",
                             Spool("c", "device bytes"), "req-3", false);
  ASSERT_FALSE(rev.has_value());
  EXPECT_EQ(ReadText(outside + "/secret.txt"), "untouched");
  // The snapshot also catches a file newly created in the outside directory, which reading
  // secret.txt alone would miss.
  EXPECT_EQ(svnrotate::testing::Snapshot(outside), before);
  EXPECT_EQ(Youngest(), "1\n");
  ExpectTmpEmpty();
}

TEST_F(AppenderRepo, ACommitIntoAFullFileSystemReadsAsStorageFull) {
  if (!dir_.mounted()) GTEST_SKIP() << "needs a tmpfs of its own (root)";
  const std::string small = dir_ / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  // Only the repository moves to the 2 MiB file system. TMPDIR and the spool stay on the outer
  // one, so the working copy succeeds and the space runs out inside the repository.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m"), 0);
  repo_ = small + "/repo";
  Load({{AddDir("mobile-uploads")}});
  // 3 MiB of random bytes do not shrink when Subversion compresses them, so they cannot fit into 2
  // MiB.
  base::Result<std::string> noise = base::RandomBytes(3 << 20);
  ASSERT_TRUE(noise.has_value());
  base::Result<std::int64_t> rev = appender_.AppendFile(
      base::Background(), repo_, "mobile-uploads", "big.bin", Spool("big", *noise), "req", false);
  ::umount2(small.c_str(), MNT_DETACH);
  // The file system was detached before this check, because a failing ASSERT returns from the test
  // at once and would leave it mounted.
  ASSERT_FALSE(rev.has_value());
  EXPECT_TRUE(IsStorageFull(rev.error())) << rev.error().text();
  EXPECT_TRUE(rev.error().is(ErrStorageFull));
  ExpectTmpEmpty();
}

// Shows why a failed call is not proof of a missing commit: the head has moved to 2 and carries
// the request id, although the caller got only an error. That property is what a later search can
// find.
TEST_F(AppenderRepo, AMissingReceiptIsAnErrorThoughTheCommitExists) {
  Load({{AddDir("mobile-uploads")}});
  const std::string svn = testing::ReceiptDroppingSvn(dir_.path());
  SVNAppender dropping(svn, "");
  base::Result<std::int64_t> rev = dropping.AppendFile(base::Background(), repo_, "mobile-uploads",
                                                       "f.txt", Spool("s", "x"), "req-9", false);
  ASSERT_FALSE(rev.has_value());
  EXPECT_TRUE(rev.error().is(errCommitReceiptMissing));
  EXPECT_EQ(Youngest(), "2\n");
  EXPECT_EQ(Look({"propget", "--revprop", "-r", "2", repo_, "torvex:request-id"}), "req-9");
  ExpectTmpEmpty();
}

TEST(CommitLog, AutomaticMarker) {
  EXPECT_EQ(commitLog("mobile append", false), "mobile append");
  EXPECT_EQ(commitLog("mobile append", true), "[!automatic@#!~] mobile append");
  // The question is asked through the Committer interface, so this also covers the cast to the
  // marker class.
  EXPECT_TRUE(hasRecoveryFence(SVNAppender()));
}

}  // namespace
}  // namespace torvex::mobileworker
