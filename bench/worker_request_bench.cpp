// One GET_GUI_BLOB request served by torvex-worker as a whole process, as
// the client session entry starts it (private mount namespace with the
// fixture configuration over /etc/torvex, TMPDIR and PATH only), against
// the same start of /bin/true as the floor. The counter "x_baseline" is the
// ratio. Needs root; without it the case is skipped.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "bench/ratio.hpp"

namespace {

namespace base = torvex::base;
namespace bench = torvex::bench;
namespace fs = std::filesystem;

// Builds one throwaway directory holding a repository, its working copy and a configuration, then
// starts programs against it through Fixture::Run. The benchmark checks for root and the fixture's
// ok flag, times /bin/true through Run once, and then times the worker through the same Run. Both
// figures thus contain the cost of unshare, the shell and the mounts, and their ratio shows what
// the worker itself adds.
constexpr const char* kClient = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// $1 is the fixture directory; after the shift, "$@" is the program to start. The overlay has to
// come first, so that mkdir writes into ns/upper and not into the host's /etc. With set -e a
// failed mount ends the script before the program could run against the host's own configuration.
constexpr const char* kNamespaceScript =
    "set -e\n"
    "d=$1; shift\n"
    "mount -t overlay overlay -o lowerdir=/etc,upperdir=$d/ns/upper,workdir=$d/ns/work /etc\n"
    "mkdir -p /etc/torvex\n"
    "mount --bind $d/etc /etc/torvex\n"
    "exec /usr/bin/env -i TMPDIR=$d/results PATH=/usr/bin:/bin \"$@\"\n";

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mode is set; chmod is needed because the umask limits the mode at creation.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// True only when the tool could be started and exited with success. HOME names no real directory,
// which keeps the user's own Subversion settings out of the fixture.
bool Tool(const std::string& tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "/usr/bin/" + tool;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  return r && r->state.success();
}

// The service repository, its working copy with the client's view, and the
// configuration naming them.
class Fixture {
 public:
  Fixture() {
    base::Result<std::string> dir = base::MakeTempDir("worker-bench-");
    if (!dir) return;
    d_ = *dir;
    // overlayfs needs its upper and work directories on one filesystem, hence both under ns.
    for (const char* sub : {"etc", "act", "repos", "results", "ns/upper", "ns/work"}) {
      fs::create_directories(d_ + "/" + sub);
    }
    Write(d_ + "/secrets/otp-pepper", base::Base64Encode(std::string(32, 'p')) + "\n", 0600);
    const std::string wc = d_ + "/act/service-wc";
    // The && chain stops at the first failure: a checkout without a repository is never tried.
    ok_ = Tool("svnadmin", {"create", d_ + "/svc"}) &&
          Tool("svn", {"checkout", "-q", "file://" + d_ + "/svc", wc});
    Write(wc + "/clients/" + kClient + "/view.json",
          std::string(R"({"schema":"torvex.client-view/v2","server_display_name":"Files",)") +
              "\"client_id\":\"" + kClient + "\",\"realm_id\":\"" + kRealm +
              R"(","generation":1,"generated_at":"2026-01-01T00:00:00Z",)"
              R"("client_role":"normal","repositories":[],"active_operations":[]})");
    // The view file must be on disk by now, since adding the clients directory takes in what lies
    // below it.
    ok_ = ok_ && Tool("svn", {"add", "-q", wc + "/clients"}) &&
          Tool("svn", {"commit", "-q", "-m", "view", wc});
    Write(
        d_ + "/etc/server.json",
        "{\"schema\": \"torvex.server-toolchain/v2\", \"display_name\": \"Files\",\n"
        "\"root\": \"" +
            d_ + "/onboarding\", \"otp_pepper_file\": \"" + d_ +
            "/secrets/otp-pepper\",\n"
            "\"operation_ttl\": \"15m\", \"otp_attempts\": 5, \"reverse_port_first\": 20000, "
            "\"reverse_port_last\": 20010,\n"
            "\"activation\": {\"root\": \"" +
            d_ + "/act\", \"authorized_keys_file\": \"" + d_ + "/act/keys\", \"authz_file\": \"" +
            d_ + "/act/authz\", \"service_working_copy\": \"" + wc +
            "\", \"service_repository\": \"" + d_ +
            "/svc\", \"repository_name\": \"service\", \"client_entry_path\": "
            "\"/usr/local/libexec/torvex/torvex-client-entry\", \"svn_binary\": \"/usr/bin/svn\", "
            "\"svnserve_binary\": \"/usr/bin/svnserve\"},\n"
            "\"repositories\": {\"root\": \"" +
            d_ + "/repos\", \"results_root\": \"" + d_ + "/results\", \"data_authz_file\": \"" +
            d_ +
            "/authz\", \"svnadmin_binary\": \"/usr/bin/svnadmin\", \"url_prefix\": "
            "\"svn+ssh://_torvex-data@files.example.org/repos/\"},\n"
            "\"invitation\": {\"server_id\": \"files-example\", \"server_address\": "
            "\"files.example.org:2222\", \"known_host\": \"[files.example.org]:2222 ssh-ed25519 "
            "AAAAC3NzaC1lZDI1NTE5AAAAIFt1dGVzdGtleWZvcnRvcnZleA\"},\n"
            "\"smtp\": {\"address\": \"smtp.example.org:587\", \"server_name\": "
            "\"smtp.example.org\", \"from\": \"noreply@example.org\", \"tls\": \"starttls\", "
            "\"message_id_domain\": \"mail.example.org\"}}\n");
  }
  ~Fixture() {
    // d_ is empty when no temporary directory could be made. The mounts existed only in the
    // children's namespaces, so the removal does not descend into them.
    if (!d_.empty()) fs::remove_all(d_);
  }

