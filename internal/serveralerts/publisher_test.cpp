/*
 * Drives the publisher against a real Subversion repository made anew for each test. Changes go in
 * through Publish or Update, and the results are read back with svnlook, apart from the code under
 * test, as revision numbers, changed paths and decoded snapshots. The temporary directory belongs
 * to the fixture, so the tests can also check that no file is left behind after success, refusal
 * or failed commits. The last test swaps svnmucc for a script that always fails.
 */
#include "internal/serveralerts/publisher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "internal/serveralerts/output.hpp"

namespace torvex::serveralerts {
namespace {

namespace fs = std::filesystem;

const std::string kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
const std::string kOther = "aaaaaaaa-bbbb-4ccc-8ddd-000000000002";

// Owns one directory holding both the repository and the publisher's temporary directory; TearDown
// removes them together.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("alert-publisher-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // A new repository stands at revision 0, so the revision numbers in the tests count the
    // commits made by them.
    ASSERT_TRUE(output(base::Background(), "/usr/bin/svnadmin", {"create", repo()}));
    fs::create_directories(dir_ + "/tmp");
    publisher = {repo(), "/usr/bin/svnlook", "/usr/bin/svnmucc", dir_ + "/tmp"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string repo() const { return dir_ + "/service"; }
  std::string Look(const std::vector<std::string>& args) const {
    std::vector<std::string> all = args;
    // The repository goes right after the subcommand, as svnlook expects: {"youngest"} becomes
    // "youngest <repo>". The list must therefore not be empty.
    all.insert(all.begin() + 1, repo());
    base::Result<std::string> out = output(base::Background(), "/usr/bin/svnlook", all);
    EXPECT_TRUE(out) << out.error().text();
    // A failed run is recorded as a test failure but still returns a value, so the caller goes on
    // with an empty text.
    return out ? *out : "";
  }
  alertchannel::Snapshot Stored(const std::string& realm) const {
    base::Result<alertchannel::Snapshot> s =
        alertchannel::Decode(Look({"cat", "alerts/" + realm + "/snapshot.json"}), realm);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : alertchannel::Snapshot{};
  }
  base::Result<bool> Publish(const std::string& realm, const std::string& key,
                             const std::string& severity = "warning",
                             const std::string& status = "active", const std::string& text = "disk") {
    return publisher.Publish(base::Background(), realm, key, severity, status, text);
  }

  std::string dir_;
  Publisher publisher;
};

TEST_F(PublisherTest, PublishesOnceAndOnlyWhatChanged) {
  base::Result<bool> first = Publish(kRealm, "ops.disk");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  // The first commit creates both directories and the file in one revision.
  EXPECT_EQ(Look({"changed", "-r", "1"}),
            "A   alerts/\nA   alerts/" + kRealm + "/\nA   alerts/" + kRealm + "/snapshot.json\n");
  EXPECT_EQ(Look({"log", "-r", "1"}), std::string(kCommitMessage) + "\n");
  alertchannel::Snapshot snapshot = Stored(kRealm);
  // One change to an unpublished snapshot gives generation 2; each further change adds one.
  EXPECT_EQ(snapshot.generation, 2);
  ASSERT_EQ(snapshot.incidents.size(), 1u);
  EXPECT_EQ(snapshot.incidents[0].key, "ops.disk");

  base::Result<bool> again = Publish(kRealm, "ops.disk");
  ASSERT_TRUE(again);
  // Repeating an incident with the same values is a success that reports false, and the youngest
  // revision stays at 1.
  EXPECT_FALSE(*again);
  EXPECT_EQ(Look({"youngest"}), "1\n");

  ASSERT_TRUE(Publish(kOther, "ops.disk"));
  // The alerts directory exists by now, so only the realm's own directory and file are added.
  EXPECT_EQ(Look({"changed", "-r", "2"}),
            "A   alerts/" + kOther + "/\nA   alerts/" + kOther + "/snapshot.json\n");

  ASSERT_TRUE(Publish(kRealm, "ops.disk", "warning", "resolved"));
  // With both directories in place the commit is a plain update of the file.
  EXPECT_EQ(Look({"changed", "-r", "3"}), "U   alerts/" + kRealm + "/snapshot.json\n");
  EXPECT_EQ(Stored(kRealm).incidents[0].status, "resolved");
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

TEST_F(PublisherTest, RefusalsCommitNothing) {
  // The first three cases are refused by the change itself, the last by the UUID check ahead of
  // any read; "not-a-realm" has 11 characters.
  const struct {
    std::string realm, key, severity, status, text, error;
  } cases[] = {
      {kRealm, "gone", "warning", "resolved", "x", "cannot resolve unknown incident"},
      {kRealm, "k", "fatal", "active", "x", "invalid alert severity"},
      {kRealm, "k", "warning", "active", "two\nlines", "invalid alert key or text"},
      {"not-a-realm", "k", "warning", "active", "x", "invalid UUID length: 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    base::Result<bool> got = Publish(c.realm, c.key, c.severity, c.status, c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_EQ(Look({"youngest"}), "0\n");
  Publisher relative = publisher;
  // One relative tool path is enough to refuse the call, even with the other two absolute.
  relative.SVNMucc = "svnmucc";
  EXPECT_EQ(relative.Publish(base::Background(), kRealm, "k", "info", "active", "x").error().text(),
            "publisher paths must be absolute");
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

// Forces the race by committing from inside the change function, which runs after the read and
// before the commit.
TEST_F(PublisherTest, ALostRaceIsRetriedOnTopOfTheOtherCommit) {
  ASSERT_TRUE(Publish(kRealm, "first"));
  int calls = 0;
  base::Result<bool> got = publisher.Update(
      base::Background(), kRealm, [&](const alertchannel::Snapshot& current) {
        // Only the first call makes the rival commit; doing so on each attempt would make every
        // one of them lose.
        if (++calls == 1) {
          // Another publisher commits between this read and this commit.
          EXPECT_TRUE(Publish(kRealm, "second"));
        }
        return current.Change(kRealm, "third", "error", "active", "full", base::Clock::SystemNow());
      });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
  // The first attempt was based on revision 1 and lost to "second" at revision 2; the second
  // attempt read revision 2 and committed revision 3.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Look({"youngest"}), "3\n");
  alertchannel::Snapshot snapshot = Stored(kRealm);
  ASSERT_EQ(snapshot.incidents.size(), 3u);
  // The rival's incident survives, which shows that the retry started from a fresh read and not
  // from the first attempt's snapshot.
  EXPECT_EQ(snapshot.incidents[1].key, "second");
  EXPECT_EQ(snapshot.incidents[2].key, "third");
  EXPECT_EQ(snapshot.generation, 4);
}

TEST_F(PublisherTest, GivesUpAfterThreeFailedCommits) {
  const std::string tool = dir_ + "/svnmucc";
  std::ofstream(tool) << "#!/bin/sh\necho x >> " << dir_ << "/calls\necho 'E170000: refused' >&2\nexit 1\n";
  // The script must be executable to be run as a program.
  fs::permissions(tool, fs::perms::owner_all);
  publisher.SVNMucc = tool;
  base::Result<bool> got = Publish(kRealm, "k");
  ASSERT_FALSE(got);
  // The caller gets the tool's own error, not a separate message about running out of attempts.
  EXPECT_EQ(got.error().text(), "svnmucc: exit status 1: E170000: refused\n");
  std::ifstream calls(dir_ + "/calls");
  std::string all((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "x\nx\nx\n");
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

}  // namespace
}  // namespace torvex::serveralerts
