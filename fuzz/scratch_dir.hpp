// The scratch directory of a fuzz target: made on first use, removed with
// everything in it when the target exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "fuzz/fuzz_check.hpp"

namespace torvex::fuzz {

// One per target: `prefix` and `parent` (empty: $TMPDIR or /tmp) count on
// the first call only. The path is never destroyed, since a handler
// registered while a static is being built runs after that static's
// destructor.
inline const std::string& scratchDir(const char* prefix, const char* parent = "") {
  static const std::string* const dir = [&] {
    base::Result<std::string> made = base::MakeTempDir(prefix, parent);
    check(made.has_value(), "no scratch directory");
    const std::string* path = new std::string(*std::move(made));
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return path;
  }();
  return *dir;
}

}  // namespace torvex::fuzz
