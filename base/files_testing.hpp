// Whole-file reads and writes for tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace torvex::base::testing {

// The file's bytes; empty when it cannot be read.
std::string ReadText(const std::string& path);

// Replaces the file's content with `text` and sets `mode` explicitly.
// Returns false on any failure.
bool WriteText(const std::string& path, std::string_view text, mode_t mode = 0600);

}  // namespace torvex::base::testing
