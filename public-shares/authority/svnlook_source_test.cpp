/*
 * Exercises the svnlook content source against Subversion repositories created for each test in a
 * temporary directory. The fixture builds them with svnadmin and svn directly, then calls the
 * source, which starts either the real svnlook or a shell wrapper around it. Tests steer the
 * wrapper by placing control files in its log directory and afterwards read the logs it left
 * there, so they can check arguments, environment, overlap and early termination. Control files
 * must therefore be in place before the source is called. The two free helpers, the capped writer
 * and the tool environment, are tested without any process.
 */
#include "public-shares/authority/svnlook_source.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/strings.hpp"

namespace torvex::publicshares::authority {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The canonical UUID spelling, lower case with hyphens, which repositoryPath takes.
// RefusesBeforeAnyToolRuns feeds it the same digits in other spellings and expects a refusal.
constexpr char kRepo[] = "0f4c2a55-3b7e-4d21-9a0c-6e2f1b8d7c90";
// Has spaces and multi-byte characters, so reading it back depends on the tool running in a UTF-8
// locale. Its first byte, 'Z' (0x5A), sorts before 'a' (0x61), which puts it first in the expected
// listing.
constexpr char kNonASCII[] = "Zażółć gęślą jaźń.txt";

// A logging stand-in for svnlook: records each run's arguments, its
// environment and its start and end, then runs the real tool, unless a
// control file in the fixture asks it to fail, sleep, or chatter.
constexpr char kWrapper[] = R"SH(#!/bin/sh
d='@DIR@'
op="$1"
for a do last="$a"; done
printf '%s\n' "$*" >> "$d/argv.log"
/usr/bin/env > "$d/env.$$"
start=$(/bin/date +%s%N)
if [ -f "$d/fail" ] && [ "$last" = "$(/bin/cat "$d/fail")" ]; then
  /bin/sleep 0.5 </dev/null >/dev/null 2>&1
  echo "failing on purpose" >&2
  exit 3
fi
if [ -f "$d/sleep-$op" ]; then
  /bin/sleep "$(/bin/cat "$d/sleep-$op")" </dev/null >/dev/null 2>&1
fi
if [ -f "$d/noise" ]; then
  /usr/bin/head -c 10000 /dev/zero | /usr/bin/tr '\0' e >&2
  /bin/sleep 0.2
  : > "$d/ended"
  exit 4
fi
if [ "$op" = date ] && [ -f "$d/date-output" ]; then
  /bin/cat "$d/date-output"
  exit 0
fi
/usr/bin/svnlook "$@"
rc=$?
printf '%s %s %s\n' "$op" "$start" "$(/bin/date +%s%N)" >> "$d/times.log"
exit $rc
)SH";

// Outcome of a setup command. An exit code of -1 means the run gave no result, and output then
// holds the error text instead of what the tool printed.
struct ToolResult {
  int exit_code = -1;
  std::string output;
};

