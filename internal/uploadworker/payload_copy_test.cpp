/*
 * Runs the work directory and the private copy against real files in a temporary directory; only
 * the answer about free space is faked. The fixture writes a source file, builds a record that may
 * or may not describe it, and passes both through openReapWorkRoot and PayloadCopy::Take. The fake
 * capacity checker is called between the comparison of sizes and the copy, so its hook can change
 * the source in that gap. The tests look at the error and at what is left in the work directory,
 * since a refused or dropped copy must leave nothing there.
 */
#include "internal/uploadworker/payload_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include "base/hash.hpp"
#include "internal/uploadworker/errors.hpp"

namespace torvex::uploadworker {
namespace {

namespace fs = std::filesystem;

// Also the file name of the copy in the work directory, which lets a test plant a leftover under
// it.
constexpr const char* kUpload = "0f0f0f0f-0000-4000-8000-000000000001";

// A file system of `available` bytes under the real rule; `measured` runs
// at the check, between the size test and the copy.
class FakeCapacity final : public repoworker::CapacityChecker {
 public:
  // At the maximum, space refuses nothing unless a test lowers it.
  std::int64_t available = std::numeric_limits<std::int64_t>::max();
  // When set, it is returned in place of a measurement, after the call was noted in `asked` and
  // the hook has run.
  base::Error failure;
  std::function<void()> measured;
  // Mutable because Check is const; an empty list proves that a refusal came before the space
  // check.
  mutable std::vector<std::int64_t> asked;
  base::Result<repoworker::SpaceCheck> Check(const base::Context&,
                                             std::int64_t content_bytes) const override {
    asked.push_back(content_bytes);
    if (measured) measured();
    if (failure) return base::Fail(failure);
    // The needed amount comes from the same RequiredBytes the expectations use, so the fake
    // decides only how much is free.
    return repoworker::SpaceCheck{available, repoworker::RequiredBytes(content_bytes)};
  }
};

class PayloadCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("payload-copy-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The slash at the end must not count as a path component: <dir>/trash/ has to give
    // <dir>/upload-reap. The directory itself is not made here, which leaves that to
    // openReapWorkRoot.
    work_ = reapWorkRoot(dir_ + "/trash/");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A source file holding `bytes`, open read-only.
  base::Fd Source(const std::string& bytes) {
    // The stream is a temporary, flushed and closed at the end of this statement, so the open
    // below sees the whole content.
    std::ofstream(dir_ + "/source", std::ios::binary) << bytes;
    base::Result<base::Fd> fd = base::OpenFile(dir_ + "/source", O_RDONLY);
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : base::Fd();
  }
  // Size and digest come from the bytes given here, not from the source file; a test makes a
  // mismatch by passing different bytes to the two.
  static publicshares::intake::Record Record(const std::string& bytes) {
    publicshares::intake::Record r;
    r.UploadID = kUpload;
    r.Size = static_cast<std::int64_t>(bytes.size());
    r.SHA256 = base::Sha256Hex(bytes);
    return r;
  }
  base::Result<PayloadCopy> Take(const std::string& bytes, const publicshares::intake::Record& r) {
    return TakeFrom(Source(bytes), r);
  }
  // Takes the source by value, so its descriptor is closed on return and a copy that still reads
  // well cannot depend on it.
  base::Result<PayloadCopy> TakeFrom(base::Fd source, const publicshares::intake::Record& r) {
    base::Result<base::Fd> work = openReapWorkRoot(work_);
    // ASSERT macros need a void function, so the failure is noted here and returned by hand.
    EXPECT_TRUE(work) << work.error().text();
    if (!work) return base::Fail(work.error());
    return PayloadCopy::Take(base::Background(), *std::move(work), source.get(), r, capacity_);
  }
  std::string dir_, work_;
  FakeCapacity capacity_;
};

TEST_F(PayloadCopyTest, TheCopyIsPrivateAndGoesWithItsOwner) {
  EXPECT_EQ(work_, dir_ + "/upload-reap");
  const std::string bytes = "uploaded bytes";
  // Made beforehand and opened to the group with chmod, which the umask does not affect, so that
  // the 0700 seen later must come from openReapWorkRoot.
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
    // The copy had to be written, yet the descriptor handed out must not allow writing.
    EXPECT_EQ(::fcntl(copy->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    char got[64] = {};
    // pread at offset 0 does not depend on where the copy left the file position.
    EXPECT_EQ(::pread(copy->fd(), got, sizeof got, 0), static_cast<ssize_t>(bytes.size()));
    // The 14 bytes leave the rest of the zeroed buffer as a terminator.
    EXPECT_EQ(std::string(got), bytes);
    // The source changing afterwards changes nothing in the copy.
    std::ofstream(dir_ + "/source", std::ios::binary) << "UPLOADED BYTES";
    // The new source text has the same 14 bytes of length, so only the content could give away a
    // shared file.
    EXPECT_EQ(::pread(copy->fd(), got, sizeof got, 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(std::string(got), bytes);
  }
  // The copy went out of scope with the block above, and its destructor removed the file.
  EXPECT_TRUE(fs::is_empty(work_));
}

// The record describes 14 bytes. Sources of 23 and 8 bytes fail on size; the third has the right
// size, so only its SHA-256 can refuse it.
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

TEST_F(PayloadCopyTest, AClaimedSizeIsCheckedBeforeAnythingIsWritten) {
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::string name;
    // `claimed` goes into the record, `apparent` is the length the source is given, and
    // `available` is what the fake reports as free.
    std::int64_t claimed, apparent, available;
    std::string error;  // empty: errDigestMismatch; "*": errWorkSpace
    // Whether the space check is expected to be reached: only when the claim is not negative and
    // equals the source's length.
    bool measured;
  } cases[] = {
      {"negative", -1, 8, kMax, std::string("upload ") + kUpload + ": recorded size -1 is negative",
       false},
      {"empty over a small file", 0, 8, kMax, "", false},
      {"largest size over a small file", kMax, 8, kMax, "", false},
      {"a tebibyte over a small sparse file", kTiB, 1 << 20, kMax, "", false},
      {"a sparse tebibyte without room for it", kTiB, kTiB, repoworker::RequiredBytes(kTiB) - 1,
       "*", true},
      {"a small file with less than the margin", 8, 8, repoworker::kMinimumRequiredBytes + 15, "*",
       true},
  };
  fs::create_directories(work_);
  // Should a check pass that must not, the copy still reads a few bytes, not
  // a tebibyte.
  capacity_.measured = [&] { ::truncate((dir_ + "/source").c_str(), 8); };
  for (const auto& c : cases) {
    capacity_.asked.clear();
    capacity_.available = c.available;
    base::Fd source = Source("");
    // Done after the open, on the same file, so the open descriptor sees the new length; growing
    // it this way makes a sparse file, which needs no tebibyte of disk.
    ASSERT_EQ(::truncate((dir_ + "/source").c_str(), c.apparent), 0) << c.name;
    publicshares::intake::Record r = Record("");
    r.Size = c.claimed;
    // A file created and removed again would leave the directory empty but move its modification
    // time, so the time is compared too.
    struct stat before {};
    ASSERT_EQ(::stat(work_.c_str(), &before), 0);
    base::Result<PayloadCopy> copy = TakeFrom(std::move(source), r);
    ASSERT_FALSE(copy) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(copy.error(), errDigestMismatch) << c.name << ": " << copy.error().text();
    } else if (c.error == "*") {
      EXPECT_TRUE(copy.error().is(errWorkSpace)) << c.name << ": " << copy.error().text();
      EXPECT_EQ(copy.error().text(),
                fmt::format("{}: {} bytes free, a copy of {} bytes needs {}", errWorkSpace.text(),
                            c.available, c.claimed, repoworker::RequiredBytes(c.claimed)));
    } else {
      EXPECT_EQ(copy.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(capacity_.asked, c.measured ? std::vector<std::int64_t>{c.claimed}
                                          : std::vector<std::int64_t>{})
        << c.name;
    // Not even an empty copy was made: the directory never changed.
    struct stat after {};
    ASSERT_EQ(::stat(work_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.name;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
    EXPECT_TRUE(fs::is_empty(work_)) << c.name;
  }
  // Exactly the space required is enough.
  const std::string bytes = "uploaded bytes";
  // The hook would cut the 14 byte source to 8 and spoil a copy that must succeed.
  capacity_.measured = nullptr;
  // The other side of the limit from the tebibyte case above, which has one byte too few and is
  // refused.
  capacity_.available = repoworker::RequiredBytes(static_cast<std::int64_t>(bytes.size()));
  EXPECT_TRUE(Take(bytes, Record(bytes)));
  // The checker's own failure is the copy's.
  capacity_.failure = base::Error::New("statfs: no such file system");
  base::Result<PayloadCopy> copy = Take(bytes, Record(bytes));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), capacity_.failure);
  EXPECT_TRUE(fs::is_empty(work_));
}

// The source has its recorded 14 bytes when sizes are compared and gains 1 MiB before the copy.
// Reading stops after 15 bytes, and 15 is not 14.
TEST_F(PayloadCopyTest, APayloadThatGrowsWhileItIsCopiedIsRefused) {
  const std::string bytes = "uploaded bytes";
  capacity_.measured = [&] {
    std::ofstream(dir_ + "/source", std::ios::binary | std::ios::app) << std::string(1 << 20, 'x');
  };
  base::Result<PayloadCopy> copy = Take(bytes, Record(bytes));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), errDigestMismatch) << copy.error().text();
  // Proves the first size test had passed, so the refusal came from the copy itself.
  EXPECT_EQ(capacity_.asked, std::vector<std::int64_t>{static_cast<std::int64_t>(bytes.size())});
  EXPECT_TRUE(fs::is_empty(work_));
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
    // True because both directories lie in the same temporary tree, where a rename works.
    EXPECT_TRUE(*moved);
  }
  // Read after the block, so the destructor has run and must have spared the moved file.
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
  // The link leads to a directory this user owns, so ownership cannot be the reason for the
  // refusal.
  EXPECT_FALSE(openReapWorkRoot(work_));
}

}  // namespace
}  // namespace torvex::uploadworker
