/*
 * Parses the Range header and answers a request from a resource that is read by offset.
 * ServeContent settles If-Match and If-None-Match first, then has ParseRange turn the header into
 * clipped ByteRange entries, and picks between the whole resource, a single range and a multipart
 * body. The headers, Content-Length included, are complete before WriteHeader; only then does
 * CopyRange read and write the bytes. PartHead is used both to measure and to write a multipart
 * body, so the announced length holds only while both passes give it the same arguments.
 */
#include "base/http_range.hpp"

#include <algorithm>
#include <optional>

#include "base/encoding.hpp"
#include "base/strings.hpp"

namespace torvex::base {

const Error ErrRangeInvalid = Error::New("invalid range");
const Error ErrRangeNoOverlap = Error::New("invalid range: failed to overlap");

namespace {

// Upper limit of the copy buffer, 1 MiB; smaller content gets a buffer of its own size.
constexpr std::size_t kCopyBuffer = 1 << 20;

std::string_view TrimOWS(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A non-empty run of ASCII digits that fits in 63 bits.
std::optional<std::int64_t> Digits(std::string_view text) {
  // Checking each character first keeps signs out, so in "1--2" the end "-2" is refused instead of
  // read as a negative number.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return ParseDecimalInt64(text);
}

// The line break before the dashes is part of the delimiter that ends the previous part, so the
// first head goes without it.
std::string PartHead(const std::string& boundary, const ByteRange& range, std::int64_t size,
                     const std::string& content_type, bool first) {
  std::string head = first ? "" : "\r\n";
  head += "--" + boundary + "\r\nContent-Range: " + range.content_range(size) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  head += "\r\n";
  return head;
}

// Writes `range` of the content; a read that ends early is a failure.
Error CopyRange(HTTPResponse& response, const SeekableContent& content, const ByteRange& range,
                std::vector<char>& buffer) {
  std::int64_t at = range.start;
  const std::int64_t end = range.start + range.length;
  while (at < end) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(end - at, static_cast<std::int64_t>(buffer.size())));
    Result<std::size_t> got = content.read_at(buffer.data(), want, at);
    if (!got) return got.error();
    // An empty read would leave `at` unchanged and loop forever; it means the content is shorter
    // than its stated size.
    if (*got == 0) return Errorf("content ended at byte {} of {}", at, content.size);
    if (Error err = response.Write(std::string_view(buffer.data(), *got))) return err;
    at += static_cast<std::int64_t>(*got);
  }
  return {};
}

}  // namespace

