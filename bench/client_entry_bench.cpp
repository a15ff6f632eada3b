// The client session entry's two costs a client feels: a whole
// "torvex-proof/v1" request (the process, the configuration load, the
// lock and the receipt written durably) against starting /bin/true, and
// SessionAllowed, which a supervisor asks every second of a session,
// against reading the activation record whole. Each reports "x_baseline".
//
// The entry reads /etc/torvex/server.json: the benchmark runs in a private
// mount namespace (as root) with its fixture bound there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/command.hpp"
#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "pkg/activation/manager.hpp"

namespace {

namespace activation = torvex::activation;
namespace base = torvex::base;
namespace bench = torvex::bench;
namespace fs = std::filesystem;

constexpr const char* kEntry = TORVEX_CLIENT_ENTRY_PATH;
constexpr const char* kOperation = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kClient = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kRealm = "bbbbbbbb-0000-4000-8000-000000000001";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void Write(const std::string& path, const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd || base::WriteAll(fd->get(), text)) Die("write " + path);
}

class Fixture {
 public:
  Fixture() {
    base::Result<std::string> dir = base::MakeTempDir("client-entry-bench-");
    if (!dir) Die(dir.error().text());
    d_ = *dir;
    const std::string act = d_ + "/act";
    Write(d_ + "/etc/server.json",
          "{\"schema\": \"torvex.server-toolchain/v2\", \"display_name\": \"Bench\",\n"
          "\"root\": \"" + d_ + "/onboarding\", \"otp_pepper_file\": \"" + d_ + "/pepper\",\n"
          "\"operation_ttl\": \"15m\", \"otp_attempts\": 5, \"reverse_port_first\": 20000,\n"
          "\"reverse_port_last\": 20010,\n"
          "\"activation\": {\"root\": \"" + act + "\", \"authorized_keys_file\": \"" + act +
              "/authorized_keys\", \"authz_file\": \"" + act + "/authz\",\n"
          "  \"service_working_copy\": \"" + act + "/wc\", \"service_repository\": \"" + d_ +
              "/repo\", \"repository_name\": \"service\",\n"
          "  \"client_entry_path\": \"/usr/local/libexec/torvex/torvex-client-entry\",\n"
          "  \"svn_binary\": \"/usr/bin/svn\", \"svnserve_binary\": \"/usr/bin/svnserve\"},\n"
          "\"repositories\": {\"root\": \"" + d_ + "/repos\", \"results_root\": \"" + d_ +
              "/results\", \"data_authz_file\": \"" + d_ + "/data-authz\",\n"
          "  \"svnadmin_binary\": \"/usr/bin/svnadmin\",\n"
          "  \"url_prefix\": \"svn+ssh://_torvex-data@files.example.org/repos/\"},\n"
          "\"invitation\": {\"server_id\": \"bench\", \"server_address\": "
          "\"files.example.org:2222\", \"known_host\": \"[files.example.org]:2222 ssh-ed25519 "
          "AAAAC3NzaC1lZDI1NTE5AAAAIFt1dGVzdGtleWZvcnRvcnZleA\"},\n"
          "\"smtp\": {\"address\": \"smtp.example.org:587\", \"server_name\": "
          "\"smtp.example.org\", \"from\": \"noreply@example.org\", \"tls\": \"starttls\", "
          "\"message_id_domain\": \"mail.example.org\"}}\n",
          0644);

    base::Result<activation::Manager> m = activation::New(nullptr, Config(act));
    if (!m) Die(m.error().text());
    manager_.emplace(*std::move(m));
    activation::Record r;
    r.schema = activation::kRecordSchema;
    r.operation_id = kOperation;
    r.deploy_request_id = kOperation;
    r.client_id = kClient;
    r.realm_id = kRealm;
    r.installation_public_key = "ssh-ed25519 AAAA bench";
    r.installation_fingerprint = "SHA256:bench";
    r.state = activation::kStateStaged;
    r.created_at = base::Clock::SystemNow();
    r.expires_at = r.created_at.add(std::chrono::hours(24));
    record_ = manager_->recordPath(kOperation);
    if (base::Error err = activation::atomicWriteJSON(record_, r, 0600)) Die(err.text());
    private_namespace_ = EnterNamespace();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(d_, ec);
  }

  [[nodiscard]] const activation::Manager& manager() const { return *manager_; }
  [[nodiscard]] const std::string& record() const { return record_; }
  [[nodiscard]] bool private_namespace() const { return private_namespace_; }

 private:
  static activation::Config Config(const std::string& act) {
    activation::Config c;
    c.Root = act;
    c.ServerDisplayName = "Bench";
    c.AuthorizedKeysFile = act + "/authorized_keys";
    c.AuthzFile = act + "/authz";
    c.ServiceWorkingCopy = act + "/wc";
    c.ServiceRepository = act + "/repo";
    c.RepositoryName = "service";
    c.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
    c.SVNBinary = "/usr/bin/svn";
    c.SVNServeBinary = "/usr/bin/svnserve";
    return c;
  }

  // This process and its children get /etc/torvex = <dir>/etc; /etc gets
  // an overlay first, so that the mount point exists there only.
  bool EnterNamespace() const {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    fs::create_directories(d_ + "/ns/upper");
    fs::create_directories(d_ + "/ns/work");
    const std::string options =
        "lowerdir=/etc,upperdir=" + d_ + "/ns/upper,workdir=" + d_ + "/ns/work";
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return false;
    fs::create_directories("/etc/torvex");
    return ::mount((d_ + "/etc").c_str(), "/etc/torvex", nullptr, MS_BIND, nullptr) == 0;
  }

  std::string d_;
  std::string record_;
  std::optional<activation::Manager> manager_;
  bool private_namespace_ = false;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

bool Run(const std::string& path, const std::vector<std::string>& args,
         const std::vector<std::string>& env) {
  base::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = env;
  cmd.stderr_to = base::Output::Capture(4096);
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  if (r && r->state.exit_code != 0) std::fprintf(stderr, "%s", r->stderr_data.c_str());
  return r && r->state.exit_code == 0;
}

bool True() { return Run("/bin/true", {}, {}); }

bool Proof() {
  return Run(kEntry, {kOperation, kClient}, {"SSH_ORIGINAL_COMMAND=torvex-proof/v1"});
}

bool ReadRecord() { return activation::readStoreFile(fixture().record()).has_value(); }

void BM_True(benchmark::State& state) { bench::MeasureAgainst(state, bench::TimeNs(True), True); }
BENCHMARK(BM_True)->Unit(benchmark::kMicrosecond);

void BM_EntryProof(benchmark::State& state) {
  if (!fixture().private_namespace()) {
    state.SkipWithError("needs root for a private mount namespace");
    return;
  }
  static const double baseline = bench::TimeNs(True);
  bench::MeasureAgainst(state, baseline, Proof);
}
BENCHMARK(BM_EntryProof)->Unit(benchmark::kMicrosecond);

void BM_ReadRecord(benchmark::State& state) {
  bench::MeasureAgainst(state, bench::TimeNs(ReadRecord), ReadRecord);
}
BENCHMARK(BM_ReadRecord);

void BM_SessionAllowed(benchmark::State& state) {
  static const double baseline = bench::TimeNs(ReadRecord);
  const activation::Manager& m = fixture().manager();
  bench::MeasureAgainst(state, baseline, [&] { return m.SessionAllowed(kOperation, kClient); });
}
BENCHMARK(BM_SessionAllowed);

}  // namespace
