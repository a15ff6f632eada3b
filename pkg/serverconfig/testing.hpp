// Test helpers: a private temp directory, files with exact modes, and the
// real tools the fixtures are made with.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/files_testing.hpp"

namespace torvex::serverconfig::testing {

// A temp dir removed at destruction.
class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("serverconfig-") {}
};

// Writes `content` to `path` (parents made) and sets exactly `mode`.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600);
std::string ReadFile(const std::string& path);

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs /usr/bin/<tool> with a minimal environment and standard input from
// /dev/null.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args);

}  // namespace torvex::serverconfig::testing

namespace torvex::serverconfig::testing {

// A server.json of schema torvex.server-toolchain/v2, one member per line,
// that LoadFor accepts when no secret or tool check is asked for: none of
// the files it names needs to exist. Its display_name holds "&", "<" and
// ">" and its invitation.server_id is "files-example".
std::string MinimalServerJSON();

}  // namespace torvex::serverconfig::testing
