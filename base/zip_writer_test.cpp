/*
 * Archives are written through the fixture's file and then judged by independent readers: unzip
 * checks the bytes, zipinfo shows the header fields and Python's zipfile gives the listing. Tests
 * that read an archive back close the file first, so the tools see a finished output. The test of
 * the 4 GiB limit uses a sink that merely counts bytes, so it needs no disk space.
 */
#include "base/zip_writer.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/zip_writer_testing.hpp"

namespace torvex::base {
namespace {

TEST_F(ZipWriterTest, NamesTimesAndFlagsReadBack) {
  // MS-DOS times hold seconds in steps of two, so 14:05:09 lists as 14:05:08 below, while the
  // extended timestamp keeps the 09.
  const Time modified = Time::FromUnix(1772373909);  // 2026-03-01T14:05:09Z
  const Time early = Time::FromUnix(315619200);      // 1980-01-02T00:00:00Z
  ZipWriter zip(sink());
  ASSERT_FALSE(zip.Begin("Raport.pdf", modified, 5));
  ASSERT_FALSE(zip.Write("hel"));
  ASSERT_FALSE(zip.Write("lo"));
  // Begin also ends Raport.pdf, whose five bytes came in two writes; the size here is left
  // unknown.
  ASSERT_FALSE(zip.Begin("folder/zażółć.txt", modified));
  ASSERT_FALSE(zip.Write("abc"));
  ASSERT_FALSE(zip.Begin("empty", early, 0));
  ASSERT_FALSE(zip.Close());
  EXPECT_TRUE(zip.Write("x").is(ErrZipClosed));
  ASSERT_FALSE(file_.close());

  CommandResult test = run("/usr/bin/unzip", {"-t", path_});
  EXPECT_TRUE(test.state.success()) << test.stdout_data << test.stderr_data;
  EXPECT_NE(test.stdout_data.find("No errors detected"), std::string::npos) << test.stdout_data;

  CommandResult listing = python(3);
  ASSERT_TRUE(listing.state.success()) << listing.stderr_data;
  // 2048 is 0x800, the UTF-8 name flag, expected just for the name that is not plain ASCII.
  EXPECT_EQ(listing.stdout_data,
            "3\n"
            "Raport.pdf|0|2026-03-01 14:05:08|5\n"
            "folder/zażółć.txt|2048|2026-03-01 14:05:08|3\n"
            "empty|0|1980-01-02 00:00:00|0\n");

  CommandResult info = run("/usr/bin/zipinfo", {"-v", path_});
  ASSERT_TRUE(info.state.success()) << info.stderr_data;
  const std::string& v = info.stdout_data;
  EXPECT_NE(v.find("2026 Mar 1 14:05:09 UTC"), std::string::npos) << v;  // extended timestamp
  EXPECT_NE(v.find("1980 Jan 2 00:00:00"), std::string::npos) << v;
  EXPECT_NE(v.find("compression method:                             none (stored)"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find("extended local header:                          yes"), std::string::npos) << v;
}

TEST_F(ZipWriterTest, MoreThan65535EntriesUseZip64EndRecords) {
  // A 16-bit count stops at 65535; cut to 16 bits, 65537 would read as 1.
  constexpr int kEntries = 65537;
  ZipWriter zip(FdSink(file_.get()));
  const Time modified = Time::FromUnix(1772373909);
  std::string buffered;
  ZipWriter batched([&](std::string_view b) {
    buffered.append(b);
    if (buffered.size() < (1 << 20)) return Error();
    Error err = WriteAll(file_.get(), buffered);
    buffered.clear();
    return err;
  });
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_FALSE(batched.Begin(fmt::format("f{:05}", i), modified, 1));
    ASSERT_FALSE(batched.Write(std::string(1, static_cast<char>('a' + i % 26))));
  }
  ASSERT_FALSE(batched.Close());
  // The central directory passes through the same batching sink, so the tail under 1 MiB can be
  // flushed only after Close.
  ASSERT_FALSE(WriteAll(file_.get(), buffered));
  ASSERT_FALSE(file_.close());

  CommandResult test = run("/usr/bin/unzip", {"-tq", path_});
  EXPECT_TRUE(test.state.success()) << test.stdout_data.substr(0, 2000) << test.stderr_data;
  CommandResult listing = python(1);
  ASSERT_TRUE(listing.state.success()) << listing.stderr_data;
  EXPECT_EQ(listing.stdout_data, "65537\nf00000|0|2026-03-01 14:05:08|1\n");
}

TEST_F(ZipWriterTest, AbandonedArchiveIsNotReadAsWhole) {
  ZipWriter zip(sink());
  ASSERT_FALSE(zip.Begin("a.txt", Time::FromUnix(1772373909), 3));
  ASSERT_FALSE(zip.Write("abc"));
  ASSERT_FALSE(zip.Begin("b.txt", Time::FromUnix(1772373909), 3));
  ASSERT_FALSE(zip.Write("d"));
  zip.Abandon();
  EXPECT_TRUE(zip.Close().is(ErrZipClosed));
  ASSERT_FALSE(file_.close());
  // Both readers look for the end records, which an abandoned archive lacks.
  EXPECT_FALSE(run("/usr/bin/unzip", {"-t", path_}).state.success());
  EXPECT_FALSE(python(0).state.success());
}

TEST_F(ZipWriterTest, UnannouncedEntryStopsBefore4GiB) {
  std::uint64_t written = 0;
  ZipWriter zip([&](std::string_view b) {
    written += b.size();
    return Error();
  });
  ASSERT_FALSE(zip.Begin("big", Time::FromUnix(1772373909)));
  const std::string chunk(1 << 20, 'x');
  Error err;
  // 4096 chunks of 1 MiB make exactly 4 GiB, one byte more than 32 bits can count, so an error
  // must come by the last chunk.
  for (int i = 0; i < 4096 && !err; ++i) err = zip.Write(chunk);
  EXPECT_TRUE(err);
  EXPECT_LT(written, 0xFFFFFFFFULL);
}

}  // namespace
}  // namespace torvex::base
