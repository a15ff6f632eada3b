/*
 * Builds a throwaway server below one temporary directory and runs programs against it. SetUp
 * fills that directory with a Subversion repository, its working copy and a server.json.
 * NamespaceCommand then wraps a program so that it sees the directory's etc as /etc/torvex, while
 * the host's own /etc stays untouched. RunInNamespace and Control pass that command to RunCommand,
 * which captures the output and enforces the time limit, and ParseLine turns a worker's output
 * into a result. The methods share dir_, which stays empty until SetUp has made the directory, so
 * they must run after it.
 */
#include "tests/harness/worker_harness.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/files.hpp"

namespace torvex::e2e {

namespace v1 = control::v1;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWorker = TORVEX_WORKER_PATH;

// Runs inside the new mount namespace: /etc gets an overlay (its own upper
// layer per run, so that runs may overlap) so that the mount point
// /etc/torvex exists there only, then the fixture is bound over
// it and the program replaces the shell with the session entry's environment.
constexpr const char* kNamespaceScript =
    "set -e\n"
    "d=$1; shift\n"
    "u=$(mktemp -d \"$d/ns/run.XXXXXX\")\n"
    "mkdir \"$u/upper\" \"$u/work\"\n"
    "mount -t overlay overlay -o lowerdir=/etc,upperdir=$u/upper,workdir=$u/work /etc\n"
    "mkdir -p /etc/torvex\n"
    "mount --bind $d/etc /etc/torvex\n"
    "exec /usr/bin/env -i TMPDIR=$d/results PATH=/usr/bin:/bin \"$@\"\n";

}  // namespace

// Takes the command by value, so the overrides below leave the caller's copy alone; path,
// arguments, environment and standard input stay as the caller set them.
Outcome RunCommand(base::Command cmd, base::Duration bound) {
  // The capture limits are 8 MiB for standard output (8 << 20 = 8388608 bytes) and 1 MiB for
  // standard error.
  cmd.stdout_to = base::Output::Capture(8 << 20);
  cmd.stderr_to = base::Output::Capture(1 << 20);
  cmd.own_process_group = true;
  // Descendants that keep the pipes open (an sshd session, a daemon) do not
  // hold the run past the child's end.
  cmd.wait_delay = std::chrono::seconds(2);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), bound);
  base::Result<base::CommandResult> r = cmd.run(ctx);
  cancel();
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  // A command that could not be run yields the default Outcome, whose status is -1, so a caller
  // that compares with 0 fails too.
  if (!r) return {};
  // An expectation rather than an assertion: after a timeout the caller still gets the exit code
  // and the output captured up to then.
  EXPECT_FALSE(r->state.context_error)
      << Describe(cmd) << " still running after " << base::FormatDuration(bound)
      << "; killed\nstderr: " << r->stderr_data;
  return {r->state.exit_code, r->stdout_data, r->stderr_data};
}

std::string Describe(const base::Command& cmd) {
  std::string line = cmd.path;
  for (const std::string& arg : cmd.args) line += " " + arg;
  // A cut line is 403 characters long, 400 of the command and the three dots. Arguments are joined
  // with spaces and not quoted, so the text is for reading, not for pasting into a shell.
  return line.size() > 400 ? line.substr(0, 400) + "..." : line;
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode changes. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
  // chmod sets the exact mode whatever the umask is. A failed assertion leaves only this function;
  // the calling test goes on, marked as failed.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void WriteOnboardingRoot(const std::string& dir) {
  // The parent comes first, and each directory gets its own chmod because create_directories
  // applies the umask and would leave the group and others with access.
  for (const char* d : {"/onboarding", "/onboarding/tickets", "/onboarding/operations",
                        "/onboarding/audit"}) {
    fs::create_directories(dir + d);
    ASSERT_EQ(::chmod((dir + d).c_str(), 0700), 0);
  }
  WriteText(dir + "/onboarding/.toolchain.lock", "", 0600);
  WriteText(dir + "/secrets/otp-pepper", base::Base64Encode(std::string(32, 'p')) + "\n", 0600);
}

std::string Tool(const std::string& tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "/usr/bin/" + tool;
  cmd.args = args;
  // HOME points nowhere so that svn does not pick up the settings of whoever runs the tests. The
  // tool runs outside the private namespace and sees the host's /etc.
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  Outcome r = RunCommand(cmd);
  EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
  return r.out;
}

