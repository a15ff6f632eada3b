/*
 * Compares the embedded upload script with its file in the source tree, and its hash with one made
 * by the openssl and base64 command-line tools, so the program's own hashing is not checked
 * against itself. TORVEX_SOURCE_DIR must name the source root.
 */
#include "public-shares/web/upload_form_script.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/command.hpp"
#include "base/context.hpp"
#include "base/strings.hpp"

namespace torvex::publicshares::web {
namespace {

// Runs one tool with `input` on its stdin, a ten-second deadline and room for 64 KiB of output.
// Failures here are not fatal: a tool that cannot be run gives "", which the caller's size checks
// then catch.
std::string Output(const std::string& path, std::vector<std::string> args, std::string input) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  base::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.stdin_from = base::Input::Bytes(std::move(input));
  cmd.stdout_to = base::Output::Capture(1 << 16);
  base::Result<base::CommandResult> result = cmd.run(ctx);
  cancel();
  EXPECT_TRUE(result.has_value()) << path;
  if (!result) return "";
  EXPECT_TRUE(result->state.success()) << path << ": " << base::ExitStatus(result->state);
  return result->stdout_data;
}

TEST(UploadFormScriptTest, HashIsOpensslOfTheSourceFile) {
  const char* root = std::getenv("TORVEX_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const std::string file =
      std::string(root) + "/public-shares/web/" + std::string(kUploadFormScriptPath);
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::ostringstream source;
  source << in.rdbuf();
  // What the page inlines is the file, byte for byte.
  EXPECT_EQ(uploadFormScript(), source.str());
  const std::string digest =
      Output("/usr/bin/openssl", {"dgst", "-sha256", "-binary", "--", file}, "");
  ASSERT_EQ(digest.size(), 32u);
  // base64 ends its output with a newline, hence the trim; 32 bytes make 11 groups of 4
  // characters, 44 with padding.
  const std::string expected(base::TrimSpace(Output("/usr/bin/base64", {}, digest)));
  EXPECT_EQ(expected.size(), 44u);
  EXPECT_EQ(uploadFormScriptHash(), expected);
}

}  // namespace
}  // namespace torvex::publicshares::web
