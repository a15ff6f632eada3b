// A private server for end-to-end tests of the built programs: a fixture
// configuration bound over /etc/torvex inside a private mount namespace, a
// real service repository with its working copy, a gate root and a results
// root, all below one temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/child_testing.hpp"
#include "base/command.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::e2e {

inline constexpr const char* kClient = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kReadOnlyClient = "11111111-2222-4333-8444-666666666666";
inline constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr const char* kOperation = "99999999-2222-4333-8444-555555555555";
inline constexpr const char* kRequest = "88888888-2222-4333-8444-555555555555";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the command with standard output and error captured, in its own
// process group. A command still running after `bound` fails the test,
// named, and its process group is killed.
Outcome RunCommand(base::Command cmd, base::Duration bound = base::testing::kChildBound);
// The command line for a failure message.
std::string Describe(const base::Command& cmd);
// Writes `text` to `path`, creating parents, and sets its mode.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644);
// What ServerConfigText's configuration needs below `dir` for the loader:
// the private onboarding store with its lock file, and the one-time-code
// pepper (base64 of 32 bytes).
void WriteOnboardingRoot(const std::string& dir);
// Runs /usr/bin/<tool> with a neutral environment and expects success.
std::string Tool(const std::string& tool, const std::vector<std::string>& args);
// A control ticket envelope around `payload` (JSON text).
std::string Ticket(const std::string& type, const std::string& payload,
                   const std::string& operation_id = kOperation,
                   const std::string& request_id = kRequest, const std::string& client = kClient);
// The one result line a request printed.
control::v1::Result ParseLine(const std::string& out);

// Fixture: a server below a temporary directory with two client views
// (kClient "normal", kReadOnlyClient "ro") of kRealm committed to the
// service repository and a server.json in etc/.
class WorkerE2E : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string wc() const { return dir_ + "/act/service-wc"; }
  void WriteView(const std::string& client, const std::string& role);
  // The onboarding settings WriteConfig writes; a test may change them
  // before calling it.
  struct OnboardingSettings {
    std::int64_t otp_attempts = 5;
    std::int64_t reverse_port_first = 20000;
    std::int64_t reverse_port_last = 20010;
  };
  // Writes etc/server.json with `onboarding_`; `extra_members` (JSON members
  // with a leading comma) are added at the top level, `repositories_members`
  // likewise to the repositories section.
  void WriteConfig(const std::string& repos_root, const std::string& extra_members = "",
                   const std::string& repositories_members = "");
  // torvex-worker repository-control <client> with `input` on standard
  // input, as the client session entry starts it.
  Outcome Control(const std::string& input, const std::string& client = kClient);
  // Any program, run in the private namespace with TMPDIR and PATH only.
  Outcome RunInNamespace(const std::vector<std::string>& argv, const std::string& input = "");
  // The command RunInNamespace runs, for a caller that starts it itself.
  base::Command NamespaceCommand(const std::vector<std::string>& argv) const;
  // A tmpfs mounted at <dir>/<name> with the mount options given (such as
  // "size=8m,nr_inodes=64"), unmounted at tear-down; returns its path.
  std::string MountTmpfs(const std::string& name, const std::string& options);
  void SetGatePhase(const std::string& phase);
  // `program` copied into <dir>/<sub> for a program run as another account
  // (base::testing::StageProgram); the copy's path.
  std::string StageProgram(const std::string& program, const std::string& sub = "libexec");

  // Where SetUp makes the fixture directory (mode 0755): a directory every
  // account can reach, whatever TMPDIR says.
  std::string fixture_parent_ = "/tmp";

  std::string dir_;
  std::string tmpfs_;
  std::vector<std::string> mounts_;
  OnboardingSettings onboarding_;
  // Members (with a leading comma) that WriteConfig adds to the
  // "repositories" section.
  std::string repositories_extra_;

 public:
  // The server.json WriteConfig writes for a fixture below `dir` with its
  // service working copy at `wc`.
  static std::string ServerConfigText(const std::string& dir, const std::string& wc,
                                      const std::string& repos_root,
                                      const OnboardingSettings& onboarding,
                                      const std::string& extra_members = "",
                                      const std::string& repositories_extra = "");
};

}  // namespace torvex::e2e
