// A streaming reader of multipart/form-data bodies: part headers are held
// within a fixed bound, part data passes through a fixed buffer and is never
// held whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bufio.hpp"
#include "base/error.hpp"

namespace torvex::base {

extern const Error ErrMultipart;  // "malformed multipart body"

struct MultipartPart {
  std::string Name;                     // the form field's name
  std::optional<std::string> FileName;  // filename* decoded, else filename
  std::string ContentType;              // as sent, or empty
};

// The boundary parameter of a "multipart/form-data" Content-Type; ErrMultipart
// for another type or a missing or overlong (over 70 bytes) boundary.
[[nodiscard]] Result<std::string> MultipartBoundary(std::string_view content_type);

class MultipartReader {
 public:
  // All header lines of one part together, delimiter line excluded.
  static constexpr std::size_t kMaxHeaderBytes = 8192;

  MultipartReader(ByteSource source, std::string_view boundary);

  // The next part with its headers read; the rest of the current part's
  // data is skipped. nullopt after the closing delimiter. A part without a
  // form-data Content-Disposition or without a name has an empty Name.
  // Headers past the bound, an unreadable or repeated Content-Disposition,
  // or a body ending before its closing delimiter: ErrMultipart.
  Result<std::optional<MultipartPart>> NextPart();

  // Up to `size` bytes of the current part's data; 0 at its end.
  Result<std::size_t> Read(char* out, std::size_t size);

  // Read as a byte source, for a consumer of the current part's data.
  ByteSource PartSource();

 private:
  enum class State { kStart, kInPart, kAfterDelimiter, kDone };

  Error fill();
  // Where the delimiter starts in the buffer, or where data that cannot
  // begin one ends: sets data_end_ and found_.
  void scan();
  Result<std::string> readHeaderLine(std::size_t& budget);
  // Data up to the next delimiter, which it consumes, then 0.
  Result<std::size_t> readData(char* out, std::size_t size);

  ByteSource source_;
  std::string delimiter_;  // CRLF "--" boundary
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t data_end_ = 0;
  bool found_ = false;
  bool eof_ = false;
  State state_ = State::kStart;
};

}  // namespace torvex::base
