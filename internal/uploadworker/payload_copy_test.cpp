#include "internal/uploadworker/payload_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/hash.hpp"
#include "internal/uploadworker/errors.hpp"

namespace torvex::uploadworker {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUpload = "0f0f0f0f-0000-4000-8000-000000000001";

class PayloadCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("payload-copy-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    work_ = reapWorkRoot(dir_ + "/trash/");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A source file holding `bytes`, open read-only.
  base::Fd Source(const std::string& bytes) {
    std::ofstream(dir_ + "/source", std::ios::binary) << bytes;
    base::Result<base::Fd> fd = base::OpenFile(dir_ + "/source", O_RDONLY);
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : base::Fd();
  }
  static publicshares::intake::Record Record(const std::string& bytes) {
    publicshares::intake::Record r;
    r.UploadID = kUpload;
    r.Size = static_cast<std::int64_t>(bytes.size());
    r.SHA256 = base::Sha256Hex(bytes);
    return r;
  }
  base::Result<PayloadCopy> Take(const std::string& bytes, const publicshares::intake::Record& r) {
    base::Result<base::Fd> work = openReapWorkRoot(work_);
    EXPECT_TRUE(work) << work.error().text();
    if (!work) return base::Fail(work.error());
    base::Fd source = Source(bytes);
    return PayloadCopy::Take(*std::move(work), source.get(), r);
  }
  std::string dir_, work_;
};

TEST_F(PayloadCopyTest, TheCopyIsPrivateAndGoesWithItsOwner) {
  EXPECT_EQ(work_, dir_ + "/upload-reap");
  const std::string bytes = "uploaded bytes";
  fs::create_directories(work_);
  ::chmod(work_.c_str(), 0770);
  // A copy a killed pass left under the same claim is replaced.
  std::ofstream(work_ + "/" + kUpload) << "left over";
  {
    base::Result<PayloadCopy> copy = Take(bytes, Record(bytes));
    ASSERT_TRUE(copy) << copy.error().text();
    struct stat work {}, file {};
    ASSERT_EQ(::stat(work_.c_str(), &work), 0);
    EXPECT_EQ(work.st_mode & 07777, 0700u);
    ASSERT_EQ(::fstat(copy->fd(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(::fcntl(copy->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    char got[64] = {};
    EXPECT_EQ(::pread(copy->fd(), got, sizeof got, 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(std::string(got), bytes);
    // The source changing afterwards changes nothing in the copy.
    std::ofstream(dir_ + "/source", std::ios::binary) << "UPLOADED BYTES";
    EXPECT_EQ(::pread(copy->fd(), got, sizeof got, 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(std::string(got), bytes);
  }
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(PayloadCopyTest, BytesOtherThanTheRecordsLeaveNothing) {
  const struct {
    std::string name, bytes;
  } cases[] = {
      {"longer", "uploaded bytes and more"},
      {"shorter", "uploaded"},
      {"same size, other bytes", "UPLOADED BYTES"},
  };
  for (const auto& c : cases) {
    base::Result<PayloadCopy> copy = Take(c.bytes, Record("uploaded bytes"));
    ASSERT_FALSE(copy) << c.name;
    EXPECT_TRUE(copy.error().is(errDigestMismatch)) << c.name << ": " << copy.error().text();
    EXPECT_TRUE(fs::is_empty(work_)) << c.name;
  }
}

TEST_F(PayloadCopyTest, MovedIntoPlaceItIsNoLongerRemoved) {
  const std::string bytes = "rejected bytes";
  fs::create_directories(dir_ + "/trash/entry");
  base::Result<base::Fd> entry = base::OpenFile(dir_ + "/trash/entry", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(entry);
  {
    base::Result<PayloadCopy> copy = Take(bytes, Record(bytes));
    ASSERT_TRUE(copy) << copy.error().text();
    base::Result<bool> moved = copy->MoveInto(entry->get(), "payload");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_TRUE(*moved);
  }
  std::ifstream in(dir_ + "/trash/entry/payload", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), bytes);
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(PayloadCopyTest, AWorkDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  fs::create_directories(work_);
  ASSERT_EQ(::chown(work_.c_str(), 65534, 65534), 0);
  base::Result<base::Fd> work = openReapWorkRoot(work_);
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().text(), work_ + ": upload work directory belongs to another user");
  // Nor is a link put in its place followed.
  fs::remove(work_);
  fs::create_directories(dir_ + "/elsewhere");
  fs::create_directory_symlink(dir_ + "/elsewhere", work_);
  EXPECT_FALSE(openReapWorkRoot(work_));
}

}  // namespace
}  // namespace torvex::uploadworker