// The last position is inclusive: start 2 and length 3 of 10 bytes give "bytes 2-4/10".
std::string ByteRange::content_range(std::int64_t size) const {
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

Result<std::vector<ByteRange>> ParseRange(std::string_view value, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (value.empty()) return ranges;
  // Another range unit than bytes is not ours to answer: the whole.
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || ToLowerASCII(value.substr(0, kUnit.size())) != kUnit) {
    return ranges;
  }
  value.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view spec = TrimOWS(value.substr(0, comma));
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return Fail(ErrRangeInvalid);
      std::string_view first = TrimOWS(spec.substr(0, dash));
      std::string_view last = TrimOWS(spec.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the final `last` bytes.
        std::optional<std::int64_t> suffix = Digits(last);
        if (!suffix) return Fail(ErrRangeInvalid);
        if (*suffix == 0 || size == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the resource covers all of it: 20 of 10 bytes gives start 0,
          // length 10.
          std::int64_t length = std::min(*suffix, size);
          ranges.push_back({size - length, length});
        }
      } else {
        std::optional<std::int64_t> start = Digits(first);
        if (!start) return Fail(ErrRangeInvalid);
        std::optional<std::int64_t> end;
        if (!last.empty()) {
          end = Digits(last);
          if (!end || *end < *start) return Fail(ErrRangeInvalid);
        }
        // Testing the start before clipping the end keeps the length at 1 or more: "5-100" of 10
        // bytes stops at 9 and has length 5.
        if (*start >= size) {
          no_overlap = true;
        } else {
          std::int64_t stop = end ? std::min(*end, size - 1) : size - 1;
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // One satisfiable range is enough to succeed. A list of nothing but commas reaches this point
  // with no_overlap unset and yields no ranges, which ServeContent answers with the whole.
  if (no_overlap && ranges.empty()) return Fail(ErrRangeNoOverlap);
  return ranges;
}

Error ServeContent(HTTPResponse& response, const HTTPRequest& request,
                   const SeekableContent& content, const RandomSource& random) {
  HTTPHeader& header = response.header();
  const std::int64_t size = content.size;
  const bool head_only = request.method == "HEAD";

  // Without an entity tag only "*" can match.
  if (std::string match = std::string(TrimOWS(request.header.Get("If-Match")));
      !match.empty() && match != "*") {
    response.WriteHeader(412);
    return {};
  }
  if (std::string(TrimOWS(request.header.Get("If-None-Match"))) == "*") {
    // The caller may have set these for a body that a 304 does not carry.
    header.Del("Content-Type");
    header.Del("Content-Length");
    response.WriteHeader(304);
    return {};
  }

  std::string range_value = request.header.Get("Range");
  // There is no validator, so an If-Range never matches; an empty resource
  // has no range to give.
  if (!request.header.Get("If-Range").empty() || size == 0) range_value.clear();
  Result<std::vector<ByteRange>> ranges = ParseRange(range_value, size);
  if (!ranges) {
    header.Set("Content-Range", fmt::format("bytes */{}", size));
    std::string body = ranges.error().text() + "\n";
    header.Set("Content-Type", "text/plain; charset=utf-8");
    header.Set("Content-Length", std::to_string(body.size()));
    response.WriteHeader(416);
    if (head_only) return {};
    return response.Write(body);
  }
  std::int64_t total = 0;
  // Ranges of 0-9 and 0-9 on 10 bytes add up to 20.
  for (const ByteRange& r : *ranges) total += r.length;
  // Asking for more than the whole (overlaps) gets the whole.
  if (total > size) ranges->clear();

  header.Set("Accept-Ranges", "bytes");
  std::vector<ByteRange> parts = *ranges;
  int status = 200;
  std::string boundary;
  // Read before the multipart branch replaces it, since the part heads carry the original type.
  const std::string content_type = header.Get("Content-Type");
  if (parts.empty()) {
    parts.push_back({0, size});
    header.Set("Content-Length", std::to_string(size));
  } else if (parts.size() == 1) {
    status = 206;
    header.Set("Content-Range", parts[0].content_range(size));
    header.Set("Content-Length", std::to_string(parts[0].length));
  } else {
    status = 206;
    // Drawn before WriteHeader, so a failure here returns with no status sent. The 15 bytes become
    // 30 hex digits.
    Result<std::string> bytes = random(15);
    if (!bytes) return bytes.error();
    boundary = HexEncode(*bytes);
    std::int64_t length = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      length += static_cast<std::int64_t>(PartHead(boundary, parts[i], size, content_type, i == 0).size()) +
                parts[i].length;
    }
    length += static_cast<std::int64_t>(("\r\n--" + boundary + "--\r\n").size());
    header.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    header.Set("Content-Length", std::to_string(length));
  }
  response.WriteHeader(status);
  if (head_only) return {};

  std::vector<char> buffer(static_cast<std::size_t>(
      std::clamp<std::int64_t>(size, 1, static_cast<std::int64_t>(kCopyBuffer))));
  Error err;
  // Only the multipart branch sets a boundary; the whole resource and a single range both sit in
  // parts[0].
  if (boundary.empty()) {
    err = CopyRange(response, content, parts[0], buffer);
  } else {
    for (std::size_t i = 0; i < parts.size() && !err; ++i) {
      err = response.Write(PartHead(boundary, parts[i], size, content_type, i == 0));
      if (!err) err = CopyRange(response, content, parts[i], buffer);
    }
    if (!err) err = response.Write("\r\n--" + boundary + "--\r\n");
  }
  // The status and Content-Length are already out, so a broken body can only be cut off, not
  // turned into an error answer.
  if (err) response.Abort();
  return err;
}

}  // namespace torvex::base
