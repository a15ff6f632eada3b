/*
 * Runs the fence reader against real files in a temporary directory, one fresh root per test. A
 * test places a record through the helpers, or builds a broken layout by hand, then checks both
 * halves of what Held() returns. Most refusal cases start from an "open" record, so a held result
 * can only come from the defect under test and not from the stored state.
 */
#include "pkg/repoworker/archive_admission.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "pkg/repoworker/archive_admission_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ValidArchiveAdmission;
using testing::WriteArchiveAdmission;
using testing::WriteArchiveAdmissionText;

// Owns the temporary root for one test. fence() builds a new reader on each call, and dir() names
// the fence directory without creating it, so a test starts with no fence in place.
class ArchiveFenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("fence-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  ArchiveAdmissionFence fence() const { return ArchiveAdmissionFence{root_}; }
  std::string dir() const { return root_ + "/archive-admission"; }

  std::string root_;
};

TEST_F(ArchiveFenceTest, NoFenceDirectoryIsOpen) {
  auto [held, err] = fence().Held();
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(held);
}

TEST_F(ArchiveFenceTest, ValidRecords) {
  // The helpers return an error that tests true when set, so ASSERT_FALSE here demands that the
  // write succeeded.
  ASSERT_FALSE(WriteArchiveAdmission(root_, ValidArchiveAdmission("held")));
  auto [held, err] = fence().Held();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(held);
  base::Result<std::optional<ArchiveAdmissionBinding>> record = fence().read();
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->revision, 42);
  EXPECT_EQ((*record)->epoch, 7u);

  // Permissions are not looked at; an open fence lets writers pass.
  ASSERT_FALSE(WriteArchiveAdmission(root_, ValidArchiveAdmission("open"), 0644));
  // Assigns into the names bound above, so the flag and the error of the earlier call are both
  // replaced before they are checked again.
  std::tie(held, err) = fence().Held();
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(held);

  // The nil UUID is canonical text too.
  ArchiveAdmissionBinding nil = ValidArchiveAdmission("held");
  nil.repository_uuid = "00000000-0000-0000-0000-000000000000";
  ASSERT_FALSE(WriteArchiveAdmission(root_, nil));
  std::tie(held, err) = fence().Held();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(held);
}

TEST_F(ArchiveFenceTest, DirectoryWithoutRecordIsHeld) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  auto [held, err] = fence().Held();
  EXPECT_TRUE(held);
  // The cause must stay recognisable as "not exist": the missing state.json is reported as an
  // error, whereas a missing directory means no fence.
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
}

TEST_F(ArchiveFenceTest, SymbolicLinkedDirectoryIsRefused) {
  ASSERT_EQ(::mkdir((root_ + "/real").c_str(), 0700), 0);
  // The link text is relative to the directory that holds the link, so it resolves to root_/real.
  ASSERT_EQ(::symlink("real", dir().c_str()), 0);
  // "real/.." leads back to root_, and the write then goes through the link into real/state.json.
  // The record behind the link is therefore valid and open, which leaves the link itself as the
  // only ground for refusal.
  ASSERT_FALSE(WriteArchiveAdmission(root_ + "/real/..", ValidArchiveAdmission("open")));
  auto [held, err] = fence().Held();
  EXPECT_TRUE(held);
  EXPECT_EQ(err.text(), "archive admission must be a real directory");
}

TEST_F(ArchiveFenceTest, RelativeRootIsRefused) {
  for (const char* root : {"", "relative/root"}) {
    auto [held, err] = ArchiveAdmissionFence{root}.Held();
    EXPECT_TRUE(held);
    EXPECT_EQ(err.text(), "archive admission root must be absolute") << root;
  }
}

