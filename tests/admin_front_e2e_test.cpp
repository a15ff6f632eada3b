// The command line of the built torvex-admin: flags, usages, the gate and
// the version report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/admin_harness.hpp"
#include "tests/harness/admin_state_fixture.hpp"

namespace torvex::e2e {
namespace {

// Runs the real executable as a child process and compares exit status, standard output and
// standard error with fixed text. Argument mistakes must end with 64, a held write gate with 75,
// and the version report with 0 even when installer files cannot be read. The gate test sets its
// phase before the first command, and the version tests first write an installer configuration
// that points at a state directory, then vary what the command can read there.
class AdminFrontE2E : public AdminE2E {};

// The installer's configuration (channel "beta") in <dir>/etc and its state
// directory, root's; the state directory's path.
std::string WriteInstallerFiles(const std::string& dir) {
  const std::string state = dir + "/install-state";
  std::filesystem::create_directories(state);
  // The mode is set explicitly because create_directories leaves it to the process umask.
  EXPECT_EQ(::chmod(state.c_str(), 0755), 0);
  // The state directory is known to the command only through this file, so losing the
  // configuration also loses the recorded release.
  WriteText(dir + "/etc/install.conf",
            "[repo]\nurl = https://releases.example.org/torvex\nchannel = beta\n[local]\n"
            "state_dir = " +
                state + "\n",
            0644);
  return state;
}

// A well-formed lower-case id: the rotate rows need it to get past the UUID check and reach the
// errors for --size and --age-days.
constexpr const char* kRepo = "12345678-aaaa-4bbb-8ccc-000000000001";

TEST_F(AdminFrontE2E, OneFlagTableOverEveryCommand) {
  // Rows pin both spellings of a flag (-ticket-id=x and --ticket-id) and the edges of ranges: for
  // --age-days, 0 and 106752 lie just outside the accepted 1 to 106751. The lock-guards row
  // differs from kRepo only in its capital letters and still gets the usage, so ids must be lower
  // case.
  const struct {
    std::vector<std::string> args;  // after -config <path>
    // 64 is EX_USAGE in sysexits.h, the conventional status for a wrong command line.
    int status;
    std::string err;  // how standard error starts
  } cases[] = {
      {{"ticket", "resend", "-ticket-id=x", "extra"},
       64,
       "usage: torvex-admin [-config path] ticket resend --ticket-id UUID\n"},
      {{"ticket", "revoke", "-h"},
       64,
       "usage: torvex-admin [-config path] ticket revoke --ticket-id UUID\n"},
      {{"client", "revoke", "--nope"},
       64,
       "flag provided but not defined: -nope\nusage: torvex-admin [-config path] client revoke "
       "--client-id UUID [--reason text]\n  -client-id"},
      {{"client", "revoke-realm", "--realm-id"}, 64, "flag needs an argument: -realm-id\n"},
      {{"repo", "prune", "--older-than", "-1h"},
       64,
       "torvex-admin repo prune: --older-than must not be negative\n"},
      {{"repo", "prune", "--older-than", "soon"}, 64, "invalid value \"soon\" for flag"},
      {{"repo", "rotate"}, 64, "usage: torvex-admin [-config path] repo rotate --repo-id UUID"},
      {{"repo", "rotate", "--repo-id", "  "}, 64, "usage: torvex-admin [-config path] repo rotate"},
      {{"repo", "rotate", "--repo-id", "x"},
       64,
       "torvex-admin repo rotate: --repo-id must be a UUID\n"},
      {{"repo", "rotate", "--repo-id", kRepo, "--size", "lots"}, 64, "torvex-admin repo rotate: "},
      {{"repo", "rotate", "--repo-id", kRepo, "--age-days", "0"},
       64,
       "torvex-admin repo rotate: --age-days must be positive\n"},
      {{"repo", "rotate", "--repo-id", kRepo, "--age-days", "106752"},
       64,
       "torvex-admin repo rotate: --age-days must be at most 106751\n"},
      {{"repo", "lock-guards", "--repo-id", "12345678-AAAA-4bbb-8ccc-000000000001",
        "--owner-realm-id", kRealm},
       64,
       "usage: torvex-admin [-config path] repo lock-guards --repo-id UUID --owner-realm-id UUID "
       "[--apply]\n"},
      {{"repo", "reap-passports", "--repo-id", kRepo},
       64,
       "usage: torvex-admin [-config path] repo reap-passports --repo-id UUID --owner-realm-id "
       "UUID [--path relative-path]\n"},
      {{"repo", "reap-lock-requests", "x"}, 64, ""},
      {{"erasure", "complete"},
       64,
       "usage: torvex-admin [-config path] erasure complete --operation-id UUID "
       "[--partially-retained]\n"},
      {{"erasure", "complete", "--operation-id="},
       64,
       "usage: torvex-admin [-config path] erasure complete --operation-id UUID "
       "[--partially-retained]\n"},
      {{"ticket", "list", "x"}, 64, "usage: torvex-admin [-config path] ticket list\n"},
      {{"ticket", "create", "--ttl", "1h", "a@example.org"},
       64,
       "usage: torvex-admin [-config path] ticket create <e-mail> [--ttl 24h] "
       "[--join-realm-alias <alias>]\n  the e-mail must come first, before any flags\n"},
      {{"ticket", "create", ""}, 64, "usage: torvex-admin [-config path] ticket create <e-mail>"},
      {{"ticket", "create", "a@example.org", "--email", "b@example.org"},
       64,
       "usage: torvex-admin [-config path] ticket create <e-mail>"},
      {{"ticket", "create", "a@example.org", "x"},
       64,
       "usage: torvex-admin [-config path] ticket create <e-mail>"},
      {{"operation", "inspect", "--operation-id", "x", "y"},
       64,
       "usage: torvex-admin [-config path] operation inspect --operation-id UUID\n"},
  };
  for (const auto& c : cases) {
    // Reads args[0] and args[1], so a row needs at least two words.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.err);
    Outcome run = Admin(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Usage lines are followed by the flag list.
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    // Every string starts with the empty string, so the prefix check above cannot fail for a row
    // that expects silence; this exact comparison does the work there.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(run.out, "");
  }
  // None of them came near the gate.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/act/.capacity-writers"));
}

TEST_F(AdminFrontE2E, HeldWritesStopEveryGatedCommandBeforeItOpensState) {
  // Must precede the runs: the commands below are otherwise well formed enough to go on to real
  // work.
  SetGatePhase("held");
  // The ticket id "x" is no UUID, yet the expected answer is the gate's, so the gate is consulted
  // before such an id is complained about.
  const std::vector<std::vector<std::string>> commands = {
      {"ticket", "create", "a@example.org"},
      {"ticket", "revoke", "--ticket-id", "x"},
      {"client", "revoke", "--client-id", kRealm, "--reason", "r"},
      {"repo", "prune"},
      {"repo", "reap-lock-requests"},
      {"repo", "lock-guards", "--repo-id", kRepo, "--owner-realm-id", kRealm},
      {"erasure", "complete", "--operation-id", kRepo},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    Outcome run = Admin(command);
    // 75 is EX_TEMPFAIL: the caller may try again later, unlike the 64 of a wrong command line.
    EXPECT_EQ(run.status, 75);
    EXPECT_EQ(run.err, "server capacity write stop: server writes are held for storage recovery\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(AdminFrontE2E, VersionReportsTheBuildAndTheInstallerFiles) {
  const std::string state = WriteInstallerFiles(dir_);
  WriteText(state + "/state.json", "{\"installed_release\": \"0.9.1\"}\n", 0600);
  // Shared by all the reports, since version and platform do not depend on the installer files.
  const std::string head =
      std::string("torvex-admin ") + TORVEX_PROJECT_VERSION + "\nplatform: linux/amd64\n";
  // In the second row the configuration is missing, so both values are unknown, but only one line
  // is printed: the state is not reported as a second failure.
  const struct {
    std::vector<std::string> argv;
    std::string out;
    std::string err;
  } cases[] = {
      {{"version"}, head + "update_channel: beta\nrecorded_release: 0.9.1\n", ""},
      {{"--version", "-install-config=/etc/torvex/missing.conf"},
       head + "update_channel: unknown\nrecorded_release: unknown\n",
       "torvex-admin version: installer configuration unavailable; update channel and recorded "
       "release are unknown\n"},
  };
  for (const auto& c : cases) {
    // The command is built by hand because version runs here without the -config path that Admin
    // puts before its arguments.
    std::vector<std::string> argv = {TORVEX_ADMIN_PATH};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    Outcome run = RunInNamespace(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // A state the installer could not have written is no state.
  ASSERT_EQ(::chmod((state + "/state.json").c_str(), 0644), 0);
  // Only the mode of state.json has changed from 0600 to 0644. The channel comes from the
  // configuration and stays "beta", while the release is dropped although its text is the same.
  Outcome unsafe = RunInNamespace({TORVEX_ADMIN_PATH, "-version"});
  EXPECT_EQ(unsafe.status, 0);
  EXPECT_EQ(unsafe.out, head + "update_channel: beta\nrecorded_release: unknown\n");
  EXPECT_EQ(unsafe.err,
            "torvex-admin version: installer state unavailable; recorded release is unknown\n");

  // The first element names its type because the loop deduces the list's element type from it; the
  // second can then be bare braces.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"version", "x"}, {"version", "--nope"}}) {
    std::vector<std::string> argv = {TORVEX_ADMIN_PATH};
    argv.insert(argv.end(), bad.begin(), bad.end());
    Outcome run = RunInNamespace(argv);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
  }
  // The loop leaves standard error unchecked, as its two cases need not agree; a stray word after
  // version must print nothing at all.
  Outcome silent = RunInNamespace({TORVEX_ADMIN_PATH, "version", "x"});
  EXPECT_EQ(silent.err, "");
}

// GoogleTest ties a suite name to one fixture class, so the case that needs AdminStateE2E gets a
// suite of its own.
class AdminFrontStateE2E : public AdminStateE2E {};

TEST_F(AdminFrontStateE2E, VersionAsTheStateAccountOverAnInstallerStateItCannotRead) {
  const std::string state = WriteInstallerFiles(dir_);
  // The installer's own state, root's and private.
  WriteText(state + "/state.json", "{\"installed_release\": \"0.9.1\"}\n", 0600);
  // With sh -c, the word after the script becomes $0 and dir_ becomes $1; the command to run
  // follows from $2 on.
  std::vector<std::string> argv = {"/bin/sh", "-c", kLibexecScript, "sh", dir_};
  // The words that switch the account must stand before the executable they apply to.
  for (const std::string& arg : AsStateAccount("_torvex-state")) argv.push_back(arg);
  argv.insert(argv.end(), {admin_, "version"});
  Outcome run = RunInNamespace(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  // The configuration is 0644 and still yields the channel; only the 0600 state file is out of the
  // account's reach, and the report still exits with 0.
  EXPECT_EQ(run.out, std::string("torvex-admin ") + TORVEX_PROJECT_VERSION +
                         "\nplatform: linux/amd64\nupdate_channel: beta\nrecorded_release: "
                         "unknown\n");
  EXPECT_EQ(run.err,
            "torvex-admin version: installer state unavailable; recorded release is unknown\n");
}

}  // namespace
}  // namespace torvex::e2e
