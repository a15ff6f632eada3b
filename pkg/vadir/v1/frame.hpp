// Frames: a magic line, a length line and exactly that many header bytes,
// optionally followed by a raw payload that the caller reads from the same
// buffered stream.
//
//   vadir::v1::BufferedReader in(0);
//   base::Result<std::string> header = vadir::v1::ReadHeader(in, vadir::v1::kRequestMagic);
//   // the payload, if any, starts at in's position
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::vadir::v1 {

inline constexpr std::size_t kLineLimit = 64;
inline constexpr std::size_t kHeaderLimit = 65536;
inline constexpr std::size_t kReadBufferSize = 4096;

// "unexpected end of stream": the stream ended before a line or header did.
extern const base::Error ErrUnexpectedEOF;
// "Vadir stream stalled": no byte arrived within the reader's idle limit.
extern const base::Error ErrStalled;

// A descriptor read through one buffer of 4096 bytes, or a fixed byte string
// (for tests and fuzzing). Payload copies take the buffered bytes first and
// then read the descriptor directly.
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd) {}
  static BufferedReader FromBytes(std::string_view bytes);

  // One byte; false at the end of the stream (then `err` stays empty) or on
  // a read error (then `err` is set).
  bool ReadByte(char& out, base::Error& err);
  // Exactly `n` bytes, or ErrUnexpectedEOF / the read error.
  base::Error ReadExact(char* out, std::size_t n);
  // Takes up to `n` bytes already buffered, without reading; returns the
  // count taken.
  std::size_t TakeBuffered(char* out, std::size_t n);
  [[nodiscard]] std::size_t Buffered() const { return len_ - pos_; }
  // The descriptor behind the buffer; -1 for a byte string.
  [[nodiscard]] int fd() const { return fd_; }
  // Reads whatever the source gives into `out` (at most `n`): 0 at the end.
  base::Result<std::size_t> ReadSome(char* out, std::size_t n);
  // A read that waits longer than this for a byte fails with ErrStalled;
  // zero waits without a bound.
  void SetIdleLimit(int millis) { idle_ms_ = millis; }

 private:
  base::Error fill();

  int fd_ = -1;
  int idle_ms_ = 0;
  std::string bytes_;  // FromBytes only
  std::size_t bytes_pos_ = 0;
  std::array<char, kReadBufferSize> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Reads one frame header whose magic line must equal `magic`; the reader
// then stands directly after the header.
base::Result<std::string> ReadHeader(BufferedReader& in, std::string_view magic);

// Writes the magic, the length and the header in one write. Headers above
// 65536 bytes are refused.
base::Error WriteFrame(int out_fd, std::string_view magic, std::string_view header);

// The frame bytes WriteFrame would write.
base::Result<std::string> EncodeFrame(std::string_view magic, std::string_view header);

}  // namespace torvex::vadir::v1
