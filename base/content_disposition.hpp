// The Content-Disposition header in the MIME parameter forms (RFC 2045,
// RFC 2231): written with a file name for a download, and read from a
// multipart part, with extended values ("filename*=utf-8''...") decoded and
// preferred over the plain ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace torvex::base {

// `type` ("attachment") with filename=<name>: a bare token when the name is
// one; a quoted string (backslash before '"' and '\') when it is printable
// ASCII and tabs; else filename*=utf-8'' with the bytes percent-encoded in
// upper-case hexadecimal.
std::string ContentDisposition(std::string_view type, std::string_view filename);

struct Disposition {
  std::string Type;  // lower case
  // Lower-case names, extended values decoded and stored under the plain
  // name in place of a plain value; each name at most once.
  std::vector<std::pair<std::string, std::string>> Params;

  [[nodiscard]] std::optional<std::string> param(std::string_view name) const;
};

// The media-type parameter grammar; also refused: an extended value of a
// charset other than UTF-8 or US-ASCII or with a bad escape, and a decoded
// value that is not UTF-8.
[[nodiscard]] Result<Disposition> ParseDisposition(std::string_view value);

}  // namespace torvex::base