// Owns the temporary directories, the source under test and the helpers that prepare repositories.
// The setup helpers start svn and svnadmin by absolute path, past the wrapper, so argv.log and
// times.log record just the source's own calls.
class SVNLookSourceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so tests may rely on the
  // directories and the wrapper being present.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("svnlook-source-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    root_ = dir_ + "/repos";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "/log").c_str(), 0700), 0);
    std::string wrapper = kWrapper;
    // Replaces the first marker found, and the script has just one, in the assignment to d.
    // Without a marker, find would return npos and replace would throw.
    wrapper.replace(wrapper.find("@DIR@"), 5, dir_ + "/log");
    ASSERT_TRUE(base::testing::WriteText(dir_ + "/svnlook", wrapper, 0755));
    // Tests start on the real tool; those that need logs or control files switch with UseWrapper.
    source_.SVNLook = "/usr/bin/svnlook";
    source_.RepositoriesRoot = root_;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
    if (!shm_.empty()) fs::remove_all(shm_, ec);
  }

  // Repositories on a memory file system where there is one: thousands of
  // committed files are quick there.
  void RepositoriesInMemory() {
    // Must run before CreateRepo, because it moves root_ and the source's root together. If no
    // directory can be made under /dev/shm, the repositories simply stay below dir_.
    base::Result<std::string> shm = base::MakeTempDir("svnlook-source-", "/dev/shm");
    if (!shm) return;
    shm_ = *shm;
    root_ = shm_;
    source_.RepositoriesRoot = root_;
  }

  // From here on the source's runs are logged. The wrapper writes argv.log before it looks at any
  // control file, but times.log only after the real svnlook has returned. A run that was killed or
  // told to fail thus shows up in the first log and not in the second.
  void UseWrapper() { source_.SVNLook = dir_ + "/svnlook"; }
  // For some control files the mere presence counts ("noise"), for others the content: seconds for
  // "sleep-<op>", the last argument to match for "fail", the text to print for "date-output". A
  // failed assertion returns from this helper only; the test goes on.
  void Control(const std::string& name, const std::string& content) {
    ASSERT_TRUE(base::testing::WriteText(dir_ + "/log/" + name, content));
  }
  // Tests count on a log that was never written giving no lines.
  std::vector<std::string> Logged(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(base::testing::ReadText(dir_ + "/log/" + file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The space after the operation makes the match cover the whole first argument, as the wrapper
  // logs its arguments joined by spaces.
  std::size_t Runs(const std::string& op) {
    std::vector<std::string> lines = Logged("argv.log");
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(op + " "); }));
  }
  // The most runs of `op` that were under way at one moment.
  int MaxConcurrent(const std::string& op) {
    // Each finished run becomes +1 at its start and -1 at its end, both in nanoseconds; the
    // highest running sum is the answer. For runs 1-4, 2-5 and 4-6 the sum goes 1, 2, 1, 2, 1, 0,
    // so the result is 2.
    std::vector<std::pair<long long, int>> events;
    for (const std::string& line : Logged("times.log")) {
      std::istringstream in(line);
      std::string name;
      long long start = 0, end = 0;
      in >> name >> start >> end;
      if (name != op) continue;
      events.emplace_back(start, 1);
      events.emplace_back(end, -1);
    }
    // Pairs with equal times sort by the second member, so -1 comes before +1 and a run that
    // starts just as another ends does not count as overlapping.
    std::sort(events.begin(), events.end());
    int now = 0, most = 0;
    for (auto [at, delta] : events) most = std::max(most, now += delta);
    return most;
  }

  ToolResult Tool(const std::string& path, std::vector<std::string> args,
                  const std::string& cwd = "") {
    base::Command cmd;
    cmd.path = path;
    cmd.args = std::move(args);
    // A fixed environment keeps the caller's locale and Subversion configuration out of the setup.
    // The UTF-8 locale is needed to import non-ASCII names, and HOME below dir_ lets svn's
    // per-user files vanish with the fixture.
    cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=" + dir_};
    cmd.dir = cwd;
    cmd.stdout_to = base::Output::Capture(1 << 20);
    cmd.stderr_to = base::Output::Capture(1 << 20);
    // Generous, because importing thousands of files may be slow; it only keeps a hung tool from
    // blocking the test run.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(120));
    base::Result<base::CommandResult> r = cmd.run(ctx);
    cancel();
    if (!r) return {-1, r.error().text()};
    return {r->state.exit_code, r->stdout_data + r->stderr_data};
  }
  void CreateRepo(const std::string& id) {
    ToolResult r = Tool("/usr/bin/svnadmin", {"create", "--", root_ + "/" + id});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // Joined without percent-encoding, so root and id must consist of characters that a URL takes as
  // they are.
  std::string URL(const std::string& id) { return "file://" + root_ + "/" + id; }
  // Commits a tree of files (path -> content) with `svn import`.
  void Import(const std::string& id, const std::map<std::string, std::string>& files) {
    // A fresh directory per call, so a second import does not carry the files of the first.
    // Importing a directory commits its contents below the URL as one revision: the first call on
    // a new repository makes revision 1.
    const std::string tree = dir_ + "/import-" + std::to_string(++imports_);
    for (const auto& [path, content] : files) {
      fs::create_directories(fs::path(tree + "/" + path).parent_path());
      ASSERT_TRUE(base::testing::WriteText(tree + "/" + path, content));
    }
    ToolResult r = Tool("/usr/bin/svn", {"import", "-q", "-m", "import", "--", tree, URL(id)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
  // run. They span the full byte range, which makes the content binary.
  static std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
  }
  // Zero padding makes byte order equal numeric order up to f9999. The content is the index in
  // decimal, so the size follows from the name: f0007 holds 1 byte, f0042 holds 2.
  std::map<std::string, std::string> ManyFiles(const std::string& dir, std::size_t n) {
    std::map<std::string, std::string> files;
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(name, sizeof name, "f%04zu", i);
      files[dir + "/" + name] = std::to_string(i);
    }
    return files;
  }

  std::string dir_;
  // Empty unless RepositoriesInMemory got its directory; TearDown tests for that before removing
  // it.
  std::string shm_;
  std::string root_;
  SVNLookSource source_;
  int imports_ = 0;
};

// Collects the chunks of a whole file through a sink that accepts everything. On failure the bytes
// already received are dropped and only the error is returned.
base::Result<std::string> CatAll(const SVNLookSource& source, const std::string& id,
                                 const std::string& path, std::int64_t revision) {
  std::string out;
  base::Error err = source.Cat(base::Background(), id, path, revision, [&](std::string_view b) {
    out.append(b);
    return base::Error();
  });
  if (err) return base::Fail(err);
  return out;
}

TEST_F(SVNLookSourceTest, ReadsARealRepository) {
  CreateRepo(kRepo);
  base::Result<std::int64_t> fresh = source_.Head(base::Background(), kRepo);
  ASSERT_TRUE(fresh) << fresh.error().text();
  // A new repository already has revision 0, so Head may return 0, although Cat, Tree and
  // RevisionDate refuse that number as a request.
  EXPECT_EQ(*fresh, 0);

  // The odd 17 bytes keep the length off any round block size, so a lost or repeated tail would
  // show.
  const std::string old_big = RandomBytes(3 * 1024 * 1024 + 17, 1);
  Import(kRepo, {{"docs/a.txt", "alpha\n"},
                 {"docs/sub/b.txt", "beta\n"},
                 {std::string("docs/") + kNonASCII, "zażółć\n"},
                 {"docs/empty.txt", ""},
                 {"big.bin", old_big}});
  EXPECT_EQ(*source_.Head(base::Background(), kRepo), 1);

  base::Result<TreeListing> docs = source_.Tree(base::Background(), kRepo, "docs", 1);
  ASSERT_TRUE(docs) << docs.error().text();
  // In byte order of the path, with sizes in bytes rather than characters: "zażółć\n" is 3
  // one-byte and 4 two-byte characters, 11 bytes. The display name is the path without the "docs/"
  // prefix.
  const std::vector<TreeObject> want = {
      {std::string("docs/") + kNonASCII, kNonASCII, 11},
      {"docs/a.txt", "a.txt", 6},
      {"docs/empty.txt", "empty.txt", 0},
      {"docs/sub/b.txt", "sub/b.txt", 5},
  };
  EXPECT_EQ(docs->Files, want);
  EXPECT_TRUE(docs->Refused.empty());

  // With "." as the root there is no prefix to strip, so both names must agree.
  base::Result<TreeListing> whole = source_.Tree(base::Background(), kRepo, ".", 1);
  ASSERT_TRUE(whole) << whole.error().text();
  ASSERT_EQ(whole->Files.size(), 5u);
  for (const TreeObject& o : whole->Files) EXPECT_EQ(o.DisplayName, o.RepoPath);
  EXPECT_EQ(whole->Files.front(), (TreeObject{"big.bin", "big.bin", std::int64_t(old_big.size())}));

  // A new revision through a working copy.
  const std::string wc = dir_ + "/wc";
  // svn import can add new paths but not change an existing file, so the second version of big.bin
  // has to be committed from a checkout.
  ToolResult co = Tool("/usr/bin/svn", {"checkout", "-q", "--", URL(kRepo), wc});
  ASSERT_EQ(co.exit_code, 0) << co.output;
  // Another seed and another length, so content taken from the wrong revision cannot pass.
  const std::string new_big = RandomBytes(2 * 1024 * 1024 + 5, 2);
  ASSERT_TRUE(base::testing::WriteText(wc + "/big.bin", new_big));
  ToolResult ci = Tool("/usr/bin/svn", {"commit", "-q", "-m", "new big", "--", wc});
  ASSERT_EQ(ci.exit_code, 0) << ci.output;
  EXPECT_EQ(*source_.Head(base::Background(), kRepo), 2);

  base::Result<std::string> r1 = CatAll(source_, kRepo, "big.bin", 1);
  ASSERT_TRUE(r1) << r1.error().text();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of binary
  // data.
  EXPECT_TRUE(*r1 == old_big) << r1->size();
  base::Result<std::string> r2 = CatAll(source_, kRepo, "big.bin", 2);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_TRUE(*r2 == new_big) << r2->size();
  EXPECT_EQ(*CatAll(source_, kRepo, std::string("docs/") + kNonASCII, 2), "zażółć\n");

  base::Result<base::Time> date = source_.RevisionDate(base::Background(), kRepo, 2);
  ASSERT_TRUE(date) << date.error().text();
  // The absolute value tolerates a clock difference in either direction, up to ten minutes.
  EXPECT_LT(std::abs(base::Clock::SystemNow().sub(*date).count()),
            std::chrono::nanoseconds(seconds(600)).count());

  // A source root that names a file, and paths that are not there.
  base::Result<TreeListing> file = source_.Tree(base::Background(), kRepo, "docs/a.txt", 1);
  ASSERT_FALSE(file);
  // No exit status appears in this text: the tool accepts a file as the root, and the refusal
  // comes from checking the paths it lists.
  EXPECT_EQ(file.error().text(), "svnlook tree returned a path outside source root");
  base::Result<TreeListing> missing = source_.Tree(base::Background(), kRepo, "nope", 1);
  ASSERT_FALSE(missing);
  // Only the start is compared: the error code is stable, while the wording after it belongs to
  // Subversion.
  EXPECT_TRUE(missing.error().text().starts_with("svnlook tree: exit status 1: svnlook: E160013"))
      << missing.error().text();
  base::Result<std::string> gone = CatAll(source_, kRepo, "docs/gone.txt", 1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("svnlook cat: exit status 1: svnlook: E160013"))
      << gone.error().text();
  base::Result<base::Time> future = source_.RevisionDate(base::Background(), kRepo, 9);
  ASSERT_FALSE(future);
  EXPECT_TRUE(future.error().text().starts_with("svnlook date: exit status 1: svnlook: E160006"))
      << future.error().text();
}

// Names Subversion takes but the path rule refuses: the rest of the
// folder lists with its sizes, and the refused files are never read.
TEST_F(SVNLookSourceTest, RefusedNamesAreLeftOutOfARealListing) {
  CreateRepo(kRepo);
  Import(kRepo,
         {{"docs/good.txt", "good\n"}, {"docs/a\\b.txt", "b\n"}, {"docs/trail.txt ", "t\n"}});
  UseWrapper();
  base::Result<TreeListing> docs = source_.Tree(base::Background(), kRepo, "docs", 1);
  ASSERT_TRUE(docs) << docs.error().text();
  EXPECT_EQ(docs->Files, (std::vector<TreeObject>{{"docs/good.txt", "good.txt", 5}}));
  EXPECT_EQ(docs->Refused, (std::vector<std::string>{"docs/a\\b.txt", "docs/trail.txt "}));
  // One size query for three committed files shows that refused names are set aside before sizes
  // are asked for.
  EXPECT_EQ(Runs("filesize"), 1u);
  for (const std::string& path : docs->Refused) {
    EXPECT_EQ(CatAll(source_, kRepo, path, 1).error().text(), "svnlook cat request is invalid");
  }
  EXPECT_EQ(Runs("cat"), 0u);
}

// The sink takes the first chunk and refuses the second. The file is large enough to need more
// than one chunk, and exactly two calls show that nothing is delivered after a refusal.
TEST_F(SVNLookSourceTest, RefusingSinkEndsTheCopy) {
  CreateRepo(kRepo);
  Import(kRepo, {{"big.bin", RandomBytes(8 * 1024 * 1024, 3)}});
  const base::Error full = base::Error::New("sink full");
  std::size_t taken = 0;
  int calls = 0;
  base::Error err = source_.Cat(base::Background(), kRepo, "big.bin", 1, [&](std::string_view b) {
    ++calls;
    if (taken > 0) return full;
    taken += b.size();
    return base::Error();
  });
  // The sink's own error must stay recognisable inside the wrapped one, so that a caller can tell
  // it from a failure of the tool.
  ASSERT_TRUE(err.is(full)) << err.text();
  // What follows the last colon is the tool's standard error, which can vary when it is stopped
  // midway, so it is not compared.
  EXPECT_TRUE(err.text().starts_with("svnlook cat: sink full: ")) << err.text();
  EXPECT_EQ(calls, 2);
  EXPECT_LT(taken, std::size_t{8 * 1024 * 1024});
}

// No repository is created here, so a check that came too late would surface as an error from the
// tool instead of the expected text.
TEST_F(SVNLookSourceTest, RefusesBeforeAnyToolRuns) {
  UseWrapper();
  const struct {
    std::string name;
    std::string svnlook;  // empty: the wrapper
    std::string root;     // empty: the fixture's
    std::string id;
    std::string want;
  } cases[] = {
      {"upper case id", "", "", "0F4C2A55-3B7E-4D21-9A0C-6E2F1B8D7C90",
       "svnlook repository id is invalid"},
      {"braces", "", "", "{0f4c2a55-3b7e-4d21-9a0c-6e2f1b8d7c90}", "svnlook repository id is invalid"},
      {"no hyphens", "", "", "0f4c2a553b7e4d219a0c6e2f1b8d7c90", "svnlook repository id is invalid"},
      {"urn", "", "", "urn:uuid:0f4c2a55-3b7e-4d21-9a0c-6e2f1b8d7c90",
       "svnlook repository id is invalid"},
      {"not a uuid", "", "", "../etc", "svnlook repository id is invalid"},
      {"empty id", "", "", "", "svnlook repository id is invalid"},
      {"relative svnlook", "svnlook", "", kRepo, "svnlook source is incomplete"},
      {"empty svnlook", "-", "", kRepo, "svnlook source is incomplete"},
      {"relative root", "", "repos", kRepo, "svnlook source is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SVNLookSource s = source_;
    // An empty field already means "keep the default", so "-" stands for a really empty path.
    if (!c.svnlook.empty()) s.SVNLook = c.svnlook == "-" ? "" : c.svnlook;
    if (!c.root.empty()) s.RepositoriesRoot = c.root;
    auto sink = [](std::string_view) { return base::Error(); };
    base::Result<std::int64_t> head = s.Head(base::Background(), c.id);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().text(), c.want);
    base::Result<base::Time> date = s.RevisionDate(base::Background(), c.id, 1);
    ASSERT_FALSE(date);
    EXPECT_EQ(date.error().text(), c.want);
    base::Result<TreeListing> tree = s.Tree(base::Background(), c.id, "docs", 1);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().text(), c.want);
    EXPECT_EQ(s.Cat(base::Background(), c.id, "a", 1, sink).text(), c.want);
  }

  const struct {
    std::string path;
    std::int64_t revision;
  } bad_cats[] = {{"a//b", 1}, {"/a", 1},  {"a/", 1},   {" a", 1},   {"a/./b", 1},
                  {"", 1},     {"a/../b", 1}, {"a\\b", 1}, {"a", 0}, {"a", -3}};
  for (const auto& c : bad_cats) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(source_.Cat(base::Background(), kRepo, c.path, c.revision,
                          [](std::string_view) { return base::Error(); })
                  .text(),
              "svnlook cat request is invalid");
  }
  for (const std::string root : {"", "/docs", "docs/", "a/../b", " docs"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(source_.Tree(base::Background(), kRepo, root, 1).error().text(),
              "svnlook tree request is invalid");
  }
  // The root "." is valid, so the refusal is due to the revision alone.
  EXPECT_EQ(source_.Tree(base::Background(), kRepo, ".", 0).error().text(),
            "svnlook tree request is invalid");
  EXPECT_EQ(source_.RevisionDate(base::Background(), kRepo, 0).error().text(),
            "svnlook date requires a positive revision");
  // The wrapper logs its arguments first of all, so an empty log shows that no call reached it.
  EXPECT_TRUE(Logged("argv.log").empty());
}

