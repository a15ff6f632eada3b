/*
 * Exercises name matching, removal and creation one by one, without a Staging around them. The
 * files are real, while the random source is scripted where a collision or a failure has to happen
 * on demand.
 */
#include "public-shares/storage/temp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/files_testing.hpp"
#include "public-shares/storage/testing.hpp"

namespace torvex::publicshares::storage {
namespace {

// The longest accepted number is 2^64 - 1, the highest CreateTemp can draw. Digits of other
// scripts fail because each byte is compared with '0' to '9'. The bare prefix and the empty name
// already fail on length.
TEST(TempNameTest, DigitsBetweenPrefixAndSuffix) {
  const std::string p = ".public-share-leaf-";
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {p + "123.tmp", true},
      {p + "0.tmp", true},
      {p + "18446744073709551615.tmp", true},
      {p + ".tmp", false},
      {p + "12a3.tmp", false},
      {p + "123.tmp.x", false},
      {p + "123.tmpx", false},
      {p + "\xd9\xa1\xd9\xa2.tmp", false},  // Arabic-Indic digits
      {p + "\xef\xbc\x91.tmp", false},      // fullwidth 1
      {p + "-1.tmp", false},
      {p + " 1.tmp", false},
      {".otp-123.tmp", false},
      {p, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TempName(c.name, p), c.want);
  }
}

TEST(RemoveRegularTest, RemovesOnlyRegularFiles) {
  testing::TempRoot root;
  ASSERT_TRUE(base::testing::WriteText(root / "file", "12345"));
  ASSERT_EQ(::mkdir((root / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root / "file").c_str(), (root / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(root.path());
  ASSERT_TRUE(dir);

  base::Result<SweepResult> missing = RemoveRegular(*dir, "missing");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->Files, 0);

  base::Result<SweepResult> file = RemoveRegular(*dir, "file");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->Files, 1);
  EXPECT_EQ(file->Bytes, 5);
  EXPECT_EQ(file->Entries, 0);
  EXPECT_EQ(file->Active, 0);
  EXPECT_FALSE(std::filesystem::exists(root / "file"));

  // The link's target was removed above, so following the link would find a missing name and give
  // a zero result. The refusal shows that the link itself was examined.
  for (const std::string name : {"dir", "link", "fifo"}) {
    SCOPED_TRACE(name);
    base::Result<SweepResult> refused = RemoveRegular(*dir, name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "refuse non-regular maintenance file \"" + name + "\"");
    // The link now dangles and exists() follows links, so is_symlink is needed to see that it is
    // still there.
    EXPECT_TRUE(std::filesystem::is_symlink(root / name) ||
                std::filesystem::exists(root / name));
  }
}

TEST(CreateTempTest, ExclusivePrivateAndRetriedOnCollision) {
  testing::TempRoot root;
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(root.path());
  ASSERT_TRUE(dir);
  // Lays the number out in the host's byte order, which CreateTemp's memcpy reads back, so the
  // chosen number appears in the file name.
  auto bytes_of = [](std::uint64_t n) {
    std::string b(sizeof n, '\0');
    std::memcpy(b.data(), &n, sizeof n);
    return b;
  };
  ASSERT_TRUE(base::testing::WriteText(root / ".x-7.tmp", "taken"));
  int calls = 0;
  base::RandomSource random = [&](std::size_t count) -> base::Result<std::string> {
    EXPECT_EQ(count, 8u);
    // The first two draws give 7, which is taken, and the third gives 42: three calls and the name
    // ".x-42.tmp".
    return bytes_of(++calls < 3 ? 7 : 42);
  };
  base::Result<TempFile> temp = CreateTemp(*dir, ".x-", random);
  ASSERT_TRUE(temp) << temp.error().text();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(temp->name, ".x-42.tmp");
  EXPECT_TRUE(TempName(temp->name, ".x-"));
  struct stat st {};
  ASSERT_EQ(::fstat(temp->file.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A collision neither opens nor truncates the file that holds the name.
  EXPECT_EQ(base::testing::ReadText(root / ".x-7.tmp"), "taken");

  // The default source gives an unknown number, so only the name's shape can be checked.
  base::Result<TempFile> real = CreateTemp(*dir, ".x-");
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_TRUE(TempName(real->name, ".x-"));

  // An error from the source ends CreateTemp at once and comes back unchanged; only a taken name
  // is retried.
  base::RandomSource failing = [](std::size_t) -> base::Result<std::string> {
    return base::Fail(base::Error::New("no entropy"));
  };
  base::Result<TempFile> none = CreateTemp(*dir, ".x-", failing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no entropy");
}

}  // namespace
}  // namespace torvex::publicshares::storage
