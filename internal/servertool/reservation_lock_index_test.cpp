/*
 * Checks the strict parser against a golden listing and damaged copies of it, the two bounded
 * buffers at their limits, and the refresh that falls back to a stored artifact. The parser tests
 * work on text alone. The LockQueryTest cases write a shell script named svnadmin into a temporary
 * directory and run it through queryLockIndex inside refreshReservationProjectionWith, so starting
 * the tool, parsing and storing are tested together. The order of refreshes within such a test
 * matters, because a successful one leaves the artifact that a later failing one answers from.
 */
#include "internal/servertool/reservation_lock_index.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/json.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
using reservation::v1::Reservation;

std::string golden(const std::string& name) {
  return base::testing::ReadText(base::testing::SourceDir() + "/tests/golden/" + name);
}

// Changes the first occurrence of `from` and returns the text unchanged when there is none.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(LockIndexTest, RealListingParsesToGolden) {
  std::string listing = golden("svnadmin-lslocks.txt");
  // An empty listing parses successfully to no locks, so a golden file that read as empty has to
  // be caught before parsing.
  ASSERT_FALSE(listing.empty());
  base::Result<std::vector<Reservation>> parsed = parseLockIndex(listing);
  ASSERT_TRUE(parsed) << parsed.error().text();
  std::vector<Reservation> want;
  ASSERT_FALSE(base::json::Decode(golden("svnadmin-lslocks.json"), want));
  EXPECT_EQ(*parsed, want);
}