// The arguments are spliced in without escaping: payload must be complete JSON, and the other
// values must hold no quotes or backslashes.
std::string Ticket(const std::string& type, const std::string& payload,
                   const std::string& operation_id, const std::string& request_id,
                   const std::string& client) {
  return "{\"schema\":\"torvex.control/v1\",\"operation_id\":\"" + operation_id +
         "\",\"request_id\":\"" + request_id + "\",\"type\":\"" + type + "\",\"client_id\":\"" +
         client + "\",\"created_at\":\"2026-01-01T00:00:00Z\",\"payload\":" + payload + "}";
}

v1::Result ParseLine(const std::string& out) {
  EXPECT_FALSE(out.empty());
  if (out.empty()) return {};
  EXPECT_EQ(out.back(), '\n');
  // The first newline must also be the last character: "{}\n" has size 3 and its newline at 2,
  // while "a\nb\n" has size 4 and its first newline at 1, which fails.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line only: " << out;
  auto [result, err] = v1::ParseResult(out.substr(0, out.size() - 1));
  EXPECT_FALSE(err) << err.text() << ": " << out;
  return result;
}

void WorkerE2E::SetUp() {
  // The skip returns from this function only, with dir_ still empty. A derived SetUp has to check
  // IsSkipped() before it uses the fixture, and TearDown then has nothing to remove.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  base::Result<std::string> dir =
      base::testing::MakeReachableTempDir("worker-e2e-", fixture_parent_);
  ASSERT_TRUE(dir) << dir.error().text();
  dir_ = *dir;
  for (const char* d : {"etc", "secrets", "act", "repos", "results", "ns/upper", "ns/work"}) {
    fs::create_directories(dir_ + "/" + d);
  }
  WriteText(dir_ + "/secrets/otp-pepper", "cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHA=\n", 0600);
  Tool("svnadmin", {"create", dir_ + "/svc-repo"});
  Tool("svn", {"checkout", "-q", "file://" + dir_ + "/svc-repo", wc()});
  WriteView(kClient, "normal");
  WriteView(kReadOnlyClient, "ro");
  // svn add descends into the directory, so this one call schedules both views. They must be
  // written before it, and the commit must follow for the repository to hold them.
  Tool("svn", {"add", "-q", wc() + "/clients"});
  Tool("svn", {"commit", "-q", "-m", "views", wc()});
  // Uses onboarding_ and repositories_extra_ as they are now; a test that changes them later has
  // to call WriteConfig again.
  WriteConfig(dir_ + "/repos");
}

