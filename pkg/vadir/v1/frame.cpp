/*
 * Reads and writes frames made of a magic line, a decimal length line and a header of that length.
 * ReadHeader takes both lines byte by byte through BufferedReader and then the header with
 * ReadExact; bytes read beyond it stay buffered, so the payload must be read through the same
 * reader. ReadSome is the one place that touches the source, either a descriptor or a fixed byte
 * string, and applies the idle limit to descriptors.
 */
#include "pkg/vadir/v1/frame.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/quote.hpp"

namespace torvex::vadir::v1 {

const base::Error ErrUnexpectedEOF = base::Error::New("unexpected end of stream");
const base::Error ErrStalled = base::Error::New("Vadir stream stalled");

namespace {

const base::Error ErrLineLimit = base::Error::New("Vadir frame line exceeds limit");
const base::Error ErrHeaderLength = base::Error::New("invalid Vadir frame header length");
const base::Error ErrHeaderLimit = base::Error::New("Vadir frame header exceeds limit");

base::Result<std::string> readLine(BufferedReader& in) {
  std::string line;
  for (;;) {
    char c = 0;
    base::Error err;
    // ReadByte leaves err empty at a plain end of stream. A line without its line feed is
    // therefore an error, even if some bytes arrived.
    if (!in.ReadByte(c, err)) return base::Fail(err ? err : ErrUnexpectedEOF);
    if (c == '\n') break;
    // 64 bytes followed by a line feed are accepted and a 65th is refused. A carriage return
    // before the line feed counts towards the limit.
    if (line.size() == kLineLimit) return base::Fail(ErrLineLimit);
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A signed decimal with optional sign and leading zeros, in 1..65536.
bool parseLength(std::string_view text, std::size_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    // Capping at 65537 on each digit keeps a long line of digits from overflowing: "655360"
    // reaches 65536, then 655360, and ends as 65537.
    if (value > kHeaderLimit) value = kHeaderLimit + 1;  // saturate; refused below
  }
  if (negative && value != 0) return false;
  if (value < 1 || value > kHeaderLimit) return false;
  out = value;
  return true;
}

}  // namespace

BufferedReader BufferedReader::FromBytes(std::string_view bytes) {
  // The negative descriptor makes ReadSome serve bytes_ instead of calling read.
  BufferedReader r(-1);
  r.bytes_.assign(bytes);
  return r;
}

base::Result<std::size_t> BufferedReader::ReadSome(char* out, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (fd_ < 0) {
    // Once the string is used up, take is 0, which callers see as the end of the stream.
    std::size_t take = std::min(n, bytes_.size() - bytes_pos_);
    std::memcpy(out, bytes_.data() + bytes_pos_, take);
    bytes_pos_ += take;
    return take;
  }
  for (;;) {
    if (idle_ms_ > 0) {
      // The limit covers one wait, not the whole transfer: it starts anew for every read, and also
      // after a signal interrupts poll.
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, idle_ms_);
      if (ready == 0) return base::Fail(ErrStalled);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SystemError("poll", errno));
      }
    }
    ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail(base::SystemError("read", errno));
  }
}

base::Error BufferedReader::fill() {
  base::Result<std::size_t> got = ReadSome(buf_.data(), buf_.size());
  if (!got) return got.error();
  // The buffer is overwritten from its start, so fill may run only when every buffered byte has
  // been taken. Both callers ensure this.
  pos_ = 0;
  len_ = *got;
  return {};
}

bool BufferedReader::ReadByte(char& out, base::Error& err) {
  if (pos_ == len_) {
    if ((err = fill())) return false;
    // An empty fill is the end of the stream; err was just set to success by the assignment above.
    if (len_ == 0) return false;
  }
  out = buf_[pos_++];
  return true;
}

std::size_t BufferedReader::TakeBuffered(char* out, std::size_t n) {
  std::size_t take = std::min(n, len_ - pos_);
  std::memcpy(out, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

base::Error BufferedReader::ReadExact(char* out, std::size_t n) {
  std::size_t done = TakeBuffered(out, n);
  while (done < n) {
    // The buffer is empty here, so a large remainder can go straight to the caller's memory. With
    // 100 bytes buffered and n = 10000, 9900 are left and are read directly; once fewer than 4096
    // remain, the rest comes through the buffer, which may also pick up bytes for the next read.
    if (n - done >= buf_.size()) {
      base::Result<std::size_t> got = ReadSome(out + done, n - done);
      if (!got) return got.error();
      if (*got == 0) return ErrUnexpectedEOF;
      done += *got;
      continue;
    }
    if (base::Error err = fill()) return err;
    if (len_ == 0) return ErrUnexpectedEOF;
    done += TakeBuffered(out + done, n - done);
  }
  return {};
}

base::Result<std::string> ReadHeader(BufferedReader& in, std::string_view magic) {
  base::Result<std::string> line = readLine(in);
  if (!line) return base::Fail(line.error());
  if (*line != magic) {
    return base::Fail(base::Errorf("unexpected Vadir frame magic {}", base::quote(*line)));
  }
  base::Result<std::string> length_line = readLine(in);
  if (!length_line) return base::Fail(length_line.error());
  std::size_t n = 0;
  if (!parseLength(*length_line, n)) return base::Fail(ErrHeaderLength);
  // parseLength has already bounded n to 1..65536, so the peer's length line cannot ask for a
  // larger allocation.
  std::string header(n, '\0');
  if (base::Error err = in.ReadExact(header.data(), n)) return base::Fail(err);
  return header;
}

base::Result<std::string> EncodeFrame(std::string_view magic, std::string_view header) {
  if (header.size() > kHeaderLimit) return base::Fail(ErrHeaderLimit);
  std::string frame;
  // The two line feeds and a length of at most five digits need 7 bytes, so 8 avoids a second
  // allocation.
  frame.reserve(magic.size() + header.size() + 8);
  frame.append(magic);
  frame.push_back('\n');
  frame.append(std::to_string(header.size()));
  frame.push_back('\n');
  frame.append(header);
  return frame;
}

base::Error WriteFrame(int out_fd, std::string_view magic, std::string_view header) {
  base::Result<std::string> frame = EncodeFrame(magic, header);
  if (!frame) return frame.error();
  return base::WriteAll(out_fd, *frame);
}

}  // namespace torvex::vadir::v1
