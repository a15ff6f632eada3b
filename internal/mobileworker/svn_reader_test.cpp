/*
 * Runs SVNReader against repositories loaded from generated dumps and compares its answers with
 * fixed values or with svnlook's own output. The ReaderRepo tests share a fixture that builds a
 * three-revision repository for each test. RequestSearch builds a longer one of its own, and
 * FileURL checks string building without any repository. Where the number or form of svn commands
 * matters, they are read back through testing::Runs.
 */
#include "internal/mobileworker/svn_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/hash.hpp"
#include "base/strings.hpp"
#include "internal/mobileworker/svn_testing.hpp"

namespace torvex::mobileworker {
namespace {

using mobile::v1::ManifestEntry;
using testing::AddDir;
using testing::AddFile;
using testing::Delete;
using testing::Node;
using testing::Scratch;
using testing::Tool;

// "%" and "#" have a meaning of their own in a URL, so this name works only if it is escaped. The
// hex escapes fix the UTF-8 bytes whatever the source encoding.
const std::string kOdd = "a b%#;\xC5\xBC\xC3\xB3\xC5\x82w";  // "a b%#;żółw"

// r1: names that need escaping or peg revisions; r2: "old" and "rep" get
// content; r3: "old" is deleted and "rep" replaced by a copy of "a@b".
class ReaderRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_ / "repo";
    // Each inner list is one revision. The replace node copies "a@b" as of r2, so "rep" holds
    // x.txt in r2 but in.txt in r3, which lets the tests tell the two nodes apart.
    const std::string dump = testing::Dump({
        {AddDir(kOdd), AddFile(kOdd + "/n #1.txt", "odd"), AddFile("icon@2x.png", "png bytes"),
         AddDir("a@b"), AddFile("a@b/in.txt", "inside")},
        {AddDir("old"), AddFile("old/f.txt", "old file"), AddDir("rep"),
         AddFile("rep/x.txt", "replaced away")},
        {Delete("old"), Node{"replace", "rep", "dir", "", {}, "a@b", 2}},
    });
    ASSERT_EQ(testing::LoadRepo(repo_, dump), "");
    // The reader's svn is the one made by StandIn, so testing::Runs can list its commands. svnlook
    // is called by its absolute path.
    svn_ = testing::StandIn(dir_.path(), "svn");
    reader_ = SVNReader(svn_, "/usr/bin/svnlook");
  }

  // Directories get a trailing "/", so comparing strings checks the kind as well and matches the
  // way svnlook prints a tree. A failed listing is recorded as a test failure and gives an empty
  // list.
  std::vector<std::string> Paths(std::int64_t rev, const std::string& dir) {
    base::Result<std::vector<ManifestEntry>> got =
        reader_.ListImmediate(base::Background(), repo_, rev, dir);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    std::vector<std::string> out;
    if (got) {
      for (const ManifestEntry& e : *got)
        out.push_back(e.path + (e.kind == "directory" ? "/" : ""));
    }
    return out;
  }

  StatResult StatOf(std::int64_t rev, const std::string& path) {
    base::Result<StatResult> got = reader_.Stat(base::Background(), repo_, path, rev);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    // No case expects the kind "error", so a failed call also shows up in the caller's comparison.
    return got.value_or(StatResult{"error", false});
  }

  testing::MemScratch dir_;
  std::string repo_;
  std::string svn_;
  SVNReader reader_;
};

TEST_F(ReaderRepo, StatFindsAwkwardNamesAndOldNodes) {
  struct Case {
    std::int64_t rev;
    std::string path;
    std::string kind;  // empty: not found
  } cases[] = {
      {1, "icon@2x.png", "file"}, {1, "a@b", "directory"},          {1, "/a@b/in.txt/", "file"},
      {1, kOdd, "directory"},     {1, kOdd + "//n #1.txt", "file"}, {1, "missing", ""},
      {1, "icon@2x.png@1", ""},   {2, "old", "directory"},          {3, "old", ""},
      {3, "rep/in.txt", "file"},  {2, "rep/x.txt", "file"},         {3, "rep/x.txt", ""},
      {3, "", "directory"},
  };
  for (const Case& c : cases) {
    StatResult got = StatOf(c.rev, c.path);
    EXPECT_EQ(got.Found, !c.kind.empty()) << c.path << "@" << c.rev;
    EXPECT_EQ(got.Kind, c.kind) << c.path << "@" << c.rev;
  }
}