TEST_F(ArchiveFenceTest, UnsafeRecordFiles) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  const std::string state = dir() + "/state.json";
  // 5000 bytes exceed the limit of 4096, so the size test refuses the file before its blank
  // content reaches the decoder.
  ASSERT_FALSE(WriteArchiveAdmissionText(root_, std::string(5000, ' ')));
  auto [held, err] = fence().Held();
  EXPECT_TRUE(held);
  EXPECT_EQ(err.text(), "unsafe archive admission file");

  ASSERT_EQ(::unlink(state.c_str()), 0);
  ASSERT_FALSE(WriteArchiveAdmission(root_, ValidArchiveAdmission("open")));
  // The valid open record stays in the fence directory under another name and state.json becomes a
  // link to it. Following the link would report an open fence.
  ASSERT_EQ(::rename(state.c_str(), (dir() + "/target.json").c_str()), 0);
  ASSERT_EQ(::symlink("target.json", state.c_str()), 0);
  std::tie(held, err) = fence().Held();
  EXPECT_TRUE(held);
  EXPECT_EQ(err.text(), "unsafe archive admission file");

  ASSERT_EQ(::unlink(state.c_str()), 0);
  // A directory in place of the record exists and can be examined, but it is not a regular file.
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  std::tie(held, err) = fence().Held();
  EXPECT_TRUE(held);
  EXPECT_EQ(err.text(), "unsafe archive admission file");
}

TEST_F(ArchiveFenceTest, InvalidRecordsCountAsHeld) {
  struct Case {
    const char* name;
    std::function<void(ArchiveAdmissionBinding&)> change;
    const char* error;
  };
  // Each change breaks one member of an otherwise valid record, so the expected text shows which
  // group of checks caught it: state or identity.
  const Case cases[] = {
      {"state upper case", [](auto& b) { b.state = "HELD"; }, "invalid archive admission state"},
      {"epoch zero", [](auto& b) { b.epoch = 0; }, "invalid archive admission state"},
      {"negative revision", [](auto& b) { b.revision = -1; }, "invalid archive admission state"},
      {"zero time", [](auto& b) { b.changed_at = base::Time(); },
       "invalid archive admission state"},
      {"other schema", [](auto& b) { b.schema = "torvex.archive-admission/v2"; },
       "invalid archive admission state"},
      {"repo id upper case", [](auto& b) { b.repo_id = "6F1C7E2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"; },
       "invalid archive admission identity"},
      {"operation id with braces",
       [](auto& b) { b.operation_id = "{0b7e2d7c-51f3-4c1a-9a43-7d1f1e8c2b90}"; },
       "invalid archive admission identity"},
      {"repository uuid not a uuid", [](auto& b) { b.repository_uuid = "x"; },
       "invalid archive admission identity"},
  };
  for (const Case& c : cases) {
    ArchiveAdmissionBinding b = ValidArchiveAdmission("open");
    c.change(b);
    ASSERT_FALSE(WriteArchiveAdmission(root_, b));
    auto [held, err] = fence().Held();
    EXPECT_TRUE(held) << c.name;
    EXPECT_EQ(err.text(), c.error) << c.name;
  }
}

TEST_F(ArchiveFenceTest, TrailingDataAndUnknownMembers) {
  base::Result<std::string> text = base::json::EncodeIndented(ValidArchiveAdmission("open"));
  ASSERT_TRUE(text);

  // The tail is a complete second JSON value; the next case uses a stray letter. Both must give
  // the same error, while the single line feed of the stored form is accepted.
  ASSERT_FALSE(WriteArchiveAdmissionText(root_, *text + "\n{}\n"));
  auto [held, err] = fence().Held();
  EXPECT_TRUE(held);
  EXPECT_EQ(err.text(), "trailing archive admission data");

  ASSERT_FALSE(WriteArchiveAdmissionText(root_, *text + " x"));
  std::tie(held, err) = fence().Held();
  EXPECT_TRUE(held);
  EXPECT_EQ(err.text(), "trailing archive admission data");

  std::string extra = *text;
  // Position 1 is just behind the opening brace, so the extra member comes first and its trailing
  // comma keeps the JSON well formed.
  extra.insert(1, "\"operator\": \"me\",");
  ASSERT_FALSE(WriteArchiveAdmissionText(root_, extra));
  std::tie(held, err) = fence().Held();
  EXPECT_TRUE(held);
  EXPECT_NE(err.text().find("unknown field \"operator\""), std::string::npos) << err.text();

  // An empty file has no value to decode. Only the presence of an error is checked, not its
  // wording.
  ASSERT_FALSE(WriteArchiveAdmissionText(root_, ""));
  std::tie(held, err) = fence().Held();
  EXPECT_TRUE(held);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace torvex::repoworker
