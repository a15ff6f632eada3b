/*
 * Puts a byte buffer in front of a callable source, so that small reads need few source calls and
 * leftovers stay for the next read. ReadFull loops over Read; Read and ReadByte turn to the source
 * only when start_ equals end_, that is, when nothing is buffered. The end of input travels as
 * ErrEOF on the same error path as a failure.
 */
#include "base/bufio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.hpp"

namespace torvex::base {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

ByteSource FdSource(int fd) {
  return [fd](char* buffer, std::size_t size) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(SystemError("read", errno));
    }
  };
}

Result<std::string> ReadAtMost(const ByteSource& source, std::size_t limit) {
  // Grown as bytes arrive: a large limit costs nothing for a short input.
  std::string data;
  std::size_t used = 0;
  while (used < limit) {
    if (used == data.size()) {
      // Doubles from 4096 up to the limit: with a limit of 10000 the string grows to 4096, 8192,
      // then 10000.
      data.resize(used + std::min(limit - used, std::max<std::size_t>(4096, used)));
    }
    Result<std::size_t> n = source(data.data() + used, data.size() - used);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  data.resize(used);
  return data;
}

ByteSink FdSink(int fd) {
  return [fd](std::string_view bytes) { return WriteAll(fd, bytes); };
}

// A size of 0 becomes 1, since asking the source for 0 bytes would look like the end of the input.
BufferedReader::BufferedReader(ByteSource source, std::size_t size)
    : source_(std::move(source)), buffer_(std::max<std::size_t>(size, 1)) {}

Error BufferedReader::fill() {
  // Emptied before the call, so a failed fill leaves no stale bytes to hand out.
  start_ = 0;
  end_ = 0;
  Result<std::size_t> n = source_(buffer_.data(), buffer_.size());
  if (!n) return n.error();
  if (*n == 0) return ErrEOF;
  end_ = std::min(*n, buffer_.size());
  return {};
}

Result<char> BufferedReader::ReadByte() {
  if (start_ == end_) {
    if (Error err = fill()) return Fail(err);
  }
  return buffer_[start_++];
}

Result<std::size_t> BufferedReader::Read(char* out, std::size_t size) {
  if (size == 0) return 0;
  if (start_ == end_) {
    if (size >= buffer_.size()) {
      Result<std::size_t> n = source_(out, size);
      if (!n) return n;
      if (*n == 0) return Fail(ErrEOF);
      return std::min(*n, size);
    }
    if (Error err = fill()) return Fail(err);
  }
  const std::size_t n = std::min(size, end_ - start_);
  std::memcpy(out, buffer_.data() + start_, n);
  start_ += n;
  return n;
}

Error BufferedReader::ReadFull(char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    Result<std::size_t> n = Read(out + done, size - done);
    if (!n) {
      // Only a clean end after some bytes is renamed; a source error passes through unchanged.
      if (n.error() == ErrEOF && done > 0) return ErrUnexpectedEOF;
      return n.error();
    }
    done += *n;
  }
  return {};
}

}  // namespace torvex::base