  // Runs `program args...` inside the namespace with the ticket on stdin;
  // `answers`: it must also print something.
  bool Run(const std::vector<std::string>& program, bool answers) const {
    base::Command cmd;
    cmd.path = "/usr/bin/unshare";
    // After the -c script, "sh" becomes $0 and d_ becomes $1; the program appended next ends up in
    // "$@". Private propagation keeps the mounts from reaching the host.
    cmd.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", kNamespaceScript, "sh", d_};
    cmd.args.insert(cmd.args.end(), program.begin(), program.end());
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    cmd.stdin_from = base::Input::Bytes(ticket_);
    cmd.stdout_to = base::Output::Capture(1 << 16);
    base::Result<base::CommandResult> r = cmd.run(base::Background());
    return r && r->state.success() && (!answers || !r->stdout_data.empty());
  }

  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string d_;
  bool ok_ = false;
  // Each run sends these same ids; the client id must match the view's path and the worker's last
  // argument.
  std::string ticket_ = std::string(R"({"schema":"torvex.control/v1","operation_id":)") +
                        R"("99999999-2222-4333-8444-555555555555","request_id":)"
                        R"("88888888-2222-4333-8444-555555555555","type":"GET_GUI_BLOB",)"
                        "\"client_id\":\"" +
                        kClient + R"(","created_at":"2026-01-01T00:00:00Z","payload":{}})";
};

const Fixture& fixture() {
  // Built on the first call and removed at normal exit.
  static Fixture f;
  return f;
}

void BM_GetGuiBlobRequest(benchmark::State& state) {
  // The root test comes first, so an unprivileged run never builds the fixture.
  if (::geteuid() != 0 || !fixture().ok()) {
    state.SkipWithError("needs root, svn and svnadmin");
    return;
  }
  // The floor: the same namespace and environment, then /bin/true.
  static const double floor_ns = bench::TimeNs([] { return fixture().Run({"/bin/true"}, false); });
  const double per = bench::MeasureAgainst(state, floor_ns, [] {
    return fixture().Run({TORVEX_WORKER_PATH, "repository-control", kClient}, true);
  });
  // Nanoseconds to milliseconds: 12,500,000 becomes 12.5.
  state.counters["ms_per_request"] = per / 1e6;
}
// The work happens in child processes, so wall time is used; this process's own CPU time would
// miss it.
BENCHMARK(BM_GetGuiBlobRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
