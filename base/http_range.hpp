// Byte ranges (RFC 9110): the Range header parser and the serving of a
// seekable resource with ranges, conditional requests and HEAD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/random.hpp"

namespace torvex::base {

extern const Error ErrRangeInvalid;    // "invalid range"
extern const Error ErrRangeNoOverlap;  // "invalid range: failed to overlap"

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes <first>-<last>/<size>"
  [[nodiscard]] std::string content_range(std::int64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The ranges a Range header value asks of a resource of `size` bytes, in
// the order asked, each clipped to the resource. An empty value, or one in
// another unit than bytes, asks for none. Ranges that start at or past the end are dropped; when nothing is
// left the answer is ErrRangeNoOverlap. A malformed value is
// ErrRangeInvalid.
Result<std::vector<ByteRange>> ParseRange(std::string_view value, std::int64_t size);

// A resource read by offset: fills up to `size` bytes from `offset`, 0 only
// at the end.
using ReadAtSource =
    std::function<Result<std::size_t>(char* buffer, std::size_t size, std::int64_t offset)>;

struct SeekableContent {
  std::int64_t size = 0;
  ReadAtSource read_at;
};

// Answers a GET or HEAD with `content`, which has no modification time and
// no entity tag, after the header the caller set (its Content-Type names
// the parts of a multipart answer): 200 whole, 206 with one range or a
// multipart/byteranges body, 416, 304 for "If-None-Match: *", 412 for any
// other "If-Match" than "*". An "If-Range" never matches. A failure after
// the status line aborts the response and is returned.
Error ServeContent(HTTPResponse& response, const HTTPRequest& request,
                   const SeekableContent& content, const RandomSource& random = RandomBytes);

}  // namespace torvex::base
