// Writing HTML by hand without templates: outside text is escaped where it
// lands, and the few values inserted as they stand carry their own types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http.hpp"

namespace torvex::publicshares::web::html {

// Markup and attribute names written into the program itself; only a
// literal converts.
class Literal {
 public:
  consteval Literal(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  [[nodiscard]] constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Values inserted without escaping or filtering. Their producers build them
// only from embedded assets, the program's own stylesheets and script, and
// checked branding.
template <class Tag>
class Trusted {
 public:
  Trusted() = default;
  explicit Trusted(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  friend bool operator==(const Trusted&, const Trusted&) = default;

 private:
  std::string text_;
};

using TrustedMarkup = Trusted<struct MarkupTag>;
using TrustedStylesheet = Trusted<struct StylesheetTag>;
using TrustedScript = Trusted<struct ScriptTag>;
using TrustedURL = Trusted<struct URLTag>;

// Element text and attribute values: & < > " ' as references, NUL as
// U+FFFD.
void appendEscaped(std::string& out, std::string_view text);

// A URL from outside for an href or src: one with a scheme other than
// http, https or mailto becomes "#ZgotmplZ".
std::string filterURL(std::string_view url);

// Collects a page and passes it on in pieces; a failed write stops the
// passing on, and the first error is kept.
class Writer {
 public:
  explicit Writer(base::HTTPResponse& w) : w_(w) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { (void)flush(); }

  Writer& markup(Literal m);
  Writer& text(std::string_view t);
  // ` name="value"` with the value escaped.
  Writer& attr(Literal name, std::string_view value);
  Writer& attr(Literal name, std::int64_t value);
  Writer& url(Literal name, std::string_view value);
  Writer& url(Literal name, const TrustedURL& value);
  Writer& trusted(const TrustedMarkup& m);
  // The whole element, the stylesheet byte for byte between the tags.
  Writer& style(const TrustedStylesheet& css);
  Writer& script(const TrustedScript& js);

  base::Error flush();
  [[nodiscard]] const base::Error& error() const { return err_; }

 private:
  void grown();
  Writer& enclosed(std::string_view open, std::string_view body, std::string_view close);

  base::HTTPResponse& w_;
  std::string buf_;
  base::Error err_;
};

}  // namespace torvex::publicshares::web::html
