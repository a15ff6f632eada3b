/*
 * Runs both copies over real pipes and in-memory files: CopyOut against a reader that never reads,
 * and CopyIn with part of the payload already in the reader's buffer.
 */
#include "internal/whaleworker/stream_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "base/files.hpp"
#include "internal/whaleworker/testing.hpp"

namespace torvex::whaleworker {
namespace {

TEST(CopyOut, AReaderThatStopsReadingEndsTheWindowShort) {
  // 4 MiB is more than the pipe takes even when widened to 1 MiB, so the copy moves some bytes and
  // then stalls.
  const std::string data = testing::OffsetBytes(4 << 20);
  base::Fd file(::memfd_create("window", MFD_CLOEXEC));
  ASSERT_FALSE(base::WriteAll(file.get(), data));
  // The read end stays open, so a full pipe makes the copy wait instead of failing with a broken
  // pipe.
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  auto [copied, err] = CopyOut(file.get(), 0, static_cast<std::int64_t>(data.size()),
                               pipe->write.get(), std::chrono::milliseconds(50));
  EXPECT_TRUE(err.is(ErrIdle)) << err.text();
  EXPECT_GT(copied, 0);
  EXPECT_LT(copied, static_cast<std::int64_t>(data.size()));
  // The descriptor is handed back as it was: blocking.
  EXPECT_EQ(::fcntl(pipe->write.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(CopyIn, BufferedBytesFirstThenTheDescriptor) {
  const std::string data = testing::OffsetBytes(3 << 20);
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  base::Fd out(::memfd_create("payload", MFD_CLOEXEC));
  // 3 MiB do not fit into the pipe, so writing them before the copy starts would block for ever.
  std::thread writer([&] {
    EXPECT_FALSE(base::WriteAll(pipe->write.get(), "xy" + data));
    (void)pipe->write.close();
  });
  vadir::v1::BufferedReader in(pipe->read.get());
  char skip[2];
  ASSERT_FALSE(in.ReadExact(skip, 2));  // fills the buffer past the header
  auto [copied, err] = CopyIn(in, out.get(), static_cast<std::int64_t>(data.size()), kIdleLimit);
  writer.join();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(copied, static_cast<std::int64_t>(data.size()));
  ::lseek(out.get(), 0, SEEK_SET);
  // The limit is one byte past the data, which leaves room for a surplus byte to show.
  EXPECT_EQ(*base::ReadAll(out.get(), data.size() + 1), data);
}

}  // namespace
}  // namespace torvex::whaleworker
