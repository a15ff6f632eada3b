/*
 * Runs the real process code against small shell scripts that print their arguments, environment
 * or lock state, so no Subversion is needed. Each fixture test writes its scripts into its own
 * scratch directory and calls them mostly by full path; the search test goes through PATH instead.
 * Some tests change this process's environment and put it back or clear it before checking, so
 * they must not run in parallel threads.
 */
#include "internal/mobileworker/svn_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/strings.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_testing.hpp"
#include "internal/storagewatch/monitor_lock.hpp"

namespace torvex::mobileworker {
namespace {

using testing::ReadText;
using testing::Scratch;
using testing::WriteText;

TEST(SvnRunner, EnvironmentReplacesLocale) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  std::vector<std::string> env = svnProcessEnvironment();
  ::unsetenv("LC_ALL");
  int locales = 0;
  // Counting matters because a second LC_ALL entry would leave it to the child which one applies.
  for (const std::string& e : env) {
    if (e.starts_with("LC_ALL=")) {
      ++locales;
      EXPECT_EQ(e, "LC_ALL=C.UTF-8");
    }
  }
  EXPECT_EQ(locales, 1);
  EXPECT_EQ(env.back(), "LC_ALL=C.UTF-8");
}

// Fake tools under a private directory: what each was given, in which
// environment and with which descriptors.
class FakeTools : public ::testing::Test {
 protected:
  // Writing the same name again replaces the script, which lets one test go through several
  // behaviours.
  void Fake(const std::string& name, const std::string& body) {
    WriteText(dir_ / name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  Scratch dir_;
};

// The shell's printf repeats its format for each argument, so the bars show the boundaries: "a b"
// arrives as one argument.
TEST_F(FakeTools, SvnGetsNonInteractiveAndSvnlookDoesNot) {
  Fake("svn", "printf '%s|' \"$@\"");
  Fake("SVN.EXE", "printf '%s|' \"$@\"");
  Fake("svnlook", "printf '%s|' \"$@\"; printf '%s' \"$LC_ALL\"");
  EXPECT_EQ(*output(base::Background(), dir_ / "svn", {"info", "a b"}),
            "--non-interactive|info|a b|");
  EXPECT_EQ(*output(base::Background(), dir_ / "SVN.EXE", {"x"}), "--non-interactive|x|");
  EXPECT_EQ(*output(base::Background(), dir_ / "svnlook", {"youngest", "--", "/r"}),
            "youngest|--|/r|C.UTF-8");
}

TEST_F(FakeTools, FailureMessageAndStorageFull) {
  Fake("svn", "echo 'svn: E160013: path not found' >&2; exit 1");
  base::Result<std::string> failed = output(base::Background(), dir_ / "svn", {"info", "u"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), dir_ / "svn" + " --non-interactive info u: exit status 1: " +
                                       "svn: E160013: path not found");
  EXPECT_FALSE(IsStorageFull(failed.error()));

  // The full-disk code sits on the second, indented line, so neither the first line alone nor an
  // unindented match would find it. The quote sequence puts an apostrophe inside a single-quoted
  // shell string.
  Fake("svn",
       "printf 'svn: E720028: x\\n   svn: E000028: Can'\"'\"'t write: No space left\\n' >&2; exit "
       "1");
  failed = output(base::Background(), dir_ / "svn", {"commit"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(IsStorageFull(failed.error()));
  EXPECT_TRUE(failed.error().text().starts_with("server storage is full: " + dir_ / "svn" +
                                                " --non-interactive commit: exit status 1: "));

  // The same code in the middle of a line is part of another message and must not count.
  Fake("svn", "echo 'svn: E1: copy of svn: E000028: inside a line' >&2; exit 1");
  EXPECT_FALSE(IsStorageFull(output(base::Background(), dir_ / "svn", {"x"}).error()));

  // An absolute path skips the search, so the failure comes from starting the process. No child
  // ran, hence the "(no stderr)" ending.
  base::Result<std::string> missing = output(base::Background(), dir_ / "nope", {"x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with(dir_ / "nope" + " x: fork/exec "));
  EXPECT_TRUE(missing.error().text().ends_with(": (no stderr)"));
}

TEST_F(FakeTools, BareNamesComeFromAbsolutePathEntries) {
  Fake("svnlook", "echo found");
  const char* old = ::getenv("PATH");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("PATH", ("relative:" + dir_.path()).c_str(), 1);
  // The relative entry is passed over and the absolute one is used; with only a relative entry,
  // the next lookup finds nothing.
  base::Result<std::string> out = output(base::Background(), "svnlook", {});
  ::setenv("PATH", "relative", 1);
  base::Result<std::string> unfound = output(base::Background(), "svnlook", {});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(*out, "found\n");
  ASSERT_FALSE(unfound.has_value());
  EXPECT_TRUE(unfound.error().is(base::ErrNotFound));
}

// The request's lock travels to the child as descriptor 3 and stays held
// while the child runs.
TEST_F(FakeTools, ChildHoldsTheRequestLock) {
  const std::string lock_path = dir_ / "req.lock";
  // A flock belongs to the open file description. Descriptor 3 shares the test's own, so locking
  // it again succeeds, while opening the path anew makes another description and is refused.
  Fake("svnlook", "if flock -n 3; then echo held-by-child; fi; flock -n '" + lock_path +
                      "' true && echo free || echo busy");
  base::Result<base::Fd> lock = storagewatch::Lock(lock_path);
  ASSERT_TRUE(lock.has_value());
  auto shared = std::make_shared<const base::Fd>(std::move(*lock));
  base::Context ctx = inheritOperationLock(base::Background(), shared);
  EXPECT_EQ(*output(ctx, dir_ / "svnlook", {}), "held-by-child\nbusy\n");
  // Without the lock in the context the child has no such descriptor, yet the path stays busy
  // because shared still holds it.
  EXPECT_EQ(*output(base::Background(), dir_ / "svnlook", {}), "busy\n");
}

TEST_F(FakeTools, CancelKillsTheChild) {
  Fake("svnlook", "sleep 600");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The 50 ms deadline ends a script that would sleep for 600 seconds; cancel is called only after
  // output has returned, so the error must be the deadline's.
  auto timer = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  base::Result<std::string> out = output(timer.first, dir_ / "svnlook", {});
  cancel();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is(base::ErrDeadlineExceeded)) << out.error().text();
}

}  // namespace
}  // namespace torvex::mobileworker
