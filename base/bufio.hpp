// Buffered reading and plain writing of byte streams (pipes, standard
// input and output), for protocols that frame a header and then hand the
// rest of the stream to the next reader.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex::base {

extern const Error ErrEOF;            // "EOF": the input ended where a read began
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": it ended inside a read

// Where bytes come from: fills up to `size` bytes of `buffer` and returns
// how many, 0 only at the end of the input.
using ByteSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// Where bytes go: takes every byte or fails.
using ByteSink = std::function<Error(std::string_view bytes)>;

// read(2) and WriteAll on a descriptor the caller keeps open; EINTR is
// retried. Errors: "read: <reason>", "write: <reason>".
ByteSource FdSource(int fd);
ByteSink FdSink(int fd);

// Reads from `source` until its end or `limit` bytes, whichever comes
// first; bytes after the limit are never asked for. The source's error
// unchanged.
Result<std::string> ReadAtMost(const ByteSource& source, std::size_t limit);

// A reader with its own buffer in front of a source. Whatever a read did
// not take stays buffered for the next one, so a caller can read a header
// byte by byte and pass the same reader on for the bytes that follow.
class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufferedReader(ByteSource source, std::size_t size = kDefaultSize);

  // The next byte; ErrEOF at the end, or the source's error.
  Result<char> ReadByte();

  // Up to `size` bytes: what is buffered, else one fill (a large read goes
  // past the buffer straight into `out`). 0 bytes only for size 0; ErrEOF
  // at the end.
  Result<std::size_t> Read(char* out, std::size_t size);

  // Exactly `size` bytes into `out`: ErrEOF when the input ended before the
  // first, ErrUnexpectedEOF when it ended after some, or the source's error.
  Error ReadFull(char* out, std::size_t size);

  // Bytes read from the source and not yet taken.
  [[nodiscard]] std::size_t buffered() const { return end_ - start_; }
  [[nodiscard]] std::size_t size() const { return buffer_.size(); }

 private:
  Error fill();

  ByteSource source_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace torvex::base
