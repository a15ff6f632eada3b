/*
 * Runs Staging on real temporary directories: what a sweep takes and what it leaves, how it stops
 * on an ended context, and how one refused entry shows in the status that a Maintenance pass
 * writes.
 */
#include "public-shares/storage/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files_testing.hpp"
#include "public-shares/storage/maintenance.hpp"
#include "public-shares/storage/maintenance_status.hpp"
#include "public-shares/storage/temp_files.hpp"
#include "public-shares/storage/testing.hpp"

namespace torvex::publicshares::storage {
namespace {

namespace fs = std::filesystem;

// One sweep meets a held file, a released one, a leftover that this Staging did not create, and
// two names that do not fit the pattern. The leftover goes because in_use_ lives in memory only: a
// name this object has not recorded counts as unused.
TEST(StagingTest, SweepKeepsFilesInUseUntilReleased) {
  testing::TempRoot root;
  Staging staging;
  staging.Root = root.path();
  base::Result<StagedFile> kept = staging.Create();
  ASSERT_TRUE(kept) << kept.error().text();
  base::Result<StagedFile> done = staging.Create();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(TempName(kept->name, ".public-share-leaf-"));
  EXPECT_NE(kept->name, done->name);
  struct stat st {};
  ASSERT_EQ(::fstat(kept->file.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(base::WriteAll(done->file.get(), "1234").ok());
  done->release();
  done->release();  // only the first counts
  ASSERT_TRUE(base::testing::WriteText(root / ".public-share-leaf-5.tmp", "left by a crash"));
  ASSERT_TRUE(base::testing::WriteText(root / "other.tmp", "not ours"));
  ASSERT_TRUE(base::testing::WriteText(root / ".public-share-leaf-x.tmp", "not ours"));

  auto [first, err] = staging.Sweep(base::Background(), base::Time());
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(first.Active, 1);
  EXPECT_EQ(first.Files, 2);
  // 4 bytes of "1234" in the released file and 15 of "left by a crash".
  EXPECT_EQ(first.Bytes, 4 + 15);
  EXPECT_TRUE(fs::exists(root / kept->name));
  EXPECT_FALSE(fs::exists(root / done->name));
  EXPECT_TRUE(fs::exists(root / "other.tmp"));
  EXPECT_TRUE(fs::exists(root / ".public-share-leaf-x.tmp"));

  // The descriptor in `kept` is still open here; only the recorded name protects the file, so the
  // next sweep unlinks it.
  kept->release();
  auto [second, err2] = staging.Sweep(base::Background(), base::Time());
  ASSERT_TRUE(err2.ok()) << err2.text();
  EXPECT_EQ(second.Active, 0);
  EXPECT_EQ(second.Files, 1);
  EXPECT_FALSE(fs::exists(root / kept->name));
}

TEST(StagingTest, SweepStopsWhenTheContextHasEnded) {
  testing::TempRoot root;
  ASSERT_TRUE(base::testing::WriteText(root / ".public-share-leaf-1.tmp", ""));
  Staging staging;
  staging.Root = root.path();
  // The sweep looks at the context before each name, so one cancelled beforehand removes nothing:
  // the matching file stays and the cancellation is the error returned.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto [result, err] = staging.Sweep(ctx, base::Time());
  EXPECT_TRUE(err.is(base::ErrCanceled)) << err.text();
  EXPECT_EQ(result.Files, 0);
  EXPECT_TRUE(fs::exists(root / ".public-share-leaf-1.tmp"));
}

// A directory with a staging name fails the pass; the rest is still swept.
TEST(StagingTest, NonRegularStagingNameFailsThePass) {
  testing::TempRoot root;
  // The directory's name passes TempName, so the sweep hands it to RemoveRegular, which refuses it
  // for its type.
  ASSERT_EQ(::mkdir((root / ".public-share-leaf-77.tmp").c_str(), 0700), 0);
  ASSERT_TRUE(base::testing::WriteText(root / ".public-share-leaf-1.tmp", "ab"));
  ASSERT_TRUE(base::testing::WriteText(root / ".public-share-leaf-2.tmp", "cde"));
  Staging staging;
  staging.Root = root.path();
  Maintenance m;
  m.Root = root.path();
  m.Interval = std::chrono::seconds(5);
  m.Sweep = [&](const base::Context& ctx, base::Time now) { return staging.Sweep(ctx, now); };

  // The pass leaves its status file in the same root. That name lacks the staging prefix, so a
  // staging sweep passes over it.
  base::Error err = m.Pass(base::Background(), base::Time::FromUnix(1'800'000'000));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "refuse non-regular maintenance file \".public-share-leaf-77.tmp\"");
  EXPECT_FALSE(fs::exists(root / ".public-share-leaf-1.tmp"));
  EXPECT_FALSE(fs::exists(root / ".public-share-leaf-2.tmp"));
  EXPECT_TRUE(fs::is_directory(root / ".public-share-leaf-77.tmp"));

  // Turns the decoder's pair into a Result, so that a decoding failure ends the test before the
  // fields are read.
  base::Result<MaintenanceStatus> status = [&]() -> base::Result<MaintenanceStatus> {
    auto [s, e] = DecodeMaintenanceStatus(base::testing::ReadText(root / ".maintenance-status.json"));
    if (e) return base::Fail(e);
    return s;
  }();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, "failed");
  EXPECT_EQ(status->error, err.text());
  // A failed pass still records what it removed: 2 bytes of "ab" and 3 of "cde".
  EXPECT_EQ(status->Files, 2);
  EXPECT_EQ(status->Bytes, 5);
}

}  // namespace
}  // namespace torvex::publicshares::storage
