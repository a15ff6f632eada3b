/*
 * Collects page pieces in a buffer and writes them to the response. The calls append, escaping
 * outside text on the way, then let grown() send the buffer once it holds 32 KiB. After a failed
 * write flush() keeps the error and drops what follows, so a chain of calls needs no check until
 * its end.
 */
#include "public-shares/web/html.hpp"

#include "base/strings.hpp"

namespace torvex::publicshares::web::html {
namespace {

// Pieces this size go out while a page is still being written.
constexpr std::size_t kFlushAt = 32 * 1024;

bool SafeScheme(std::string_view scheme) {
  const std::string lower = base::ToLowerASCII(scheme);
  return lower == "http" || lower == "https" || lower == "mailto";
}

}  // namespace

// Works byte by byte: in UTF-8 the bytes of a multi-byte character are all 0x80 or above and match
// no case.
void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
}

std::string filterURL(std::string_view url) {
  // A scheme is what stands before the first ":" when no "/", "?" or "#"
  // comes earlier.
  const std::size_t end = url.find_first_of(":/?#");
  // "JavaScript:alert(1)" stops at offset 10 and is replaced; "a/b:c" stops at the slash and
  // stays.
  if (end != std::string_view::npos && url[end] == ':' && !SafeScheme(url.substr(0, end))) {
    return "#ZgotmplZ";
  }
  return std::string(url);
}

Writer& Writer::markup(Literal m) {
  buf_ += m.text();
  grown();
  return *this;
}

Writer& Writer::text(std::string_view t) {
  appendEscaped(buf_, t);
  grown();
  return *this;
}

Writer& Writer::attr(Literal name, std::string_view value) {
  buf_.push_back(' ');
  buf_ += name.text();
  buf_ += "=\"";
  appendEscaped(buf_, value);
  buf_.push_back('"');
  grown();
  return *this;
}

Writer& Writer::attr(Literal name, std::int64_t value) {
  return attr(name, std::to_string(value));
}

Writer& Writer::url(Literal name, std::string_view value) { return attr(name, filterURL(value)); }

// Skips only the scheme filter; attr still escapes the value.
Writer& Writer::url(Literal name, const TrustedURL& value) { return attr(name, value.text()); }

Writer& Writer::trusted(const TrustedMarkup& m) {
  buf_ += m.text();
  grown();
  return *this;
}

Writer& Writer::style(const TrustedStylesheet& css) {
  return enclosed("<style>", css.text(), "</style>");
}

Writer& Writer::script(const TrustedScript& js) {
  return enclosed("<script>", js.text(), "</script>");
}

// `body` goes in raw, so it must not contain the closing tag.
Writer& Writer::enclosed(std::string_view open, std::string_view body, std::string_view close) {
  buf_ += open;
  buf_ += body;
  buf_ += close;
  grown();
  return *this;
}

void Writer::grown() {
  if (buf_.size() >= kFlushAt) (void)flush();
}

base::Error Writer::flush() {
  if (!err_ && !buf_.empty()) err_ = w_.Write(buf_);
  // Cleared after an error too, or a long page would pile up in memory.
  buf_.clear();
  return err_;
}

}  // namespace torvex::publicshares::web::html
