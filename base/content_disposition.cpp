#include "base/content_disposition.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace torvex::base {

namespace {

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool TokenChar(unsigned char c) {
  return c > ' ' && c < 0x7F && kTSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

// What an RFC 2231 value may hold unescaped.
bool AttributeChar(unsigned char c) {
  return TokenChar(c) && c != '*' && c != '\'' && c != '%';
}

}  // namespace

std::string ContentDisposition(std::string_view type, std::string_view filename) {
  std::string out(type);
  const auto bytes = [&](auto pred) {
    return std::all_of(filename.begin(), filename.end(),
                       [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  if (!filename.empty() && bytes(TokenChar)) {
    out += "; filename=";
    out += filename;
  } else if (bytes([](unsigned char c) { return (c >= ' ' && c < 0x7F) || c == '\t'; })) {
    out += "; filename=\"";
    for (char c : filename) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out += "; filename*=utf-8''";
    for (char c : filename) {
      auto u = static_cast<unsigned char>(c);
      if (AttributeChar(u)) {
        out += c;
      } else {
        out += fmt::format("%{:02X}", u);
      }
    }
  }
  return out;
}

}  // namespace torvex::base
