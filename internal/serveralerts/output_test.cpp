/*
 * Runs real shell commands to pin the capture bound, the error texts and cancellation of output,
 * then checks the line matching of hasLine on literal text.
 */
#include "internal/serveralerts/output.hpp"

#include <gtest/gtest.h>

namespace torvex::serveralerts {
namespace {

TEST(Output, KeepsStandardOutputUpToItsBound) {
  // 262145 bytes is exactly kBoundedBufferBytes, so the buffer is full but nothing was dropped and
  // the run still succeeds.
  base::Result<std::string> fits =
      output(base::Background(), "/bin/sh", {"-c", "head -c 262145 /dev/zero"});
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), 262145u);
  // One byte more fails although the tool succeeded.
  base::Result<std::string> over =
      output(base::Background(), "/bin/sh", {"-c", "head -c 262146 /dev/zero"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "alert helper output exceeds limit");
}

TEST(Output, FailuresNameTheToolTheirCauseAndItsStandardError) {
  base::Result<std::string> failed =
      output(base::Background(), "/bin/sh", {"-c", "echo partial; echo 'E160024: out of date' >&2; exit 1"});
  ASSERT_FALSE(failed);
  // The child's standard output, "partial", is left out of the error, while the line feed ending
  // its standard error is kept.
  EXPECT_EQ(failed.error().text(), "sh: exit status 1: E160024: out of date\n");
  base::Result<std::string> missing = output(base::Background(), "/nonexistent/svnlook", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("svnlook: ")) << missing.error().text();
  // The context has ended before the run starts, so the call must fail even though sleep itself
  // would succeed.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(output(ctx, "/bin/sleep", {"5"}));
}

TEST(HasLine, MatchesWholeTrimmedLines) {
  EXPECT_TRUE(hasLine("format.json\n alerts/ \nadmin/\n", "alerts/"));
  EXPECT_TRUE(hasLine("alerts/", "alerts/"));
  EXPECT_TRUE(hasLine("x\r\nalerts/\r\n", "alerts/"));
  // Neither a longer path that starts with the wanted text nor a name that ends with it may count.
  EXPECT_FALSE(hasLine("alerts/x/\n", "alerts/"));
  EXPECT_FALSE(hasLine("my-alerts/\n", "alerts/"));
  EXPECT_FALSE(hasLine("", "alerts/"));
}

}  // namespace
}  // namespace torvex::serveralerts