TEST_F(ReaderRepo, ListsDirectoriesAsTheyWere) {
  // "old" and the first "rep" are gone at the head, so these r2 listings work because the URL is
  // pegged to r2.
  EXPECT_EQ(Paths(2, "old"), std::vector<std::string>{"old/f.txt"});
  EXPECT_EQ(Paths(2, "/rep/"), std::vector<std::string>{"rep/x.txt"});
  EXPECT_EQ(Paths(3, "rep"), std::vector<std::string>{"rep/in.txt"});
  EXPECT_EQ(Paths(1, "a@b"), std::vector<std::string>{"a@b/in.txt"});
  EXPECT_EQ(Paths(1, kOdd), std::vector<std::string>{kOdd + "/n #1.txt"});
  // Listing a directory that was already deleted is an error, not an empty list.
  EXPECT_FALSE(reader_.ListImmediate(base::Background(), repo_, 3, "old").has_value());

  // The root agrees with svnlook's own view of the tree.
  testing::Run tree = Tool("svnlook", {"tree", "--non-recursive", "-r", "3", repo_});
  ASSERT_EQ(tree.code, 0) << tree.err;
  std::set<std::string> from_svnlook;
  std::size_t start = tree.out.find('\n') + 1;  // the first line is the root "/"
  while (start < tree.out.size()) {
    std::size_t end = tree.out.find('\n', start);
    // Trimming removes the indentation svnlook puts before nodes below the root; the "/" after
    // directories stays, as in Paths.
    from_svnlook.insert(std::string(base::TrimSpace(tree.out.substr(start, end - start))));
    start = end + 1;
  }
  std::vector<std::string> root = Paths(3, "");
  // Compared as sets, so the order in which the two tools print doesn't matter.
  EXPECT_EQ(std::set<std::string>(root.begin(), root.end()), from_svnlook);

  base::Result<std::vector<ManifestEntry>> with_sizes =
      reader_.ListImmediate(base::Background(), repo_, 1, "");
  ASSERT_TRUE(with_sizes.has_value());
  auto icon = std::find_if(with_sizes->begin(), with_sizes->end(),
                           [](const ManifestEntry& e) { return e.path == "icon@2x.png"; });
  ASSERT_NE(icon, with_sizes->end());
  // "png bytes" is 9 bytes long. The listing gives size and revision but leaves the content hash
  // unset.
  EXPECT_EQ(icon->size, 9);
  EXPECT_EQ(icon->last_changed_revision, 1);
  EXPECT_EQ(icon->content_hash, std::nullopt);

  base::Result<std::vector<ManifestEntry>> all = reader_.List(base::Background(), repo_, 3);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(all->size(), 7u);
}

