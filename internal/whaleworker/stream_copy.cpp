/*
 * Copies a counted number of bytes between a client's descriptor and a file, letting the kernel
 * move them where it can. Both directions loop over chunks: wait for the client's side with poll,
 * try splice or sendfile, and change for good to a plain buffer copy when the kernel refuses that
 * pair of descriptors. Each way out reports the bytes done so far.
 */
#include "internal/whaleworker/stream_copy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/files.hpp"

namespace torvex::whaleworker {

const base::Error ErrIdle = base::Error::New("no Vadir window byte moved within the idle limit");

namespace {

// Bounds one step of a copy, and is also the buffer's largest size and the pipe size asked for.
constexpr std::size_t kChunk = 1 << 20;

int pollMillis(base::Duration idle) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
  // poll takes 0 as no wait and a negative number as no limit, so the value is kept at 1 or more:
  // 500 microseconds round down to 0 and become 1 ms. The upper bound keeps the cast to int in
  // range.
  return static_cast<int>(std::clamp<std::int64_t>(ms, 1, 1 << 30));
}

// Waits until `fd` is ready for `events`; ErrIdle after `idle`.
base::Error await(int fd, short events, base::Duration idle) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, pollMillis(idle));
    // Also true for a hang-up or an error on the descriptor; the read or write that follows
    // reports those.
    if (n > 0) return {};
    if (n == 0) return ErrIdle;
    if (errno != EINTR) return base::SystemError("poll", errno);
  }
}

bool isPipe(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A larger pipe moves a window in fewer, larger steps; the kernel's limit
// for unprivileged processes is 1 MiB by default, and a refusal is harmless.
void widenPipe(int fd) {
  if (isPipe(fd)) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kChunk));
}

// Restores a descriptor's flags when the copy is done.
class NonBlocking {
 public:
  // poll promises only some room, so a blocking sendfile of a whole chunk could hang on a slow
  // reader beyond the idle limit.
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

std::pair<std::int64_t, base::Error> CopyIn(vadir::v1::BufferedReader& in, int out_fd,
                                            std::int64_t count, base::Duration idle) {
  std::int64_t done = 0;
  // A later step asks for at most the smaller of a chunk and the remaining count, so this size is
  // enough for every read below.
  std::vector<char> buf(std::min<std::int64_t>(count, kChunk));
  // What the header read left in the buffer goes first.
  while (done < count && in.Buffered() > 0) {
    // splice reads the descriptor directly and would pass these bytes by, leaving them out of the
    // payload. The bound keeps bytes beyond count in the reader.
    std::size_t n = in.TakeBuffered(buf.data(), std::min<std::int64_t>(count - done, buf.size()));
    if (base::Error err = base::WriteAll(out_fd, std::string_view(buf.data(), n))) {
      return {done, err};
    }
    done += static_cast<std::int64_t>(n);
  }
  const int fd = in.fd();
  // splice needs a pipe on one side. A negative descriptor means there is nothing to poll, and the
  // copy relies on ReadSome alone.
  bool splice_ok = fd >= 0 && isPipe(fd);
  if (splice_ok) widenPipe(fd);
  while (done < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(count - done, kChunk));
    if (fd >= 0) {
      if (base::Error err = await(fd, POLLIN, idle)) return {done, err};
    }
    if (splice_ok) {
      ssize_t n = ::splice(fd, nullptr, out_fd, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) return {done, vadir::v1::ErrUnexpectedEOF};
      // Nothing moved, so the loop goes back to the wait, with its idle limit.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != EINVAL && errno != ENOSYS) return {done, base::SystemError("splice", errno)};
      splice_ok = false;  // the file system takes no splice: plain copies
    }
    base::Result<std::size_t> got = in.ReadSome(buf.data(), want);
    if (!got) {
      if (base::ErrnoOf(got.error()) == EAGAIN) continue;
      return {done, got.error()};
    }
    if (*got == 0) return {done, vadir::v1::ErrUnexpectedEOF};
    if (base::Error err = base::WriteAll(out_fd, std::string_view(buf.data(), *got))) {
      return {done, err};
    }
    done += static_cast<std::int64_t>(*got);
  }
  return {done, {}};
}

std::pair<std::int64_t, base::Error> CopyOut(int file_fd, std::int64_t offset, std::int64_t count,
                                             int out_fd, base::Duration idle) {
  NonBlocking nonblocking(out_fd);
  widenPipe(out_fd);
  std::int64_t done = 0;
  bool sendfile_ok = true;
  std::vector<char> buf;
  while (done < count) {
    if (base::Error err = await(out_fd, POLLOUT, idle)) return {done, err};
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(count - done, kChunk));
    if (sendfile_ok) {
      // Worked out anew from done on each turn: offset 100 with 40 bytes sent continues at 140.
      // The file's own position is neither used nor moved.
      off_t off = static_cast<off_t>(offset + done);
      ssize_t n = ::sendfile(out_fd, file_fd, &off, want);
      if (n > 0) {
        done += n;
        continue;
      }
      // The file ended before count bytes were sent.
      if (n == 0) return {done, vadir::v1::ErrUnexpectedEOF};
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != EINVAL && errno != ENOSYS) return {done, base::SystemError("sendfile", errno)};
      sendfile_ok = false;
      // The buffer is allocated only once sendfile has been refused.
      buf.resize(kChunk);
    }
    ssize_t n = ::pread(file_fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::SystemError("read", errno)};
    }
    if (n == 0) return {done, vadir::v1::ErrUnexpectedEOF};
    // WriteAll waits on the non-blocking descriptor without a bound; each
    // piece is at most one chunk, so the idle check above still paces it.
    if (base::Error err = base::WriteAll(out_fd, std::string_view(buf.data(), n))) {
      return {done, err};
    }
    done += n;
  }
  return {done, {}};
}

}  // namespace torvex::whaleworker
