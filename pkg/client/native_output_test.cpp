/*
 * Feeds chunks to nativeOutput and progressSplitter and compares the kept text and the reported
 * counts. Split joins the two: the splitter's callback appends to reports and its sink writes to
 * inner, so a test can see where a line went.
 */
#include "pkg/client/native_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex::client {
namespace {

TEST(NativeOutput, KeepsWhatFitsAndNeverFails) {
  nativeOutput out(5);
  EXPECT_FALSE(out.Write("abc"));
  EXPECT_FALSE(out.truncated());
  // Two bytes of room remain, so "de" is kept; the next write finds no room and adds nothing.
  EXPECT_FALSE(out.Write("defg"));
  EXPECT_FALSE(out.Write("h"));
  EXPECT_EQ(out.data(), "abcde");
  EXPECT_TRUE(out.truncated());
  nativeOutput defaulted;
  EXPECT_FALSE(defaulted.Write(std::string(70000, 'x')));
  EXPECT_EQ(defaulted.data().size(), 65536u);
}

struct Split {
  std::vector<CommitProgress> reports;
  nativeOutput inner{1 << 20};
  // Declared last, so reports and inner, which the lambdas reach through this, outlive the
  // splitter.
  progressSplitter splitter{[this](const CommitProgress& p) { reports.push_back(p); },
                            [this](std::string_view b) { return inner.Write(b); }};
};

TEST(ProgressSplitter, ReportsProgressAndPassesOtherLines) {
  Split s;
  EXPECT_FALSE(s.splitter.Write("torvex-progress\tbytes\t100\n"));
  EXPECT_FALSE(s.splitter.Write("torvex-progress\tbytes\t50\n"));
  EXPECT_FALSE(s.splitter.Write("torvex-progress\tother\tx\n"));
  EXPECT_FALSE(s.splitter.Write("plain line\r\n"));
  EXPECT_FALSE(s.splitter.Write("torvex-progress\tfile\textra\n"));
  EXPECT_FALSE(s.splitter.Write("torvex-progress\tbytes\t7\t8\n"));
  EXPECT_FALSE(s.splitter.Write("torvex-progress\tbytes\tmany\n"));
  EXPECT_FALSE(s.splitter.Write("torvex-progressive\n"));
  EXPECT_FALSE(s.splitter.Write("last without end"));
  EXPECT_FALSE(s.splitter.flush());
  // 50 is below 100 and reports nothing; the file line then repeats the 100 beside its own count.
  EXPECT_EQ(s.reports, (std::vector<CommitProgress>{{0, 100}, {1, 100}}));
  EXPECT_EQ(s.inner.data(), "plain line\r\ntorvex-progressive\nlast without end");
}

TEST(ProgressSplitter, UnfinishedProgressLineIsTakenAtFlush) {
  Split s;
  EXPECT_FALSE(s.splitter.Write("torvex-progress\tby"));
  EXPECT_FALSE(s.splitter.Write("tes\t9"));
  // No line feed has come yet, so nothing has been parsed.
  EXPECT_TRUE(s.reports.empty());
  EXPECT_FALSE(s.splitter.flush());
  EXPECT_EQ(s.reports, (std::vector<CommitProgress>{{0, 9}}));
  EXPECT_EQ(s.inner.data(), "");
}

}  // namespace
}  // namespace torvex::client