void WorkerE2E::TearDown() {
  // Mounts go before remove_all, which cannot delete a mount point. MNT_DETACH takes a mount out
  // of the tree even when something still uses it.
  if (!tmpfs_.empty()) ::umount2(tmpfs_.c_str(), MNT_DETACH);
  for (const std::string& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
  if (!dir_.empty()) fs::remove_all(dir_);
}

// Changes the working copy only; a view rewritten after SetUp reaches the service repository with
// the next commit.
void WorkerE2E::WriteView(const std::string& client, const std::string& role) {
  WriteText(wc() + "/clients/" + client + "/view.json",
            "{\n  \"schema\": \"torvex.client-view/v2\",\n  \"server_display_name\": "
            "\"Torvex Test\",\n  \"client_id\": \"" +
                client + "\",\n  \"realm_id\": \"" + kRealm +
                "\",\n  \"generation\": 1,\n  \"generated_at\": \"2026-01-01T00:00:00Z\",\n"
                "  \"client_role\": \"" +
                role + "\",\n  \"repositories\": [],\n  \"active_operations\": []\n}\n");
}

// Both extra strings follow a finished member directly, hence their leading comma, and an empty
// string leaves valid JSON. StorageE2E::Configure searches this text for the svnadmin_binary and
// svn_binary members, so their spelling and spacing must stay in step with it.
std::string WorkerE2E::ServerConfigText(const std::string& d, const std::string& wc_path,
                                        const std::string& repos_root,
                                        const OnboardingSettings& onboarding,
                                        const std::string& extra_members,
                                        const std::string& repositories_extra) {
  return
            "{\n"
            "\"schema\": \"torvex.server-toolchain/v2\",\n"
            "\"display_name\": \"Torvex Test\",\n"
            "\"root\": \"" +
                d +
                "/onboarding\",\n"
                "\"otp_pepper_file\": \"" +
                d +
                "/secrets/otp-pepper\",\n"
                "\"operation_ttl\": \"15m\", \"otp_attempts\": " +
                std::to_string(onboarding.otp_attempts) +
                ",\n"
                "\"reverse_port_first\": " +
                std::to_string(onboarding.reverse_port_first) +
                ", \"reverse_port_last\": " + std::to_string(onboarding.reverse_port_last) +
                ",\n"
                "\"activation\": {\"root\": \"" +
                d +
                "/act\",\n"
                "  \"authorized_keys_file\": \"" +
                d +
                "/act/authorized_keys\",\n"
                "  \"authz_file\": \"" +
                d +
                "/act/authz\",\n"
                "  \"service_working_copy\": \"" +
                wc_path +
                "\",\n"
                "  \"service_repository\": \"" +
                d +
                "/svc-repo\",\n"
                "  \"repository_name\": \"service\",\n"
                "  \"client_entry_path\": \"/usr/local/libexec/torvex/torvex-client-entry\",\n"
                "  \"svn_binary\": \"/usr/bin/svn\", \"svnserve_binary\": \"/usr/bin/svnserve\"},\n"
                "\"repositories\": {\"root\": \"" +
                repos_root +
                "\",\n"
                "  \"results_root\": \"" +
                d +
                "/results\",\n"
                "  \"data_authz_file\": \"" +
                d +
                "/repos-authz\",\n"
                "  \"svnadmin_binary\": \"/usr/bin/svnadmin\",\n"
                "  \"url_prefix\": \"svn+ssh://_torvex-data@files.example.org/repos/\"" +
                repositories_extra + "},\n"
                "\"invitation\": {\"server_id\": \"files-example\",\n"
                "  \"server_address\": \"files.example.org:2222\",\n"
                "  \"known_host\": \"[files.example.org]:2222 ssh-ed25519 "
                "AAAAC3NzaC1lZDI1NTE5AAAAIFt1dGVzdGtleWZvcnRvcnZleA\"},\n"
                "\"smtp\": {\"address\": \"smtp.example.org:587\", \"server_name\": "
                "\"smtp.example.org\",\n"
                "  \"from\": \"noreply@example.org\", \"tls\": \"starttls\", "
                "\"message_id_domain\": \"mail.example.org\"}" +
                extra_members + "\n}\n";
}

void WorkerE2E::WriteConfig(const std::string& repos_root, const std::string& extra_members,
                            const std::string& repositories_members) {
  WriteText(dir_ + "/etc/server.json",
            ServerConfigText(dir_, wc(), repos_root, onboarding_, extra_members,
                             repositories_extra_ + repositories_members));
}

base::Command WorkerE2E::NamespaceCommand(const std::vector<std::string>& argv) const {
  base::Command cmd;
  cmd.path = "/usr/bin/unshare";
  // After the script text, "sh" becomes $0 and dir_ becomes $1, which the script shifts away,
  // leaving argv as "$@". Private propagation keeps the script's mounts from reaching the host.
  // Each stage execs the next, so the process started here becomes the program itself, and its
  // exit status and signals are the program's.
  cmd.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", kNamespaceScript, "sh", dir_};
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  // This environment serves unshare and the script's mount calls; env -i replaces it before the
  // program starts.
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return cmd;
}

Outcome WorkerE2E::RunInNamespace(const std::vector<std::string>& argv, const std::string& input) {
  base::Command cmd = NamespaceCommand(argv);
  cmd.stdin_from = base::Input::Bytes(input);
  return RunCommand(cmd);
}

// Mounts in the test's own namespace, so a command started later inherits the tmpfs, while one
// already running in its private namespace does not see it.
std::string WorkerE2E::MountTmpfs(const std::string& name, const std::string& options) {
  const std::string path = dir_ + "/" + name;
  fs::create_directories(path);
  EXPECT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()), 0)
      << path << ": " << std::strerror(errno);
  mounts_.push_back(path);
  return path;
}

// The client on the command line is independent of the client_id inside the ticket, so a test can
// make the two differ.
Outcome WorkerE2E::Control(const std::string& input, const std::string& client) {
  return RunInNamespace({kWorker, "repository-control", client}, input);
}

// A failed copy marks the test as failed and returns an empty path, which the caller should not
// run.
std::string WorkerE2E::StageProgram(const std::string& program, const std::string& sub) {
  fs::create_directories(dir_ + "/" + sub);
  base::Result<std::string> staged = base::testing::StageProgram(program, dir_ + "/" + sub);
  EXPECT_TRUE(staged) << staged.error().text();
  return staged ? *staged : "";
}

// SetUp writes no policy file, so none exists until the first call; each further call replaces the
// phase.
void WorkerE2E::SetGatePhase(const std::string& phase) {
  WriteText(dir_ + "/act/capacity-write-policy.json",
            "{\"schema\":\"torvex.capacity-write-policy/v1\",\"phase\":\"" + phase +
                "\",\"changed_at\":\"2026-01-01T00:00:00Z\"}",
            0600);
}

}  // namespace torvex::e2e
