/*
 * Checks the quarantine count against small directory trees written to a temporary root. Reserved
 * and Meta produce the record texts, Tree writes them to disk, and each test then opens the root
 * as a ConfinedDir and calls jobUsage or usage on it. The cases cover the figures for receiving
 * and finished uploads, the refusal of inconsistent records, links and directories, and the sum
 * over a whole root.
 */
#include "public-shares/intake/usage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.hpp"
#include "public-shares/intake/errors.hpp"

namespace torvex::publicshares::intake {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUpload = "0a000000-0000-4000-8000-000000000001";
constexpr const char* kUpload2 = "0b000000-0000-4000-8000-000000000002";
constexpr const char* kChannel = "0c000000-0000-4000-8000-000000000003";

// The channel can be replaced to make a reservation that is valid JSON but fails the UUID check.
std::string Reserved(std::int64_t bytes, const std::string& channel = kChannel) {
  return R"({"channel_id":")" + channel + R"(","bytes":)" + std::to_string(bytes) +
         R"(,"at":"2026-01-02T03:04:05Z"})";
}
// The size is what the record claims, independent of the payload written, so a case can make the
// two disagree. The extra "unknown" member means the ready cases also show that ParseRecord
// tolerates keys it does not know.
std::string Meta(const std::string& id, std::int64_t size, const std::string& state = "ready") {
  return R"({"schema":"torvex.upload-intake/v1","upload_id":")" + id + R"(","channel_id":")" +
         kChannel + R"(","size":)" + std::to_string(size) + R"(,"state":")" + state +
         R"(","unknown":1})";
}

// Each test gets its own root directory, removed again afterwards, so no tree carries over from
// one test to the next.
class IntakeUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("intake-usage-");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  void TearDown() override { fs::remove_all(root_); }
  void Tree(const std::string& id, const std::map<std::string, std::string>& files) {
    fs::create_directories(root_ + "/" + id);
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before any size is taken.
    for (const auto& [name, content] : files) std::ofstream(root_ + "/" + id + "/" + name) << content;
  }
  std::string root_;
};

TEST_F(IntakeUsageTest, JobUsageOfFixtureTrees) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> files;
    // A negative value cannot clash with a real result, because jobUsage succeeds only with a
    // positive number of bytes.
    std::int64_t want;  // -1: ErrBudgetState
  };
  const Case cases[] = {
      {"reservation", {{"RESERVED", Reserved(100)}, {".payload.tmp", "abc"}}, 100},
      {"bytes past the reservation", {{"RESERVED", Reserved(2)}, {".payload.tmp", "abcde"}}, 5},
      {"payload and temp added", {{"RESERVED", Reserved(1)}, {"payload", "ab"}, {".payload.tmp", "c"}}, 3},
      {"reservation of another form", {{"RESERVED", Reserved(100, "C")}}, -1},
      {"zero reservation", {{"RESERVED", Reserved(0)}}, -1},
      {"reservation without time", {{"RESERVED", R"({"channel_id":")" + std::string(kChannel) + R"(","bytes":5})"}}, -1},
      {"reservation not JSON", {{"RESERVED", "{"}}, -1},
      {"oversized reservation", {{"RESERVED", std::string(16385, ' ')}}, -1},
      {"ready", {{"meta.json", Meta(kUpload, 3)}, {"payload", "abc"}}, 3},
      {"size differs", {{"meta.json", Meta(kUpload, 4)}, {"payload", "abc"}}, -1},
      {"foreign id", {{"meta.json", Meta(kUpload2, 3)}, {"payload", "abc"}}, -1},
      {"not ready", {{"meta.json", Meta(kUpload, 3, "done")}, {"payload", "abc"}}, -1},
      {"neither record", {{"payload", "abc"}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Tree only adds or overwrites files, so without this a RESERVED from an earlier case would
    // take precedence over the meta.json of a later one.
    fs::remove_all(root_ + "/" + kUpload);
    Tree(kUpload, c.files);
    base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(root_);
    ASSERT_TRUE(root);
    base::Result<JobUsage> got = jobUsage(*root, kUpload);
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrBudgetState)) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Bytes, c.want);
      EXPECT_EQ(got->ChannelID, kChannel);
    }
  }
}

TEST_F(IntakeUsageTest, LinksAndDirectoriesAreRefused) {
  // The link target holds a valid reservation, so following the RESERVED link would yield 5 bytes;
  // the refusal must come from the link. This extra file in the root does not disturb jobUsage,
  // which looks only below the upload directory.
  std::ofstream(root_ + "/outside") << Reserved(5);
  for (const char* name : {"RESERVED", "payload"}) {
    SCOPED_TRACE(name);
    fs::remove_all(root_ + "/" + kUpload);
    Tree(kUpload, {{"meta.json", Meta(kUpload, 3)}});
    fs::create_symlink(root_ + "/outside", root_ + "/" + kUpload + "/" + name);
    base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(root_);
    ASSERT_TRUE(root);
    base::Result<JobUsage> got = jobUsage(*root, kUpload);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrBudgetState)) << got.error().text();
  }
  fs::remove_all(root_ + "/" + kUpload);
  // The reservation is valid here, which leaves the directory in place of the temp file as the
  // only reason to fail.
  Tree(kUpload, {{"RESERVED", Reserved(5)}});
  fs::create_directories(root_ + "/" + kUpload + "/.payload.tmp");
  base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(root_);
  ASSERT_TRUE(root);
  base::Result<JobUsage> got = jobUsage(*root, kUpload);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrBudgetState));
}

TEST_F(IntakeUsageTest, UsageOfTheRoot) {
  // This upload belongs to another channel: its 100 bytes enter the total with the 3 of the
  // finished one, giving 103, but it is not counted among the uploads of kChannel.
  Tree(kUpload, {{"RESERVED", Reserved(100, "0d000000-0000-4000-8000-000000000004")}});
  Tree(kUpload2, {{"meta.json", Meta(kUpload2, 3)}, {"payload", "abc"}});
  for (const char* name : {".intake-budget.lock", ".capacity-receivers.lock",
                           ".intake-budget.lock.exclusive", ".capacity-receivers.lock.exclusive"}) {
    std::ofstream(root_ + "/" + name) << "";
  }
  base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(root_);
  ASSERT_TRUE(root);
  base::Result<Usage> used = usage(*root, kChannel);
  ASSERT_TRUE(used) << used.error().text();
  EXPECT_EQ(used->ChannelUploads, 1);
  EXPECT_EQ(used->TotalBytes, 103);
  used = usage(*root, "0e000000-0000-4000-8000-000000000005");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->ChannelUploads, 0);

  // Both strays are created as directories, so the name alone decides. The second has the shape of
  // a UUID but uses upper-case digits, which is not the canonical form.
  for (const std::string stray : {"readme.txt", "0A000000-0000-4000-8000-00000000000F"}) {
    SCOPED_TRACE(stray);
    fs::create_directories(root_ + "/" + stray);
    base::Result<Usage> bad = usage(*root, kChannel);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ErrBudgetState));
    fs::remove_all(root_ + "/" + stray);
  }
}

}  // namespace
}  // namespace torvex::publicshares::intake