TEST(LockIndexTest, DamagedListingsFail) {
  const std::string good = golden("svnadmin-lslocks.txt");
  const std::string incomplete = "incomplete or ambiguous SVN lock index";
  // Most cases change one spot of the valid listing, so a failure points at one rule. "repeated
  // path" renames the second file to a path the listing already has. The NUL case gives the length
  // 4 because a string built from the bare literal would end at the NUL.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no empty line after comment", replaced(good, "third line\n\n", "third line\n"),
       incomplete},
      {"header of three words", replaced(good, "(1 line):", "(1 long line):"), incomplete},
      {"no closing", replaced(good, "(1 line):", "(1 line)"), incomplete},
      {"bare root", replaced(good, "Path: /plain.txt", "Path: /"), incomplete},
      {"empty segment", replaced(good, "Path: /plain.txt", "Path: /a//b"), incomplete},
      {"dot segment", replaced(good, "Path: /plain.txt", "Path: /./a"), incomplete},
      {"dot-dot segment", replaced(good, "Path: /plain.txt", "Path: /a/../b"), incomplete},
      {"no leading slash", replaced(good, "Path: /plain.txt", "Path: plain.txt"), incomplete},
      {"repeated path", replaced(good, "Path: /plain.txt", "Path: /dir one/b c.txt"),
       incomplete},
      {"missing line", replaced(good, "Expires: \n", ""), incomplete},
      {"empty token", replaced(good, "UUID Token: opaquelocktoken:181", "UUID Token: \n"),
       incomplete},
      {"created in words only", replaced(good, "Created: 2026", "Created: Sun 2026"),
       incomplete},
      {"carriage return", replaced(good, "one\n", "one\r\n"),
       "ambiguous control character in SVN lock index"},
      {"NUL", replaced(good, "one\n", std::string("o\0e\n", 4)),
       "ambiguous control character in SVN lock index"},
      {"invalid UTF-8", replaced(good, "one\n", "o\xff" "e\n"),
       "invalid SVN lock index encoding or size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If the golden file changes and a search text no longer occurs, the case would test an
    // undamaged listing; this stops it.
    ASSERT_NE(c.text, good);
    base::Result<std::vector<Reservation>> parsed = parseLockIndex(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

TEST(LockIndexTest, ShapesOfOneLock) {
  // `comment` brings its own final newline and one more is added here, which makes the empty line
  // that ends a record.
  auto one = [](std::string created, std::string header, std::string comment) {
    return "Path: /a b/c.txt\nUUID Token: opaquelocktoken:x\nOwner: o\nCreated: " + created +
           "\nExpires: \nComment (" + header + "):\n" + comment + "\n";
  };
  base::Result<std::vector<Reservation>> east =
      parseLockIndex(one("2026-03-01 10:15:00 +0200 (Sun, 01 Mar 2026)", "1 line", "hi\n"));
  ASSERT_TRUE(east) << east.error().text();
  ASSERT_EQ(east->size(), 1u);
  // 10:15 at +0200 is 08:15 UTC. The words in parentheses after the offset are optional: the next
  // listing has none.
  EXPECT_EQ((*east)[0].created_at, "2026-03-01T08:15:00Z");
  EXPECT_EQ((*east)[0].path, "a b/c.txt");
  EXPECT_EQ((*east)[0].comment, "hi");
  EXPECT_TRUE((*east)[0].owner_realm_id.empty());

  base::Result<std::vector<Reservation>> two =
      parseLockIndex(one("2026-03-01 00:15:00 -0130", "2 lines", "a\nb\n"));
  ASSERT_TRUE(two) << two.error().text();
  // The sign covers the offset's minutes too: 00:15 at -0130 is 00:15 plus 1 h 30 min, 01:45 UTC.
  EXPECT_EQ((*two)[0].created_at, "2026-03-01T01:45:00Z");
  EXPECT_EQ((*two)[0].comment, "a\nb");

  base::Result<std::vector<Reservation>> empty = parseLockIndex("");
  // No output means no locks, which is a reading and not a failure.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(LockIndexTest, BoundedBuffers) {
  lockIndexOutput out;
  EXPECT_FALSE(out.write(std::string(kLockIndexByteLimit - 1, 'a')));
  EXPECT_FALSE(out.write("b"));
  base::Error over = out.write("c");
  ASSERT_TRUE(over);
  EXPECT_EQ(over.text(), "SVN lock index exceeds 8 MiB");
  // Limit - 1 bytes and one more fill the buffer exactly; the refused third write left the size as
  // it was.
  EXPECT_EQ(out.bytes().size(), kLockIndexByteLimit);

  limitedStderr err;
  EXPECT_EQ(err.write(std::string(4000, 'x')), 4000u);
  // Of these 200 bytes 96 are kept, as 4000 + 96 = 4096, yet the full count is returned so that
  // the writer sees no short write.
  EXPECT_EQ(err.write(std::string(200, 'y')), 200u);
  EXPECT_EQ(err.text().size(), 4096u);
  EXPECT_EQ(err.text().back(), 'y');
}

// The repository is just an empty directory: the scripts read nothing from it, but the tool is
// started with it as working directory, so it must exist.
class LockQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> made = base::MakeTempDir("lock-index-");
    ASSERT_TRUE(made);
    root_ = *made;
    repo_ = root_ + "/repo";
    fs::create_directories(repo_);
    store_.dir = root_ + "/reservation-projection";
  }
  void TearDown() override { fs::remove_all(root_); }

  // An svnadmin stand-in running `body` as a shell script.
  std::string wrapper(const std::string& body) {
    // Every call overwrites the same path, so the latest body is the one that runs.
    std::string path = root_ + "/svnadmin";
    EXPECT_TRUE(base::testing::WriteText(path, "#!/bin/sh\n" + body + "\n", 0700));
    return path;
  }
  reservation::v1::Result refreshWith(const std::string& svnadmin) {
    return refreshReservationProjectionWith(store_, kRepo, [&] {
      return queryLockIndex(base::Background(), svnadmin, repo_);
    });
  }

  static constexpr char kRepo[] = "6f1c2a4e-3b5d-4c7e-9f10-a1b2c3d4e5f6";
  std::string root_;
  std::string repo_;
  reservationprojection::Store store_;
};