// The root is cleaned as text, without these directories having to exist: the double slash and "."
// collapse and "x/.." cancels out, leaving /srv/repos. For the root "/" the join must not produce
// a double slash.
TEST_F(SVNLookSourceTest, RepositoryPathStaysBelowTheRoot) {
  source_.RepositoriesRoot = "/srv//repos/./x/../";
  base::Result<std::string> dir = source_.repositoryPath(kRepo);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, std::string("/srv/repos/") + kRepo);
  source_.RepositoriesRoot = "/";
  EXPECT_EQ(*source_.repositoryPath(kRepo), std::string("/") + kRepo);
}

// With room for 5 bytes, "abc" leaves 2, "defg" is cut to "de" and leaves 0, and the later chunks
// add nothing. Each write still reports success.
TEST(LimitedWriterTest, KeepsTheFirstBytesAndNeverFails) {
  limitedWriter w{{}, 5};
  for (std::string_view chunk : {"abc", "defg", "", "h"}) EXPECT_TRUE(w.Write(chunk).ok());
  EXPECT_EQ(w.Writer, "abcde");
  EXPECT_EQ(w.Remaining, 0);
  limitedWriter none{{}, 0};
  EXPECT_TRUE(none.Write(std::string(10000, 'e')).ok());
  EXPECT_TRUE(none.Writer.empty());
}

