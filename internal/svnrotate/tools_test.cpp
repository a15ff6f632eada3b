/*
 * Drives the tool runner, the svnlook and svnadmin queries and the one-revision load with real
 * processes: shell one-liners and stub scripts where an exact failure is wanted, scratch
 * repositories elsewhere. Streamed output is gathered by writer callbacks, and failures are judged
 * by their text or by is(). PATH and the working directory belong to the whole process, so the
 * tests that change them put them back before they check their last result.
 */
#include "internal/svnrotate/tools.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/svnrotate/guard.hpp"
#include "internal/svnrotate/svn_testing.hpp"

namespace torvex::svnrotate {
namespace {

using testing::Scratch;

TEST(DiagnosticTail, KeepsTheLast4096Bytes) {
  diagnosticTail t;
  // 100 writes of 100 bytes make 10,000, so the tail has to be cut across many small writes.
  for (int i = 0; i < 100; ++i) t.Write(std::string(100, static_cast<char>('a' + i % 26)));
  ASSERT_EQ(t.Bytes().size(), 4096u);
  // The last write has i = 99, and 99 % 26 is 21, so the tail must end in 'v'.
  EXPECT_EQ(t.Bytes().back(), 'a' + 99 % 26);
  // One write larger than the whole tail must push out everything kept before it.
  t.Write(std::string(5000, 'z'));
  EXPECT_EQ(t.Bytes(), std::string(4096, 'z'));
}

TEST(RunTool, FailuresCarryCommandCauseAndTail) {
  // 10,000 bytes of diagnostics: the message ends with the last 512.
  const std::string noisy = "i=0; while [ $i -lt 1000 ]; do echo line-$i >&2; i=$((i+1)); done; exit 3";
  base::Error err = runTool(base::Input::Null(), nullptr, "/bin/sh", {"-c", noisy});
  ASSERT_TRUE(err);
  // The ellipsis after the cause marks diagnostics that were cut at the front.
  const std::string prefix = "/bin/sh -c " + noisy + ": exit status 3: \u2026";
  EXPECT_EQ(err.text().rfind(prefix, 0), 0u) << err.text();
  // The tool wrote one line per number, so its line breaks must not survive into the message.
  EXPECT_EQ(err.text().find('\n'), std::string::npos);
  EXPECT_EQ(err.text().substr(err.text().size() - 8), "line-999");

  // A bare name goes through the search path, and a tool that wrote nothing gets a placeholder
  // instead of an empty tail.
  err = runTool(base::Input::Null(), nullptr, "sh", {"-c", "exit 1"});
  EXPECT_EQ(err.text(), "sh -c exit 1: exit status 1: (no stderr)");

  // A program that cannot be started has no exit status, yet the error still leads with the
  // command and keeps its cause matchable.
  err = runTool(base::Input::Null(), nullptr, "no-such-tool-here", {"x"});
  EXPECT_TRUE(err.is(base::ErrNotFound)) << err.text();
  EXPECT_EQ(err.text().rfind("no-such-tool-here x: ", 0), 0u) << err.text();
}

TEST(RunTool, StreamsInputAndOutputAndStopsOnAFailedWriter) {
  Scratch dir;
  testing::WriteText(dir / "in", "abc");
  base::Result<base::Fd> in = base::OpenFile(dir / "in", O_RDONLY);
  ASSERT_TRUE(in);
  std::string got;
  // The descriptor is only lent: `in` stays its owner and must outlive the run.
  base::Error err = runTool(base::Input::FromFd(in->get()), [&](std::string_view b) {
    got.append(b);
    return base::Error();
  }, "cat", {});
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(got, "abc");

  const base::Error full = base::Error::New("disk full");
  // yes writes without end and runTool sets no time limit, so this call returns only if the
  // writer's failure stops the tool.
  err = runTool(base::Input::Null(), [&](std::string_view) { return full; }, "yes", {});
  ASSERT_TRUE(err);
  // The writer's own error must come back, not just the way the stopped tool ended.
  EXPECT_TRUE(err.is(full)) << err.text();
}

TEST(ToolLookup, EmptyAndRelativePathEntriesAreNeverUsed) {
  Scratch dir;
  // One stub lies in the scratch directory and one in rel below it; after the chdir, an empty, "."
  // or "rel" entry would find one of them and answer 7.
  testing::WriteText(dir / "svnlook", "#!/bin/sh\necho 7\n", 0755);
  testing::WriteText(dir / "rel/svnlook", "#!/bin/sh\necho 7\n", 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("PATH");
  // POSIX reads an empty entry as the current directory, and ":" holds two of them.
  for (const char* path : {"", ":", ".", "rel", "::rel:."}) {
    ::setenv("PATH", path, 1);
    base::Result<std::int64_t> head = headRev("/nonexistent");
    ASSERT_FALSE(head) << "PATH=" << path;
    EXPECT_TRUE(head.error().is(base::ErrNotFound)) << head.error().text();
  }
  ::setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
  // The same stub is now reached through an absolute entry, which shows that the refusals above
  // came from the form of the entry and not from the script.
  base::Result<std::int64_t> head = headRev("/nonexistent");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(*head, 7);
}

TEST(SvnlookDate, ThreeFieldsWithZone) {
  base::Result<base::Time> t = parseSvnlookDate("2024-01-02 15:04:05 +0100 (Tue, 02 Jan 2024)\n");
  ASSERT_TRUE(t) << t.error().text();
  // 15:04:05 at +0100 is 14:04:05 in UTC.
  EXPECT_EQ(base::FormatRFC3339(*t), "2024-01-02T14:04:05Z");
  struct Case {
    std::string text;
    std::string error;  // prefix
  };
  // The first three lack a date, time and zone and are quoted whole, with blanks trimmed; the last
  // two have enough fields but a month 13 or no seconds, so only the start of their message is
  // fixed.
  for (const Case& c : std::vector<Case>{
           {"yesterday", "svnlook date: unexpected output \"yesterday\""},
           {"  ", "svnlook date: unexpected output \"\""},
           {"2024-01-02 15:04:05", "svnlook date: unexpected output \"2024-01-02 15:04:05\""},
           {"2024-13-02 15:04:05 +0000 (x)", "svnlook date: "},
           {"2024-01-02 15:04 +0000 x", "svnlook date: "},
       }) {
    base::Result<base::Time> bad = parseSvnlookDate(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().text().rfind(c.error, 0), 0u) << bad.error().text();
  }
}

TEST(Queries, RealRepository) {
  Scratch dir;
  const base::Time first = base::Time::FromUnix(1700000000);
  ASSERT_EQ(testing::MakeRepo(dir / "repo", 3, 64, first), "");
  base::Result<std::int64_t> head = headRev(dir / "repo");
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(*head, 3);
  base::Result<base::Time> date = revDate(dir / "repo", 1);
  ASSERT_TRUE(date) << date.error().text();
  EXPECT_EQ(*date, first);
  base::Result<std::string> tree = treeListing(dir / "repo", 2);
  ASSERT_TRUE(tree);
  // The listing is untrimmed, so its final newline counts.
  EXPECT_EQ(*tree, "/\ndir/\ndir/f1\ndir/f2\n");
  base::Result<std::string> locks = activeLocks("svnadmin", dir / "repo");
  ASSERT_TRUE(locks);
  EXPECT_EQ(*locks, "");

  std::string xml;
  ASSERT_FALSE(writeLogXML(dir / "repo", [&](std::string_view b) {
    xml.append(b);
    return base::Error();
  }));
  EXPECT_NE(xml.find("<log>"), std::string::npos);
  EXPECT_NE(xml.find("revision=\"3\""), std::string::npos);
  // Changed paths appear in the log only because it is asked for verbosely.
  EXPECT_NE(xml.find("/dir/f1</path>"), std::string::npos);

  std::string dump;
  ASSERT_FALSE(writeRangeDump(dir / "repo", [&](std::string_view b) {
    dump.append(b);
    return base::Error();
  }, 2, 3));
  EXPECT_NE(dump.find("Revision-number: 3"), std::string::npos);
  // The newline ends the number, so only revision 1 itself would match.
  EXPECT_EQ(dump.find("Revision-number: 1\n"), std::string::npos);

  // This stub needs nothing else from PATH: its interpreter is absolute and echo is built into the
  // shell.
  testing::WriteText(dir / "bin/svnlook", "#!/bin/sh\necho 'not a number'\n", 0755);
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  head = headRev(dir / "repo");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(head);
  // The quoted output has lost the newline that echo added.
  EXPECT_EQ(head.error().text(), "svnlook youngest: unexpected output \"not a number\"");
}

TEST(DumpRevLoad, OneRevisionBecomesR1UnderItsOwnUuid) {
  Scratch dir;
  ASSERT_EQ(testing::MakeRepo(dir / "old", 5), "");
  ASSERT_EQ(testing::MakeRepo(dir / "new", 0), "");
  base::Error err = dumpRevLoad(dir / "old", dir / "new", 4);
  ASSERT_FALSE(err) << err.text();
  // Revision 4 is the first one loaded into an empty repository, so it is numbered 1 there.
  EXPECT_EQ(testing::Youngest(dir / "new"), "1\n");
  // The dump of a single revision has to carry the full tree, not just what revision 4 changed.
  EXPECT_EQ(testing::Tree(dir / "new", "1"), testing::Tree(dir / "old", "4"));
  // svnadmin load would by default give an empty repository the UUID of the dump.
  EXPECT_NE(*repoUUID(dir / "new"), *repoUUID(dir / "old"));

  // A loader that cannot load is reported first, with its own diagnostics.
  err = dumpRevLoad(dir / "old", dir / "missing", 4);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("svnadmin load: exit status 1: ", 0), 0u) << err.text();
  // The source ends at revision 5, so the dumping side fails; either process may be named in the
  // message, but the target must stay at revision 1.
  err = dumpRevLoad(dir / "old", dir / "new", 9);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("svnadmin ", 0), 0u) << err.text();
  EXPECT_EQ(testing::Youngest(dir / "new"), "1\n");
}

}  // namespace
}  // namespace torvex::svnrotate
