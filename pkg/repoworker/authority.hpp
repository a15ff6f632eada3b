// Atomic replacement of stored records.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::repoworker {

// Replaces the file at `path` with exactly `bytes`: a temporary
// ".publish-<random>.tmp" beside it (mode 0600), fsync, rename, fsync of the
// directory. Missing directories are made with mode 0700. A failure leaves
// the old file in place (a failed final directory flush is reported although
// the new file is already there).
base::Error atomicBytes(const std::string& path, std::string_view bytes);

// Removes the file at `path`; one that is already gone is no error.
base::Error removeIfPresent(const std::string& path);

// `value` in the indented stored-record form with one final line feed,
// written with atomicBytes. An encoding error writes nothing.
template <class T>
base::Error atomicJSON(const std::string& path, const T& value) {
  base::Result<std::string> text = base::json::EncodeIndented(value);
  if (!text) return text.error();
  text->push_back('\n');
  return atomicBytes(path, *text);
}

}  // namespace torvex::repoworker