TEST_F(ReaderRepo, CatStreamsWhatSvnlookCatGives) {
  // The same unescaped path goes to the plain svnlook run and to Cat, and the streamed bytes,
  // count and hash must all agree with the plain output.
  for (const std::string& path : {std::string("icon@2x.png"), kOdd + "/n #1.txt"}) {
    testing::Run plain = Tool("svnlook", {"cat", "-r", "1", "--", repo_, path});
    ASSERT_EQ(plain.code, 0) << plain.err;
    std::string streamed;
    base::Result<CatResult> got =
        reader_.Cat(base::Background(), repo_, path, 1, [&](std::string_view bytes) {
          streamed.append(bytes);
          return base::Error();
        });
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(streamed, plain.out);
    EXPECT_EQ(got->Bytes, static_cast<std::int64_t>(plain.out.size()));
    EXPECT_EQ(got->Sha256, base::Sha256Hex(plain.out));
  }
  // Kept in a variable so that is() can check that Cat returns the destination's own error and not
  // just some failure.
  const base::Error refused = base::Error::New("destination refused");
  base::Result<CatResult> stopped = reader_.Cat(base::Background(), repo_, "icon@2x.png", 1,
                                                [&](std::string_view) { return refused; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(refused));
  EXPECT_FALSE(reader_
                   .Cat(base::Background(), repo_, "missing", 1,
                        [](std::string_view) { return base::Error(); })
                   .has_value());
}

TEST_F(ReaderRepo, HeadAndSizes) {
  EXPECT_EQ(*reader_.Youngest(base::Background(), repo_), 3);
  // "inside" is 6 bytes long. The next line asks for a file whose directory was deleted in r3,
  // which has to fail.
  EXPECT_EQ(*reader_.FileSize(base::Background(), repo_, "a@b/in.txt", 1), 6);
  EXPECT_FALSE(reader_.FileSize(base::Background(), repo_, "old/f.txt", 3).has_value());
  EXPECT_FALSE(reader_.Youngest(base::Background(), dir_ / "none").has_value());
}

TEST_F(ReaderRepo, StatOfAToolThatCannotStartIsNotFound) {
  // The svn path names a file that doesn't exist. The empty svnlook path is harmless here because
  // Stat runs svn only.
  SVNReader broken(dir_ / "no-such-svn", "");
  base::Result<StatResult> got = broken.Stat(base::Background(), repo_, "icon@2x.png", 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Found);
  EXPECT_EQ(got->Kind, "");
}

TEST_F(ReaderRepo, LogRangesAndEmptyRanges) {
  base::Result<std::vector<svnLogEntry>> log = reader_.Log(base::Background(), repo_, 2, 3);
  ASSERT_TRUE(log.has_value()) << log.error().text();
  EXPECT_EQ(*log, (std::vector<svnLogEntry>{{2, "r2"}, {3, "r3"}}));
  // Comparing the number of runs before and after shows that the ranges below return empty without
  // starting svn: {0, 5} and {-1, 2} begin below 1, and {7, 5} is reversed.
  const std::size_t before = testing::Runs(svn_).size();
  for (auto [from, to] : {std::pair{0, 5}, {7, 5}, {-1, 2}}) {
    base::Result<std::vector<svnLogEntry>> none = reader_.Log(base::Background(), repo_, from, to);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(testing::Runs(svn_).size(), before);
}

// 600 revisions after the search start take three log runs of at most 256
// revisions each; the match is the first entry carrying the request id.
TEST(RequestSearch, WindowsOf256Revisions) {
  testing::MemScratch dir;
  std::vector<std::vector<Node>> revisions;
  revisions.push_back({AddDir("d")});
  // Each pass adds one revision, and the directory name equals its number: "d/2" comes in r2 and
  // "d/610" in r610.
  for (int i = 2; i <= 610; ++i) revisions.push_back({AddDir("d/" + std::to_string(i))});
  // The wanted id stands on two revisions to show that the earlier one wins. The other id at 300
  // lies in the second window and must be passed over.
  const std::map<int, std::map<std::string, std::string>> tagged = {
      {300, {{"torvex:request-id", "other-request"}}},
      {605, {{"torvex:request-id", "the-request"}}},
      {607, {{"torvex:request-id", "the-request"}}}};
  ASSERT_EQ(testing::LoadRepo(dir / "repo", testing::Dump(revisions, tagged)), "");
  const std::string svn = testing::StandIn(dir.path(), "svn");
  SVNReader reader(svn, "");

  base::Result<std::int64_t> found =
      reader.FindRequestRevision(base::Background(), dir / "repo", "the-request", 10);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, 605);
  std::vector<std::string> runs = testing::Runs(svn);
  ASSERT_EQ(runs.size(), 3u);
  const std::string url = "file://" + dir / "repo@";
  // "--non-interactive" is not among the arguments FindRequestRevision builds; it is added on the
  // way to the tool.
  EXPECT_EQ(runs[0],
            "--non-interactive log --xml --with-revprop torvex:request-id -r 11:266 " + url);
  EXPECT_EQ(runs[1],
            "--non-interactive log --xml --with-revprop torvex:request-id -r 267:522 " + url);
  EXPECT_EQ(runs[2],
            "--non-interactive log --xml --with-revprop torvex:request-id -r 523:610 " + url);

  // `after` is exclusive: starting from 605 finds 607, and starting from 607 leaves 608:610, which
  // has no match and gives 0. An unknown id goes through 1:256, 257:512 and 513:610 before giving
  // 0.
  EXPECT_EQ(*reader.FindRequestRevision(base::Background(), dir / "repo", "the-request", 605), 607);
  EXPECT_EQ(*reader.FindRequestRevision(base::Background(), dir / "repo", "the-request", 607), 0);
  EXPECT_EQ(*reader.FindRequestRevision(base::Background(), dir / "repo", "missing", 0), 0);
  EXPECT_EQ(*reader.FindRequestRevision(base::Background(), dir / "repo", "other-request", 0), 300);
}

TEST(FileURL, EscapesEachSegment) {
  // An empty path and one made of slashes both give the repository URL itself, with no slash at
  // the end.
  EXPECT_EQ(fileURLAt("/srv/r", ""), "file:///srv/r");
  EXPECT_EQ(fileURLAt("/srv/r", "//"), "file:///srv/r");
  EXPECT_EQ(fileURLAt("/srv/r", "/a b//c/"), "file:///srv/r/a%20b/c");
  EXPECT_EQ(fileURLAt("/srv/r", "x;y,z?w%#"), "file:///srv/r/x%3By%2Cz%3Fw%25%23");
  // "@" stays unescaped in a segment, so it is the peg added by pegged that keeps svn from
  // misreading it, as the last two checks show.
  EXPECT_EQ(fileURLAt("/srv/r", "-_.~$&+:=@"), "file:///srv/r/-_.~$&+:=@");
  EXPECT_EQ(fileURLAt("/srv/r", "\xC5\xBC"), "file:///srv/r/%C5%BC");
  EXPECT_EQ(pegged(fileURLAt("/srv/r", "icon@2x.png"), 4), "file:///srv/r/icon@2x.png@4");
  EXPECT_EQ(pegged("/wc/a@b"), "/wc/a@b@");
}

}  // namespace
}  // namespace torvex::mobileworker
