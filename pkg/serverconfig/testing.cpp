/*
 * Provides helpers for the tests: files with an exact mode, whole-file reads, external tools run
 * with a fixed environment, and a sample server configuration. Problems in writing a file or
 * running a tool are reported as test failures from inside the helper.
 */
#include "pkg/serverconfig/testing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "base/files.hpp"

namespace torvex::serverconfig::testing {

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Removing first replaces an old file that may be read-only, and takes away a link itself
  // instead of writing through to its target.
  std::filesystem::remove(path);
  {
    // The inner scope closes the stream before the mode is set.
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }
  // The mode is set last because the umask can alter it at creation, and one such as 0400 would
  // stop an ordinary user from opening the file for writing.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "/usr/bin/" + tool;
  cmd.args = args;
  // PATH and HOME are fixed, so the caller's own values are not what the tool is given.
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  // Each stream has its own capture limit of 1 << 20 = 1048576 bytes.
  cmd.stdout_to = base::Output::Capture(1 << 20);
  cmd.stderr_to = base::Output::Capture(1 << 20);
  base::Result<base::CommandResult> run = cmd.run(base::Background());
  if (!run) {
    // ASSERT macros need a void function, so the failure is recorded and an empty result returned.
    ADD_FAILURE() << tool << ": " << run.error().text();
    return {};
  }
  return {run->state.exit_code, run->stdout_data, run->stderr_data};
}

}  // namespace torvex::serverconfig::testing

namespace torvex::serverconfig::testing {

// The text starts directly with "{" and ends in a line feed. The objects public_shares and upload
// are present but empty, and the bracketed host and port in known_host match server_address.
std::string MinimalServerJSON() {
  return R"({
  "schema": "torvex.server-toolchain/v2",
  "display_name": "Files & More <Test>",
  "root": "/var/torvex-onboarding",
  "otp_pepper_file": "/etc/torvex/otp-pepper",
  "operation_ttl": "15m",
  "otp_attempts": 5,
  "reverse_port_first": 20000,
  "reverse_port_last": 20010,
  "activation": {
    "root": "/var/torvex-activation",
    "authorized_keys_file": "/var/torvex-activation/authorized_keys",
    "authz_file": "/var/torvex-activation/authz",
    "service_working_copy": "/var/torvex-activation/service-wc",
    "service_repository": "/srv/torvex/service",
    "repository_name": "service",
    "client_entry_path": "/usr/local/libexec/torvex/torvex-client-entry",
    "svn_binary": "/usr/bin/svn",
    "svnserve_binary": "/usr/bin/svnserve"
  },
  "repositories": {
    "root": "/srv/torvex/repos",
    "results_root": "/var/torvex-results",
    "url_prefix": "svn+ssh://_torvex-data@files.example.org/repos/",
    "recovery_admin_contact": "ops@example.org"
  },
  "invitation": {
    "server_id": "files-example",
    "server_address": "files.example.org:2222",
    "known_host": "[files.example.org]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample"
  },
  "smtp": {
    "address": "smtp.example.org:587",
    "server_name": "smtp.example.org",
    "from": "noreply@example.org",
    "message_id_domain": "example.org",
    "tls": "starttls"
  },
  "public_shares": {},
  "upload": {},
  "mobile": {
    "temp_root": "/var/torvex-mobile/tmp"
  }
}
)";
}

}  // namespace torvex::serverconfig::testing
