/*
 * Checks the publisher at two levels: against a real repository with the Subversion tools from
 * /usr/bin, and with canned tool output where a race or odd formatting is hard to produce. The
 * fixture's Run hook notes each call the publisher makes before passing it on, which lets tests
 * prove that a step was skipped as well as that it worked. Records go through a real journal,
 * because publishing saves the base revision there.
 */
#include "internal/whaleworker/svn_publisher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "internal/svnurl/svnurl.hpp"
#include "internal/whaleworker/testing.hpp"

namespace torvex::whaleworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = vadir::v1;

constexpr const char* kRepo = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kGen = "11111111-2222-4333-8444-555555555555";

// Describes an upload whose bytes have all arrived, with size and digest taken from `data`. It
// exists in memory alone; stored() is the variant backed by the journal.
Record committing(const std::string& path, const std::string& data, const char* gen = kGen) {
  Record r;
  r.Schema = std::string(kGenerationSchema);
  r.Identity = {kRepo, path, gen, static_cast<std::int64_t>(data.size()),
                testing::Sha256Of(data)};
  r.Direction = "put";
  r.State = "committing";
  r.BytesHave = r.Identity.expected_size;
  return r;
}

TEST(CommitArgs, MissingDirectoriesAndEscapedURLs) {
  const std::string root = "file:///srv/r";
  struct Case {
    std::string path;
    std::set<std::string> dirs;
    std::vector<std::string> tail;  // after the seven fixed arguments
  };
  // The cases cover a repository with nothing but its root, one missing level below existing ones,
  // and no missing level. In the last, the space and '#' are escaped while ':' and '@' stay as
  // they are.
  const Case cases[] = {
      {"one.bin", {""}, {"mkdir", root + "/.torvex-whales", "put", "/p", root + "/.torvex-whales/one.bin"}},
      {"a/b/c.bin", {"", ".torvex-whales/", ".torvex-whales/a/"},
       {"mkdir", root + "/.torvex-whales/a/b", "put", "/p", root + "/.torvex-whales/a/b/c.bin"}},
      {"my dir/#x:y@z.bin", {"", ".torvex-whales/", ".torvex-whales/my dir/"},
       {"put", "/p", root + "/.torvex-whales/my%20dir/%23x:y@z.bin"}},
  };
  for (const Case& c : cases) {
    // The root is passed with a trailing slash, and the expected URLs show that it is not doubled.
    std::vector<std::string> args = SVNPublisher::commitArgs(committing(c.path, "x"), c.dirs,
                                                             root + "/", "/p");
    // Seven is one flag, two pairs of --with-revprop and value, and -m with its message.
    ASSERT_EQ(args.size(), 7 + c.tail.size()) << c.path;
    EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.end()), c.tail) << c.path;
    EXPECT_EQ(args[0], "--non-interactive");
    EXPECT_EQ(args[2], std::string("torvex:vadir-generation=") + kGen);
    EXPECT_EQ(args[6], std::string("torvex: publish Vadir ") + kGen);
  }
}

class SVNPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("publisher-");
    repo_ = dir_ + "/repo";
    tool("/usr/bin/svnadmin", {"create", repo_});
    journal_.Root = dir_ + "/generations";
    pub_.SVNMucc = "/usr/bin/svnmucc";
    pub_.SVNLook = "/usr/bin/svnlook";
    pub_.SVNAdmin = "/usr/bin/svnadmin";
    pub_.Run = [this](const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) {
      // Keeps the tool's file name and first argument, for example "svnlook youngest", which is
      // enough to count and compare calls.
      calls_.push_back(fs::path(program).filename().string() + " " + (args.empty() ? "" : args[0]));
      return RunTool(ctx, program, args, {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
    };
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Calls RunTool directly, so the checks a test makes itself do not appear in calls_. It returns
  // a value, which rules out ASSERT_TRUE, so a failure gives an empty string.
  std::string tool(const std::string& program, const std::vector<std::string>& args) {
    base::Result<std::string> out = RunTool(base::Background(), program, args, {"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : "";
  }
  // A generation created in the journal and moved to "committing".
  Record stored(const std::string& path, const std::string& data, const char* gen = kGen) {
    Record r = committing(path, data, gen);
    base::Result<Record> created = journal_.Create(r.Identity, "put");
    EXPECT_TRUE(created);
    // Continues from the record the journal returned and saves each state in turn, "validating"
    // before "committing".
    Record next = *created;
    next.BytesHave = r.BytesHave;
    next.State = "validating";
    EXPECT_FALSE(journal_.Save(next));
    next.State = "committing";
    EXPECT_FALSE(journal_.Save(next));
    return next;
  }
  int count(const std::string& prefix) {
    int n = 0;
    // rfind with position 0 can match just at the start, so this is a prefix test, and each true
    // adds 1.
    for (const std::string& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  std::string dir_, repo_;
  Journal journal_;
  SVNPublisher pub_;
  std::vector<std::string> calls_;
};

TEST_F(SVNPublisherTest, PublishesOnceWithBothPropertiesAndFindsItAgain) {
  const std::string data = testing::OffsetBytes(5000);
  std::ofstream(dir_ + "/payload", std::ios::binary) << data;
  Record record = stored("deep/dir/file.bin", data);
  base::Result<std::int64_t> rev =
      pub_.PublishVadir(base::Background(), record, journal_, repo_, dir_ + "/payload");
  ASSERT_TRUE(rev) << rev.error().text();
  // The new repository is at r0, which becomes the base, and the commit is therefore r1.
  EXPECT_EQ(*rev, 1);
  EXPECT_TRUE(record.CommitBaseKnown);
  EXPECT_EQ(record.CommitBaseRevision, 0);
  // Read back from the journal, since a retry after a restart would have that copy and not
  // `record`.
  EXPECT_EQ((*journal_.Load(kGen))->CommitBaseKnown, true);
  EXPECT_EQ(tool("/usr/bin/svnlook", {"cat", "-r", "1", repo_, ".torvex-whales/deep/dir/file.bin"}),
            data);
  EXPECT_EQ(base::TrimSpace(tool("/usr/bin/svnlook",
                                 {"propget", "--revprop", "-r", "1", repo_, "torvex:vadir-sha256"})),
            testing::Sha256Of(data));
  EXPECT_EQ(count("svnmucc"), 1);
  base::Result<std::int64_t> again =
      pub_.PublishVadir(base::Background(), record, journal_, repo_, dir_ + "/payload");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1);
  // The second call searched from base 0 + 1, found r1 and returned before reaching svnmucc, so
  // the count has not moved.
  EXPECT_EQ(count("svnmucc"), 1);
  base::Result<std::int64_t> found = pub_.FindPublished(base::Background(), record, repo_);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 1);

  // A second generation in the same folder: only the file is added, and the
  // first generation's revision is skipped in the search.
  const char* gen2 = "11111111-2222-4333-8444-666666666666";
  Record second = stored("deep/dir/other.bin", data, gen2);
  base::Result<std::int64_t> rev2 =
      pub_.PublishVadir(base::Background(), second, journal_, repo_, dir_ + "/payload");
  ASSERT_TRUE(rev2) << rev2.error().text();
  EXPECT_EQ(*rev2, 2);
  // The base was taken after the first publication, so this search begins at r2.
  EXPECT_EQ(second.CommitBaseRevision, 1);
  base::Result<std::int64_t> none = pub_.findGeneration(base::Background(), repo_, 1,
                                                        "11111111-2222-4333-8444-777777777777");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  calls_.clear();
  // Starting at 5 with a youngest revision of 2 leaves nothing to examine, so the one call is the
  // query for the youngest.
  base::Result<std::int64_t> beyond = pub_.findGeneration(base::Background(), repo_, 5, kGen);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(*beyond, 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"svnlook youngest"});
}

TEST_F(SVNPublisherTest, IncompleteRunsNothing) {
  Record record = committing("a", "x");
  for (int i = 0; i < 4; ++i) {
    // The copy keeps the Run hook, so a tool started by mistake would still show up in calls_.
    SVNPublisher p = pub_;
    // Each pass breaks one condition: a bare name, an empty path, a relative path, and last a
    // wrong state. The other arguments stay valid, so the error can be traced to that condition.
    if (i == 0) p.SVNMucc = "svnmucc";
    if (i == 1) p.SVNLook = "";
    if (i == 2) p.SVNAdmin = "bin/svnadmin";
    Record r = record;
    if (i == 3) r.State = "validating";
    base::Result<std::int64_t> got = p.PublishVadir(base::Background(), r, journal_, repo_, "/p");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Vadir SVN publisher is incomplete");
  }
  EXPECT_TRUE(calls_.empty());
}

// Four transactions cover the four outcomes: 1-a has the wanted generation, 1-b disappears, 1-c
// belongs to another generation and 1-d has no generation property.
TEST(RemoveAbandonedTransactions, OnlyTheGenerationsOwnAndVanishedOnesIgnored) {
  SVNPublisher pub;
  pub.SVNLook = "/usr/bin/svnlook";
  pub.SVNAdmin = "/usr/bin/svnadmin";
  std::vector<std::string> removed;
  int listings = 0;
  pub.Run = [&](const base::Context&, const std::string& program,
                const std::vector<std::string>& args) -> base::Result<std::string> {
    // The first listing contains 1-b and later ones do not, so the failed query on it is taken as
    // a transaction that ended, not as an error.
    if (args[0] == "lstxns") return ++listings == 1 ? "1-a\n1-b\n1-c\n1-d\n" : "1-a\n1-c\n1-d\n";
    if (args[0] == "rmtxns") {
      removed.push_back(args[2]);
      return "";
    }
    // Both property queries place the transaction name fourth, after the command, --revprop and
    // -t.
    const std::string& txn = args[3];
    if (txn == "1-b") return base::Fail(base::Error::New("gone"));
    if (args[0] == "proplist") return txn == "1-d" ? "  svn:log\n" : "  svn:log\n  torvex:vadir-generation\n";
    (void)program;
    return txn == "1-a" ? std::string(kGen) + "\n" : std::string("11111111-2222-4333-8444-666666666666");
  };
  EXPECT_FALSE(pub.removeAbandonedGenerationTransactions(base::Background(), "/r", kGen));
  EXPECT_EQ(removed, std::vector<std::string>{"1-a"});
}

// The canned text mixes CR LF with LF and puts spaces around one entry. "file" has no final slash
// and is left out, and "/" turns into the empty string.
TEST(Directories, ParsesTreeOutput) {
  SVNPublisher pub;
  pub.SVNLook = "/usr/bin/svnlook";
  pub.Run = [](const base::Context&, const std::string&, const std::vector<std::string>&)
      -> base::Result<std::string> { return "/\r\n.torvex-whales/\r\n .torvex-whales/a/ \nfile\n"; };
  base::Result<std::set<std::string>> dirs = pub.directories(base::Background(), "/r");
  ASSERT_TRUE(dirs);
  EXPECT_EQ(*dirs, (std::set<std::string>{"", ".torvex-whales/", ".torvex-whales/a/"}));
}

}  // namespace
}  // namespace torvex::whaleworker
