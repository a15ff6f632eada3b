// The 4 GiB edge: slow (about 4.3 GB written, then read back in full).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/zip_writer.hpp"
#include "base/zip_writer_testing.hpp"

namespace torvex::base {
namespace {

// Writes about 4.3 GB to the temp directory; unzip and Python then read it.
TEST_F(ZipWriterTest, EntryAbove4GiBThenASmallOne) {
  // 4294979641 bytes: kept in 32 bits, the size would read as 12345.
  const std::uint64_t big = (std::uint64_t{4} << 30) + 12345;
  if (fs::space(dir_).available < big + (std::uint64_t{2} << 30)) GTEST_SKIP() << "disk too full";
  const Time modified = Time::FromUnix(1772373909);
  ZipWriter zip(sink());
  ASSERT_FALSE(zip.Begin("big.bin", modified, static_cast<std::int64_t>(big)));
  std::string chunk(1 << 22, '\0');
  // A varying pattern, starting 0, 16, 32, 49, makes misplaced bytes more likely to show in the
  // CRC than a constant fill would.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) >> 3);
  std::uint64_t left = big;
  while (left > 0) {
    // 1024 full chunks of 4 MiB, then a last piece of 12345 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    ASSERT_FALSE(zip.Write(std::string_view(chunk.data(), n)));
    left -= n;
  }
  // This entry is tiny, but its local header starts beyond 4 GiB, so the central directory needs a
  // 64-bit offset for it.
  ASSERT_FALSE(zip.Begin("after.txt", modified, 5));
  ASSERT_FALSE(zip.Write("small"));
  ASSERT_FALSE(zip.Close());
  ASSERT_FALSE(file_.close());

  CommandResult test = run("/usr/bin/unzip", {"-t", path_});
  EXPECT_TRUE(test.state.success()) << test.stdout_data << test.stderr_data;
  CommandResult listing = python(2);
  ASSERT_TRUE(listing.state.success()) << listing.stderr_data;
  EXPECT_EQ(listing.stdout_data, fmt::format("2\nbig.bin|0|2026-03-01 14:05:08|{}\n"
                                             "after.txt|0|2026-03-01 14:05:08|5\n",
                                             big));
  fs::remove(path_);
}

}  // namespace
}  // namespace torvex::base
