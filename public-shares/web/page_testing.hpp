// Reading rendered pages back in tests.
#pragma once

#include <string>
#include <string_view>

namespace torvex::publicshares::web {

// Standard base64 of the SHA-256 of `text`, by OpenSSL's one-shot digest
// and encoder: independent of the code under test.
std::string OpenSSLHash(std::string_view text);

// The text between the first `open` and the next `close`, or a marker
// that matches nothing a page holds.
std::string Between(const std::string& text, std::string_view open, std::string_view close);

}  // namespace torvex::publicshares::web