TEST_F(LockQueryTest, FailingToolGivesUnknownThenStale) {
  std::string listing = golden("svnadmin-lslocks.txt");
  ASSERT_TRUE(base::testing::WriteText(root_ + "/listing", listing));
  // 8388609 is 8 * 1024 * 1024 + 1, one byte more than the buffer takes, and the size error rather
  // than a parse error must reach `detail`.
  struct Case {
    std::string name;
    std::string failing;
    std::string detail_start;
  } cases[] = {
      {"exit 1", "echo 'svnadmin: E160000: broken' >&2; exit 1",
       "SVN lock index: exit status 1: svnadmin: E160000: broken"},
      {"8 MiB + 1", "head -c 8388609 /dev/zero",
       "SVN lock index: SVN lock index exceeds 8 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would find the first one's artifact and answer stale instead of
    // unknown.
    fs::remove_all(store_.dir);
    reservation::v1::Result unknown = refreshWith(wrapper(c.failing));
    EXPECT_TRUE(unknown.unknown);
    EXPECT_FALSE(unknown.stale);
    EXPECT_FALSE(unknown.reservations.has_value());
    EXPECT_TRUE(unknown.detail.starts_with(c.detail_start)) << unknown.detail;

    reservation::v1::Result fresh = refreshWith(wrapper("cat " + root_ + "/listing"));
    ASSERT_FALSE(fresh.unknown) << fresh.detail;
    EXPECT_EQ(fresh.generation, "1");
    ASSERT_TRUE(fresh.reservations);
    EXPECT_EQ(fresh.reservations->size(), 3u);

    reservation::v1::Result stale = refreshWith(wrapper(c.failing));
    EXPECT_TRUE(stale.stale);
    EXPECT_FALSE(stale.unknown);
    EXPECT_EQ(stale.generation, "1");
    EXPECT_EQ(stale.reservations, fresh.reservations);
    // A stale answer keeps the time of the reading it came from, not that of the failed attempt.
    EXPECT_EQ(stale.as_of, fresh.as_of);
    EXPECT_TRUE(stale.detail.starts_with(c.detail_start)) << stale.detail;
  }
}

TEST_F(LockQueryTest, RelativeToolAndCorruptArtifact) {
  reservation::v1::Result relative = refreshWith("svnadmin");
  EXPECT_TRUE(relative.unknown);
  EXPECT_EQ(relative.detail, "lock index requires absolute configured paths");

  fs::create_directories(store_.dir);
  ASSERT_TRUE(base::testing::WriteText(store_.dir + "/" + kRepo + ".json", "{}"));
  reservation::v1::Result corrupt = refreshWith("svnadmin");
  // With an unusable artifact there is nothing to answer from, so the result is unknown rather
  // than stale, and `detail` has to carry both reasons.
  EXPECT_TRUE(corrupt.unknown);
  EXPECT_EQ(corrupt.detail,
            "refresh failed (lock index requires absolute configured paths) and the prior "
            "artifact is corrupt (reservation projection artifact schema or repo_id mismatch)");
}

TEST_F(LockQueryTest, ToolEnvironmentAndDirectory) {
  // The tool sees the fixed locale whatever this process has.
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("TZ", "Europe/Warsaw", 1);
  std::string svnadmin = wrapper("env > " + root_ + "/env; pwd > " + root_ + "/pwd; exit 0");
  reservation::v1::Result none = refreshWith(svnadmin);
  ::unsetenv("LC_ALL");
  ::unsetenv("TZ");
  EXPECT_FALSE(none.unknown) << none.detail;
  // The script prints nothing and exits 0, a successful reading of no locks. `reservations` has no
  // value here either, so `unknown` is what tells this from a failure.
  EXPECT_FALSE(none.reservations.has_value());
  std::string env = base::testing::ReadText(root_ + "/env");
  // LC_ALL is present but empty: a value there would override LC_CTYPE and LC_MESSAGES.
  EXPECT_NE(env.find("LC_ALL=\n"), std::string::npos);
  EXPECT_EQ(env.find("LC_ALL=de"), std::string::npos);
  EXPECT_NE(env.find("TZ=UTC\n"), std::string::npos);
  EXPECT_NE(env.find("LC_CTYPE=C.UTF-8\n"), std::string::npos);
  EXPECT_NE(env.find("LC_MESSAGES=C\n"), std::string::npos);
  EXPECT_EQ(base::testing::ReadText(root_ + "/pwd"), repo_ + "\n");
}

}  // namespace
}  // namespace torvex::servertool
