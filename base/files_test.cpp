/*
 * Exercises the descriptor, read, write and directory helpers against real files, pipes and /proc.
 * Tests that need files use a fixture that makes a fresh temporary directory for each test and
 * removes it afterwards; its write() helper creates files with an exact mode. The record-read
 * tests cover acceptance at the exact limit, a table of refusals with their full messages, and a
 * file whose reported size is wrong.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

namespace torvex::base {
namespace {

// Gives each test its own directory, so fixed names such as "big" or "shared" cannot clash between
// tests.
class FilesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> d = MakeTempDir("files-test-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, std::string_view bytes, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    Result<Fd> f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this function
    // returns a string.
    EXPECT_TRUE(f.has_value());
    EXPECT_TRUE(WriteAll(f->get(), bytes).ok());
    // The umask can clear bits of the mode given to open, and an existing file keeps its old mode.
    // With a umask of 022, asking for 0602 would give 0600, so the mode is set again here.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string dir_;
};

TEST(Fd, OwnsAndHandsOver) {
  Result<Fd> f = OpenFile("/dev/null", O_RDONLY);
  ASSERT_TRUE(f.has_value());
  // Only O_RDONLY was passed, so the flag must come from OpenFile.
  EXPECT_EQ(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  Fd moved = std::move(*f);
  EXPECT_FALSE(f->valid());
  // The number is kept aside because get() returns -1 after the close, and the fcntl below needs
  // it to show that the descriptor is really gone.
  int raw = moved.get();
  EXPECT_TRUE(moved.close().ok());
  EXPECT_FALSE(moved.valid());
  EXPECT_TRUE(moved.close().ok());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

  Fd kept = std::move(*OpenFile("/dev/null", O_RDONLY));
  int released = kept.release();
  EXPECT_FALSE(kept.valid());
  // After release() the descriptor is still open and belongs to the test, which closes it by hand.
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);

  Result<Fd> missing = OpenFile("/no/such/file", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open /no/such/file: No such file or directory");
  EXPECT_TRUE(missing.error().is(ErrNotExist));
}

TEST(Files, WriteAllAndReadAllThroughPipe) {
  Result<Pipe> p = MakePipe();
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(WriteAll(p->write.get(), "0123456789").ok());
  // Closing the write end is what gives the later reads an end of file; without it, the read with
  // limit 100 would wait for more data forever.
  ASSERT_TRUE(p->write.close().ok());
  // The limit of 4 must leave the other six bytes in the pipe for the next call.
  EXPECT_EQ(*ReadAll(p->read.get(), 4), "0123");
  EXPECT_EQ(*ReadAll(p->read.get(), 100), "456789");
  EXPECT_EQ(*ReadAll(p->read.get(), 100), "");
}

// Reads span several 64 KiB chunks and stop exactly at the limit, inside a
// chunk or at its edge.
TEST_F(FilesDir, ReadAllAcrossChunksStopsAtTheLimit) {
  // The size is 196625 bytes: three full chunks and 17 more. The pattern repeats every 23 bytes,
  // which does not divide 65536, so a lost or repeated chunk shows up as a mismatch.
  std::string bytes(3 * 64 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  const std::string path = write("big", bytes);
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{64 * 1024},
                            std::size_t{64 * 1024 + 1}, std::size_t{100'000}, bytes.size(),
                            bytes.size() + 1, std::numeric_limits<std::size_t>::max()}) {
    Result<Fd> f = OpenFile(path, O_RDONLY);
    ASSERT_TRUE(f.has_value());
    Result<std::string> got = ReadAll(f->get(), limit);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // substr stops at the end of the string, so limits beyond the file size expect the whole
    // content.
    EXPECT_EQ(*got, bytes.substr(0, limit)) << limit;
  }
}

TEST_F(FilesDir, RecordReadAcceptsPrivateFileUpToTheLimit) {
  std::string path = write("rec.json", "{\"a\":1}");
  // The text is exactly 7 bytes long, so this also checks that a file of just the permitted size
  // is accepted.
  Result<std::string> got = ReadRecordFile(path, 7);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "{\"a\":1}");
  // With a limit of 0 the reader still asks for one byte, meets the end of the file and returns an
  // empty string.
  EXPECT_EQ(*ReadRecordFile(write("empty", ""), 0), "");
  // Group read allowed by the caller.
  RecordReadOptions shared{.allowed_group_other_bits = 040};
  EXPECT_EQ(*ReadRecordFile(write("shared", "x", 0640), 1, shared), "x");
}

TEST_F(FilesDir, RecordReadRefusals) {
  // The link's target is itself a private regular file, so the refusal can only be due to the
  // link.
  std::string target = write("target", "data");
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = dir_ + "/fifo";
  // No process has this FIFO open for writing; the lstat check must refuse it before any open is
  // tried.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::string big = write("big", "12345");
  std::string shared = write("shared", "x", 0640);
  std::string other_write = write("ow", "x", 0602);

  // The 0602 case allows 055, which covers read and execute for group and others but not write, so
  // bit 002 remains and the file is refused.
  struct Case {
    std::string path;
    std::size_t limit;
    RecordReadOptions options;
    const Error* sentinel;
    std::string text;
  } cases[] = {
      {link, 100, {}, &ErrRecordNotRegular, link + ": not a regular file"},
      {fifo, 100, {}, &ErrRecordNotRegular, fifo + ": not a regular file"},
      {sub, 100, {}, &ErrRecordNotRegular, sub + ": not a regular file"},
      {big, 4, {}, &ErrRecordTooLarge, big + ": is larger than 4 bytes"},
      {shared, 100, {}, &ErrRecordNotPrivate, shared + ": has mode 0640"},
      {other_write,
       100,
       {.allowed_group_other_bits = 055},
       &ErrRecordNotPrivate,
       other_write + ": has mode 0602"},
      {dir_ + "/missing",
       100,
       {},
       &ErrNotExist,
       "lstat " + dir_ + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ReadRecordFile(c.path, c.limit, c.options);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_TRUE(got.error().is(*c.sentinel)) << got.error().text();
    EXPECT_EQ(got.error().text(), c.text);
  }
  // The file refused at limit 4 passes at 5, its exact size.
  EXPECT_EQ(*ReadRecordFile(big, 5), "12345");
}

// All permission bits are allowed so that the mode check cannot be what refuses the file. The
// reported size of 0 passes the first size check, then ReadAll is given a limit of 17 and
// returning 17 bytes proves the file is over 16.
TEST(Files, RecordReadStopsAtTheLimitWhenTheSizeLies) {
  // Reports size 0 but yields far more: the read itself must enforce the limit.
  Result<std::string> got =
      ReadRecordFile("/proc/self/status", 16, {.allowed_group_other_bits = 077});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrRecordTooLarge)) << got.error().text();
}

TEST_F(FilesDir, FsyncDir) {
  EXPECT_TRUE(FsyncDir(dir_).ok());
  Error err = FsyncDir(dir_ + "/missing");
  EXPECT_TRUE(err.is(ErrNotExist));
  // A regular file is refused by O_DIRECTORY at the open, before any fsync.
  EXPECT_FALSE(FsyncDir(write("file", "x")).ok());
}

TEST_F(FilesDir, MakeTempDirIsPrivateAndUnique) {
  Result<std::string> a = MakeTempDir("x-", dir_);
  Result<std::string> b = MakeTempDir("x-", dir_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a->rfind(dir_ + "/x-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FilesDir, ReadDirListsSortedEntriesAndKnowsDirectories) {
  // Created in reverse order, so that the expected order shows the sorting.
  write("b.json", "{}");
  write("a.json", "{}");
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  // The target is relative to the link's own directory, so the link does lead to a directory, and
  // is_dir must still be false for it.
  ASSERT_EQ(::symlink("sub", (dir_ + "/link").c_str()), 0);
  Result<std::vector<DirEntry>> entries = ReadDir(dir_);
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  std::vector<std::pair<std::string, bool>> got;
  for (const DirEntry& e : *entries) got.emplace_back(e.name, e.is_dir);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"a.json", false}, {"b.json", false}, {"link", false}, {"sub", true}}));
  // A link to a directory is not followed as the listed directory itself.
  EXPECT_FALSE(ReadDir(dir_ + "/link").has_value());
  EXPECT_TRUE(ReadDir(dir_ + "/missing").error().is(ErrNotExist));
}

}  // namespace
}  // namespace torvex::base
