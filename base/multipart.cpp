/*
 * Streams a multipart body through one fixed buffer, in which start_ and end_ bound the bytes not
 * yet consumed. fill() tops the buffer up, scan() finds how much of it is surely part data, and
 * readData() hands that out until it has consumed a delimiter. NextPart() drains whatever precedes
 * the next delimiter, reads the headers and opens the part; Read() then serves its data. The state
 * decides which of these steps is due, so a part has to be read before NextPart() is called again.
 */
#include "base/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "base/content_disposition.hpp"
#include "base/media_type.hpp"
#include "base/strings.hpp"

namespace torvex::base {

const Error ErrMultipart = Error::New("malformed multipart body");

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kMaxBoundary = 70;

Error malformed(std::string_view why) { return Wrapf(ErrMultipart, "{1}: {0}", why); }

}  // namespace

MultipartReader::MultipartReader(ByteSource source, std::string_view boundary)
    : source_(std::move(source)), delimiter_("\r\n--" + std::string(boundary)) {
  // At most delimiter_.size() - 1 bytes are held back as a possible delimiter, so the extra room
  // leaves at least kBufferSize for new data.
  buffer_.resize(kBufferSize + delimiter_.size());
  // The first delimiter may open the body: a virtual line break before it
  // lets one search find it there too.
  buffer_[0] = '\r';
  buffer_[1] = '\n';
  end_ = 2;
}

// Moves the unconsumed bytes to the front and asks the source once. It also succeeds without
// reading, at the end of input or with a full buffer, so callers that loop need a way out of their
// own.
Error MultipartReader::fill() {
  if (eof_) return {};
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    // Reading headers moves start_ past data_end_, so the subtraction is clamped at 0.
    data_end_ -= std::min(data_end_, start_);
    end_ -= start_;
    start_ = 0;
  }
  // A request for no bytes could return 0, which would be taken for the end of input.
  if (end_ == buffer_.size()) return {};
  Result<std::size_t> n = source_(buffer_.data() + end_, buffer_.size() - end_);
  if (!n) return n.error();
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

void MultipartReader::scan() {
  const std::string_view held(buffer_.data() + start_, end_ - start_);
  const std::size_t at = held.find(delimiter_);
  if (at != std::string_view::npos) {
    found_ = true;
    data_end_ = start_ + at;
    return;
  }
  found_ = false;
  // A tail shorter than the delimiter may be its beginning.
  const std::size_t keep = std::min(held.size(), delimiter_.size() - 1);
  // With the 7-byte delimiter "\r\n--XYZ" and 10 bytes held, 6 are kept back and the first 4 are
  // released as data.
  data_end_ = end_ - keep;
}

Result<std::size_t> MultipartReader::Read(char* out, std::size_t size) {
  // After the part's end this keeps returning 0 and does not touch the next part.
  if (state_ != State::kInPart) return std::size_t{0};
  return readData(out, size);
}

// `size` has to be above 0, since a result of 0 means the end of the data.
Result<std::size_t> MultipartReader::readData(char* out, std::size_t size) {
  for (;;) {
    scan();
    // Topped up first, so that a consumer reading in blocks gets whole
    // blocks rather than a block and a remnant.
    if (data_end_ - start_ < size && !found_ && !eof_ && (start_ > 0 || end_ < buffer_.size())) {
      if (Error err = fill()) return Fail(err);
      // The new bytes may complete a delimiter or release the tail held back before.
      scan();
    }
    if (data_end_ > start_) {
      const std::size_t n = std::min(size, data_end_ - start_);
      std::memcpy(out, buffer_.data() + start_, n);
      start_ += n;
      return n;
    }
    // Reached only once the data before the delimiter has been handed out.
    if (found_) {
      start_ += delimiter_.size();
      state_ = State::kAfterDelimiter;
      return std::size_t{0};
    }
    if (eof_) return Fail(malformed("body ends inside a part"));
    if (Error err = fill()) return Fail(err);
  }
}

