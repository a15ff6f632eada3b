#include "pkg/serverconfig/testing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "base/files.hpp"

namespace torvex::serverconfig::testing {

TempDir::TempDir() {
  base::Result<std::string> dir = base::MakeTempDir("serverconfig-");
  if (!dir) ADD_FAILURE() << dir.error().text();
  path_ = dir ? *dir : "/nonexistent";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "/usr/bin/" + tool;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  cmd.stdout_to = base::Output::Capture(1 << 20);
  cmd.stderr_to = base::Output::Capture(1 << 20);
  base::Result<base::CommandResult> run = cmd.run(base::Background());
  if (!run) {
    ADD_FAILURE() << tool << ": " << run.error().text();
    return {};
  }
  return {run->state.exit_code, run->stdout_data, run->stderr_data};
}

}  // namespace torvex::serverconfig::testing
