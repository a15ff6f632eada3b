/*
 * Builds multipart/form-data bodies by plain concatenation: formPart writes one delimited part and
 * formBody joins finished parts, so both need the same boundary for the closing delimiter to
 * match.
 */
#include "public-shares/web/upload_form_testing.hpp"

namespace torvex::publicshares::web {

std::string formPart(std::string_view boundary, std::string_view name, std::string_view value,
                     std::optional<std::string_view> filename) {
  std::string out = "--" + std::string(boundary) +
                    "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (filename) out += "; filename=\"" + std::string(*filename) + "\"";
  out += "\r\n";
  if (filename) out += "Content-Type: application/octet-stream\r\n";
  // The empty line ends the part's headers, even when the value is empty.
  return out + "\r\n" + std::string(value) + "\r\n";
}

std::string formBody(std::string_view boundary, const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out + "--" + std::string(boundary) + "--\r\n";
}

}  // namespace torvex::publicshares::web
