/*
 * Moves upload bytes from a source to a sink under two bounds: a byte count, kept by
 * copyUploadBytes, and a longest silence, kept by the source that idleBoundedSource builds around
 * a descriptor. Both work through the same source convention, where a count of zero means the end
 * of the input.
 */
#include "internal/mobileworker/upload_copy.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/mobileworker/errors.hpp"

namespace torvex::mobileworker {

const base::Error errUploadStalled = base::Error::New("upload stalled: no byte arrived");

base::Result<std::int64_t> copyUploadBytes(const base::ByteSink& destination,
                                           const base::ByteSource& source, std::int64_t limit) {
  if (limit < 0) return base::Fail(errUploadLimit);
  std::vector<char> buffer(64 * 1024);
  std::int64_t copied = 0;
  while (copied < limit) {
    // Each read asks for no more than what is left, so the sink never gets a byte past the limit.
    // With full reads, a limit of 200000 gives three of 65536 and one of 3392.
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit - copied, buffer.size()));
    base::Result<std::size_t> got = source(buffer.data(), want);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return copied;
    if (base::Error err = destination(std::string_view(buffer.data(), *got)))
      return base::Fail(err);
    copied += static_cast<std::int64_t>(*got);
  }
  // The surplus byte goes here and not to the sink. With a limit of 0 this is the first and only
  // read.
  char extra = 0;
  base::Result<std::size_t> got = source(&extra, 1);
  if (!got) return base::Fail(got.error());
  if (*got != 0) return base::Fail(errUploadLimit);
  return copied;
}

base::ByteSource idleBoundedSource(int fd, base::Duration idle) {
  return [fd, idle](char* buffer, std::size_t size) -> base::Result<std::size_t> {
    // The deadline is set anew on each call, so it bounds the gap between reads and not the length
    // of the whole upload.
    const auto deadline = std::chrono::steady_clock::now() + idle;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Fail(errUploadStalled);
      pollfd p{fd, POLLIN, 0};
      // The cast above rounds down, so one millisecond is added to keep poll from waking just
      // before the deadline. The cap of 1000 keeps the value within int and brings the loop back
      // to the clock.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
      if (ready < 0 && errno != EINTR) return base::Fail(base::SystemError("poll", errno));
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      // Readiness can be gone by the time of the read on a non-blocking descriptor; the wait then
      // resumes under the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Fail(base::SystemError("read", errno));
    }
  };
}

}  // namespace torvex::mobileworker
