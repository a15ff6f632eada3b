/*
 * Exercises the capacity check and the directory preparation against a real temporary directory,
 * with a faked capacity probe and a faked name lookup. The fixture describes one migration with
 * two directories under a common root, and each test sets the free space before calling the
 * runner. Owners are really applied and read back, so the tests need the right to change file
 * ownership. Both the returned errors and what is left on disk are checked.
 */
#include "internal/serverinstall/updater/storage_capacity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/files.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// Names resolved from a table ("wheel" can be taken away); the file
// system's own ids read and applied.
class TableOwnership : public platform::OwnershipManager {
 public:
  bool wheel = true;
  base::Error Apply(const std::string& path, const platform::Ownership& o) const override {
    return host_.Apply(path, o);
  }
  // The group is tested first, so with wheel switched off even root can't be resolved. Every owner
  // other than root gets the same made-up id, 41234.
  base::Result<platform::Ownership> Resolve(const std::string& owner,
                                            const std::string& group) const override {
    if (group != "wheel" || !wheel) return base::Fail(base::Errorf("lookup group \"{}\": unknown", group));
    if (owner == "root") return platform::Ownership{0, 0};
    return platform::Ownership{41234, 0};
  }
  base::Result<platform::Ownership> Stat(const std::string& path) const override {
    return host_.Stat(path);
  }

 private:
  platform::SystemOwnership host_;
};

// The probe is a global that Free replaces, hence the restore in TearDown; otherwise later tests
// in the same process would see the fake figures.
class StorageCapacityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("storage-capacity-test-");
    ASSERT_TRUE(dir);
    // Preparation resolves the parent with realpath, so the fixture works with a path free of
    // links from the start.
    dir_ = std::filesystem::canonical(*dir).string();
    ::chmod(dir_.c_str(), 0755);
    runner_ = NewRunner(config_, nullptr, nullptr, out_, in_);
    runner_.Ownership = owners_;
    // The two directories need 100 and 50 bytes, 150 together, and share the root dl, which isn't
    // created here.
    migration_.Directories = {{dir_ + "/dl", dir_ + "/dl/authority", "_torvex-state", 100},
                              {dir_ + "/dl", dir_ + "/dl/cache", "_torvex-links", 50}};
  }
  void TearDown() override {
    storageCapacityProbe = publicshares::storage::probeCapacity;
    std::filesystem::remove_all(dir_);
  }
  // The same device name is reported for every path, which makes both directories count against
  // one volume.
  void Free(std::int64_t bytes) {
    storageCapacityProbe = [bytes](const std::string&) {
      return base::Result<publicshares::storage::CapacityObservation>({"dev:7", bytes});
    };
  }

  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  std::shared_ptr<TableOwnership> owners_ = std::make_shared<TableOwnership>();
  std::string dir_;
  std::ostringstream out_;
  std::istringstream in_;
  Runner runner_;
  ConfigMigration migration_;
};

// The limit is need plus reserve: 150 + 16777216 = 16777366 bytes free is just enough, and one
// byte less is refused.
TEST_F(StorageCapacityTest, OneLinePerFileSystemAndTheReserveEdge) {
  const std::int64_t reserve = 16 * 1024 * 1024;
  Free(150 + reserve);
  ASSERT_FALSE(runner_.checkStorageCapacity({migration_}));
  EXPECT_EQ(out_.str(), "STORAGE filesystem=dev:7 paths=" + dir_ + "/dl/authority," + dir_ +
                            "/dl/cache available_bytes=" + std::to_string(150 + reserve) +
                            " required_bytes=150 reserve_bytes=16777216\n");
  Free(149 + reserve);
  base::Error err = runner_.checkStorageCapacity({migration_});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(publicshares::storage::ErrUnavailable));
  // rfind with start position 0 can match only at the beginning, so this tests the prefix and
  // leaves the wording of the wrapped cause open.
  EXPECT_EQ(err.text().rfind("select a larger install.public_downloads_dir for " + dir_ +
                                 "/dl/authority," + dir_ + "/dl/cache: ",
                             0),
            0u)
      << err.text();
  // The buffer is emptied first, so that the silence of a migration without directories can be
  // seen.
  out_.str("");
  EXPECT_FALSE(runner_.checkStorageCapacity({ConfigMigration{}}));
  EXPECT_EQ(out_.str(), "");
}

// One GiB is far above the 150 bytes and the reserve, so only the directory handling is under
// test. The second call covers the EEXIST path, where matching directories are accepted as they
// are.
TEST_F(StorageCapacityTest, PreparesDirectoriesWithOwners) {
  Free(1 << 30);
  ASSERT_FALSE(runner_.prepareStorageDirectories({migration_}));
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/dl/authority").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 41234u);
  ASSERT_EQ(::lstat((dir_ + "/dl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  // Again: everything is already right.
  EXPECT_FALSE(runner_.prepareStorageDirectories({migration_}));
}

// Each case spoils one thing in an otherwise good setup and expects the exact message. Space is
// plentiful, so no refusal comes from the capacity check.
TEST_F(StorageCapacityTest, Refusals) {
  Free(1 << 30);
  struct Case {
    std::string name;
    // Brings about the fault, after the common state has been restored.
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"parent owned by nobody", [&] { ::chown(dir_.c_str(), 65534, 0); },
       "public downloads parent must be root-owned and not group/other writable"},
      {"parent 0775", [&] { ::chmod(dir_.c_str(), 0775); },
       "public downloads parent must be root-owned and not group/other writable"},
      {"existing 0750",
       [&] {
         ::mkdir((dir_ + "/dl").c_str(), 0755);
         ::mkdir((dir_ + "/dl/authority").c_str(), 0750);
         ::chown((dir_ + "/dl/authority").c_str(), 41234, 0);
       },
       "public download directory " + dir_ +
           "/dl/authority requires owner=_torvex-state group=wheel mode=0700; refusing to change "
           "existing metadata"},
      {"no wheel", [&] { owners_->wheel = false; }, "lookup group \"wheel\": unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left directories, a foreign owner, a wider mode or a missing group
    // behind; all four are reset so the cases don't depend on their order.
    std::filesystem::remove_all(dir_ + "/dl");
    ::chown(dir_.c_str(), 0, 0);
    ::chmod(dir_.c_str(), 0755);
    owners_->wheel = true;
    c.make();
    ::umask(022);
    // The umask is fixed at 022 just before, under which the modes 0755 and 0700 come out of mkdir
    // unchanged.
    base::Error err = runner_.prepareStorageDirectories({migration_});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    // The other cases already fail while the parent is checked, before any mkdir. Here the parent
    // and dl are fine and the fault lies in the child, so dl exists and the child must still have
    // its 0750.
    if (c.name != "existing 0750") {
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/dl")) << "refused before anything is made";
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ + "/dl/authority").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "existing metadata is not changed";
  }
}

}  // namespace
}  // namespace torvex::serverinstall::updater
