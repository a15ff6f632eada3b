// Whole-file reads and writes for tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace torvex::base::testing {

// The file's bytes; empty when it cannot be read.
std::string ReadText(const std::string& path);

// The source tree: TORVEX_SOURCE_DIR when set (ctest sets it), else the tree
// the test was built from, so that a test binary also runs by hand.
std::string SourceDir();

// Replaces the file's content with `text` and sets `mode` explicitly.
// Returns false on any failure.
bool WriteText(const std::string& path, std::string_view text, mode_t mode = 0600);

}  // namespace torvex::base::testing