// Entries are dropped by the exact, case-sensitive prefix "LC_ALL=", including an empty value and
// duplicates. LC_ALLX, LANG and lc_all stay, in their original order.
TEST(ToolEnvironmentTest, ExactlyOneLocaleOverrideLast) {
  const struct {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"LC_ALL=C.UTF-8"}},
      {{"PATH=/bin", "LC_ALL=de_DE.UTF-8", "HOME=/x", "LC_ALL="},
       {"PATH=/bin", "HOME=/x", "LC_ALL=C.UTF-8"}},
      {{"LC_ALL=C.UTF-8", "LC_ALLX=1", "LANG=pl_PL", "lc_all=x"},
       {"LC_ALLX=1", "LANG=pl_PL", "lc_all=x", "LC_ALL=C.UTF-8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(toolEnvironment(c.in), c.want);
}

TEST_F(SVNLookSourceTest, ToolGetsTheServiceEnvironmentWithOneLocale) {
  CreateRepo(kRepo);
  UseWrapper();
  // The empty string stands for a service that has no LC_ALL at all; the tool must see the same
  // single entry in both cases.
  for (const char* locale : {"de_DE.UTF-8", ""}) {
    SCOPED_TRACE(locale);
    // Clears the previous pass, since argv.log is appended to and the environment dump carries the
    // process id in its name.
    for (const auto& entry : fs::directory_iterator(dir_ + "/log")) fs::remove(entry.path());
    if (*locale != '\0') {
      ::setenv("LC_ALL", locale, 1);
    } else {
      ::unsetenv("LC_ALL");
    }
    ::setenv("TORVEX_SERVICE_MARK", "kept", 1);
    // The result is asserted only after the variables are unset, so a failure does not leak them
    // into later tests.
    base::Result<std::int64_t> head = source_.Head(base::Background(), kRepo);
    ::unsetenv("LC_ALL");
    ::unsetenv("TORVEX_SERVICE_MARK");
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(Logged("argv.log"), std::vector<std::string>{"youngest -- " + root_ + "/" + kRepo});
    std::vector<std::string> env;
    // The name ends in the wrapper's process id, which the test does not know, so the dump is
    // found by its prefix. One run leaves one dump.
    for (const auto& entry : fs::directory_iterator(dir_ + "/log")) {
      if (entry.path().filename().string().starts_with("env.")) {
        env = Logged(entry.path().filename());
      }
    }
    std::vector<std::string> locales;
    std::copy_if(env.begin(), env.end(), std::back_inserter(locales),
                 [](const std::string& e) { return e.starts_with("LC_ALL="); });
    EXPECT_EQ(locales, std::vector<std::string>{"LC_ALL=C.UTF-8"});
    EXPECT_NE(std::find(env.begin(), env.end(), "TORVEX_SERVICE_MARK=kept"), env.end());
  }
}

// Three files need just three queries at once, while a hundred must stop at kSizeWorkers.
TEST_F(SVNLookSourceTest, SizeWorkersScaleWithTheListing) {
  CreateRepo(kRepo);
  std::map<std::string, std::string> files = ManyFiles("many", 100);
  files["few/a"] = "a";
  files["few/b"] = "bb";
  files["few/c"] = "ccc";
  Import(kRepo, files);
  UseWrapper();
  // The wrapper takes its start time before this sleep, so the logged spans include it and are
  // long enough for parallel queries to overlap.
  Control("sleep-filesize", "0.3");

  base::Result<TreeListing> few = source_.Tree(base::Background(), kRepo, "few", 1);
  ASSERT_TRUE(few) << few.error().text();
  ASSERT_EQ(few->Files.size(), 3u);
  EXPECT_EQ(few->Files[2].Size, 3);
  EXPECT_EQ(MaxConcurrent("filesize"), 3);

  // Drops the timings of the first listing so that the next maximum covers the second alone.
  // argv.log stays, hence the totals below: 3 + 100 size queries and 2 tree runs.
  fs::remove(dir_ + "/log/times.log");
  base::Result<TreeListing> many = source_.Tree(base::Background(), kRepo, "many", 1);
  ASSERT_TRUE(many) << many.error().text();
  ASSERT_EQ(many->Files.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) {
    // Checks each position, since queries finish in any order and every size must land at its own
    // file.
    EXPECT_EQ(many->Files[i].Size, std::int64_t(std::to_string(i).size())) << i;
  }
  EXPECT_EQ(MaxConcurrent("filesize"), 8);
  EXPECT_EQ(Runs("filesize"), 103u);
  EXPECT_EQ(Runs("tree"), 2u);
}

TEST_F(SVNLookSourceTest, FirstSizeFailureStopsTheListing) {
  CreateRepo(kRepo);
  Import(kRepo, ManyFiles("many", 100));
  UseWrapper();
  // The wrapper looks at "fail" before this sleep. The failing query thus ends after about 0.5 s,
  // by which time the other workers have started theirs, and those would take 3 s if left alone.
  Control("sleep-filesize", "3");
  Control("fail", "many/f0000");
  const auto start = std::chrono::steady_clock::now();
  base::Result<TreeListing> got = source_.Tree(base::Background(), kRepo, "many", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "svnlook filesize many/f0000: exit status 3: failing on purpose");
  // The 7 other running queries were killed, and no further position was
  // handed out after the failure.
  EXPECT_LT(took, milliseconds(2500));
  EXPECT_EQ(Runs("filesize"), 8u);
  EXPECT_EQ(MaxConcurrent("filesize"), 0);  // none ran to its end
}

TEST_F(SVNLookSourceTest, StandardErrorIsCutButTheToolRunsToItsEnd) {
  CreateRepo(kRepo);
  UseWrapper();
  Control("noise", "");
  base::Result<std::int64_t> head = source_.Head(base::Background(), kRepo);
  ASSERT_FALSE(head);
  // Of the 10000 bytes the wrapper writes, the message keeps the first 4096 (kStderrLimit).
  EXPECT_EQ(head.error().text(), "svnlook youngest: exit status 4: " + std::string(4096, 'e'));
  // Created after all the noise and a short pause, so it exists only if the tool was neither
  // stopped nor failed at the limit.
  EXPECT_TRUE(fs::exists(dir_ + "/log/ended"));
}

TEST_F(SVNLookSourceTest, RevisionDateInUTC) {
  CreateRepo(kRepo);
  UseWrapper();
  // The wrapper prints this instead of running svnlook, so revision 3 need not exist. The local
  // time 13:45 at +0100 is 12:45 UTC, and the readable date in brackets must not disturb the
  // parsing.
  Control("date-output", "2024-01-02 13:45:00 +0100 (Tue, 02 Jan 2024)\n");
  base::Result<base::Time> date = source_.RevisionDate(base::Background(), kRepo, 3);
  ASSERT_TRUE(date) << date.error().text();
  EXPECT_EQ(base::FormatRFC3339(*date), "2024-01-02T12:45:00Z");
  EXPECT_EQ(Logged("argv.log"), std::vector<std::string>{"date -r 3 -- " + root_ + "/" + kRepo});
}

TEST_F(SVNLookSourceTest, EndedContextKillsTheTool) {
  CreateRepo(kRepo);
  Import(kRepo, {{"a.txt", "a"}});
  UseWrapper();
  Control("sleep-cat", "10");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  base::Error err = source_.Cat(ctx, kRepo, "a.txt", 1, [](std::string_view) { return base::Error(); });
  cancel();
  // Far above the 300 ms deadline but well below the wrapper's 10 s sleep, so passing means the
  // tool was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(err.is(base::ErrDeadlineExceeded)) << err.text();
  // The text ends in a colon and a space because the tool wrote nothing to standard error before
  // it was stopped.
  EXPECT_EQ(err.text(), "svnlook cat: context deadline exceeded: ");
  // No timing although argv.log has the call: the tool was started and ended before svnlook
  // finished.
  EXPECT_TRUE(Logged("times.log").empty());
  EXPECT_EQ(Logged("argv.log"),
            std::vector<std::string>{"cat -r 1 -- " + root_ + "/" + kRepo + " a.txt"});
}

// The listing limit on a real repository: 4096 files list, 4097 fail.
TEST_F(SVNLookSourceTest, ListingOf4096FilesAndOneMore) {
  RepositoriesInMemory();
  CreateRepo(kRepo);
  Import(kRepo, ManyFiles("d", 4096));
  base::Result<TreeListing> full = source_.Tree(base::Background(), kRepo, "d", 1);
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_EQ(full->Files.size(), 4096u);
  // The names run from f0000 to f4095, and the last holds the text "4095", 4 bytes.
  EXPECT_EQ(full->Files.back(), (TreeObject{"d/f4095", "f4095", 4}));

  // A single file is imported to a URL that includes its new name. This makes revision 2, in which
  // the folder holds 4097 files; the listing must then fail as a whole rather than be cut short.
  const std::string one = dir_ + "/f4096";
  ASSERT_TRUE(base::testing::WriteText(one, "4096"));
  ToolResult r = Tool("/usr/bin/svn", {"import", "-q", "-m", "one more", "--", one,
                                       URL(kRepo) + "/d/f4096"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  base::Result<TreeListing> over = source_.Tree(base::Background(), kRepo, "d", 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "svnlook tree contains more than 4096 files");
}

}  // namespace
}  // namespace torvex::publicshares::authority