ByteSource MultipartReader::PartSource() {
  // Captures `this`, so the reader must stay in place and outlive the source. The source follows
  // whichever part is current when it is called.
  return [this](char* out, std::size_t size) { return Read(out, size); };
}

Result<std::string> MultipartReader::readHeaderLine(std::size_t& budget) {
  for (;;) {
    const std::string_view held(buffer_.data() + start_, end_ - start_);
    const std::size_t at = held.find("\r\n");
    if (at != std::string_view::npos) {
      if (at + 2 > budget) return Fail(malformed("part headers too long"));
      budget -= at + 2;
      std::string line(held.substr(0, at));
      start_ += at + 2;
      return line;
    }
    // Without this check a line with no end would fill the buffer and the loop could not advance;
    // the budget, at most 8192, runs out well before that.
    if (held.size() > budget) return Fail(malformed("part headers too long"));
    if (eof_) return Fail(malformed("body ends inside part headers"));
    if (Error err = fill()) return Fail(err);
  }
}

Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  if (state_ == State::kDone) return std::optional<MultipartPart>();
  // The preamble, or what the caller left of the current part.
  char sink[4096];
  // Only errors matter here: readData() itself changes the state when it consumes the delimiter.
  while (state_ != State::kAfterDelimiter) {
    Result<std::size_t> n = readData(sink, sizeof sink);
    if (!n) return Fail(n.error());
  }
  // "--" closes the body; else optional padding and a line break.
  while (end_ - start_ < 2 && !eof_) {
    if (Error err = fill()) return Fail(err);
  }
  const std::string_view after(buffer_.data() + start_, end_ - start_);
  if (after.substr(0, 2) == "--") {
    // What follows the closing delimiter is not examined, and later calls return nullopt at once.
    state_ = State::kDone;
    return std::optional<MultipartPart>();
  }
  std::size_t budget = kMaxHeaderBytes;
  Result<std::string> first = readHeaderLine(budget);
  if (!first) return Fail(first.error());
  // The delimiter search matches a prefix, so a longer word that begins with the boundary ends up
  // here and is refused.
  if (first->find_first_not_of(" \t") != std::string::npos) {
    return Fail(malformed("text after a delimiter"));
  }
  MultipartPart part;
  bool disposed = false;
  for (;;) {
    Result<std::string> line = readHeaderLine(budget);
    if (!line) return Fail(line.error());
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return Fail(malformed("part header without a name"));
    const std::string name = ToLowerASCII(std::string_view(*line).substr(0, colon));
    const std::string value(TrimSpace(std::string_view(*line).substr(colon + 1)));
    if (name == "content-disposition") {
      // Two of them could name different fields, so neither is chosen.
      if (disposed) return Fail(malformed("two Content-Disposition headers"));
      disposed = true;
      Result<Disposition> d = ParseDisposition(value);
      if (!d) return Fail(Wrapf(ErrMultipart, "{1}: {0}", d.error().text()));
      // Only a form-data part names a field; others pass as nameless parts
      // the caller skips.
      if (d->Type == "form-data") {
        part.Name = d->param("name").value_or("");
        part.FileName = d->param("filename");
      }
    } else if (name == "content-type") {
      part.ContentType = value;
    }
  }
  // Set only after all headers are read; until then Read() returns 0.
  state_ = State::kInPart;
  return std::optional<MultipartPart>(std::move(part));
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  Result<MediaType> parsed = ParseMediaType(content_type);
  if (!parsed || parsed->type != "multipart/form-data") return Fail(malformed("not multipart/form-data"));
  // ParseMediaType has lowered the names, so "Boundary=" is found too, while the value keeps its
  // case.
  const auto boundary = parsed->params.find("boundary");
  if (boundary == parsed->params.end() || boundary->second.empty() ||
      boundary->second.size() > kMaxBoundary) {
    return Fail(malformed("no usable boundary"));
  }
  return boundary->second;
}

}  // namespace torvex::base
