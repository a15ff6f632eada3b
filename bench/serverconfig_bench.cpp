// LoadFor on a realistic /etc/torvex/server.json (every section set, about
// 2.5 KiB), as every request loads it. Each case reports its time against a
// baseline measured in the same run, reading the same file whole (what `cat`
// does), as the counter "x_baseline", and its own time as "us_per_load".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "pkg/serverconfig/config.hpp"

namespace {

namespace serverconfig = torvex::serverconfig;
namespace base = torvex::base;
namespace bench = torvex::bench;

// The fixture directory with the configuration and the files it names.
class Fixture {
 public:
  // The directory comes first because write and config_text both build paths from dir_. The files
  // that the configuration names inside it are written before server.json itself. Without a
  // directory there is nothing to measure, so failure aborts.
  Fixture() {
    base::Result<std::string> dir = base::MakeTempDir("serverconfig-bench-");
    if (!dir) {
      std::fprintf(stderr, "temp dir: %s\n", dir.error().text().c_str());
      std::abort();
    }
    dir_ = *dir;
    write("otp-pepper", base::Base64Encode(std::string(32, 'p')) + "\n", 0600);
    write("svn", "#!/bin/sh\n", 0755);
    write("svnserve", "#!/bin/sh\n", 0755);
    write("server.json", config_text(), 0644);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  [[nodiscard]] std::string path() const { return dir_ + "/server.json"; }

 private:
  // The temporary stream is destroyed at the end of its statement, so the content is on file
  // before the mode is changed. Setting the mode explicitly makes it exact, whatever the umask.
  void write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
  }

  // Fills every section in memory and encodes it. Only the pepper file and the two svn programs
  // point into dir_; the other paths are fixed text for which the fixture creates nothing. It
  // reads dir_, so it must run after that is set.
  std::string config_text() const {
    serverconfig::File f;
    f.Schema = "torvex.server-toolchain/v2";
    f.DisplayName = "Example Files";
    f.Root = "/var/torvex-onboarding";
    f.OTPPepperFile = dir_ + "/otp-pepper";
    f.OperationTTL = "30m";
    f.OTPAttempts = 5;
    f.ReversePortFirst = 20000;
    // First and last are equal, so the range holds a single port.
    f.ReversePortLast = 20000;
    f.WorkerPrivateKeyFile = "/etc/torvex/worker_ed25519";
    f.WorkerPublicKeyFile = "/etc/torvex/worker_ed25519.pub";
    serverconfig::ActivationFile& a = f.Activation;
    a.Root = "/var/torvex-activation";
    a.AuthorizedKeysFile = "/var/torvex-activation/authorized_keys";
    a.AuthzFile = "/var/torvex-activation/service-authz";
    a.ServiceWorkingCopy = "/var/torvex-activation/service-wc";
    a.ServiceRepository = "/var/torvex-svn/service";
    a.RepositoryName = "service";
    a.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
    a.MobileEntryPath = "/usr/local/libexec/torvex/torvex-mobile-v1";
    a.SVNBinary = dir_ + "/svn";
    a.SVNServeBinary = dir_ + "/svnserve";
    serverconfig::RepositoryFile& r = f.Repositories;
    r.Root = "/var/torvex-svn/repos";
    r.ResultsRoot = "/var/torvex-results";
    r.DataAuthzFile = "/var/torvex-svn/data-authz";
    r.SVNAdminBinary = "/usr/bin/svnadmin";
    r.URLPrefix = "svn+ssh://_torvex-data@files.example.org/repos/";
    r.DeletionArchiveRoot = "/var/torvex-archive/deleted";
    r.RotationArchiveRoot = "/var/torvex-archive/rotated";
    // 8 GiB. This, the 4 GiB share limit and the 10 GiB trash limit below are all too large for a
    // 32-bit integer; the 1 GiB mobile limit is not.
    r.MaxDumpSize = 8589934592;
    r.RecoveryAdminContact = "admin@example.org";
    f.Invitation.ServerID = "files-example-org";
    f.Invitation.ServerAddress = "files.example.org:22";
    f.Invitation.KnownHost =
        "files.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFt1dGVzdGtleWZvcnRvcnZleA";
    serverconfig::SMTPFile& s = f.SMTP;
    s.Address = "smtp.example.org:587";
    s.ServerName = "smtp.example.org";
    s.ClientName = "files.example.org";
    s.From = "torvex@example.org";
    s.MessageIDDomain = "files.example.org";
    s.Username = "torvex";
    s.PasswordFile = "/etc/torvex/smtp-password";
    s.TLS = "starttls";
    s.CAFile = "/etc/torvex/smtp-ca.pem";
    s.ConnectTimeout = "10s";
    s.CommandTimeout = "30s";
    serverconfig::PublicSharesFile& p = f.PublicShares;
    p.Enabled = true;
    p.CleanupInterval = "5m";
    p.BaseURL = "https://share.example.org/";
    p.ZizuzKeyFile = "/etc/torvex/zizuz.key";
    p.BackchannelNetwork = "unix";
    p.BackchannelAddress = "/run/torvex/backchannel.sock";
    p.BackchannelSocketGroup = "_torvex-links";
    p.MaxSize = 4294967296;
    p.RecipientOTPSendsPerInvitation = 5;
    p.RecipientOTPSendsPerChannel = 200;
    f.Upload.IntakeRoot = "/var/torvex-intake";
    f.Upload.MaxTrashSize = 10737418240;
    f.Upload.AVCommand = {"/usr/bin/clamscan", "--no-summary", "--stdout"};
    f.Mobile.TempRoot = "/var/torvex-mobile/tmp";
    f.Mobile.MaxDownloadSize = 1073741824;
    f.OperatorBranding.LeadingColor = "#0055AA";
    f.OperatorBranding.LogoFile = "/etc/torvex/logo.png";
    return base::json::EncodeIndented(f).value_or("{}") + "\n";
  }

  std::string dir_;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The baseline: the file opened, read whole and closed.
bool read_once(const std::string& path) {
  // The descriptor belongs to fd and is closed when the function returns, so each call pays for
  // the open, the read and the close.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return false;
  // The limit is 64 KiB plus one byte, far above the size of this file, so the whole text is read.
  base::Result<std::string> text = base::ReadAll(fd->get(), 65537);
  benchmark::DoNotOptimize(text);
  return text.has_value();
}

// Measured on first use and then kept, so every case in the run is divided by the same number.
double baseline_ns() {
  static const double ns = bench::TimeNs([] { return read_once(fixture().path()); });
  return ns;
}

template <class Op>
void measure(benchmark::State& state, Op op) {
  const double per = bench::MeasureAgainst(state, baseline_ns(), op);
  // MeasureAgainst returns 0 for a failed run, which then gets no counter. Nanoseconds become
  // microseconds: 25,000 is reported as 25.
  if (per > 0) state.counters["us_per_load"] = per / 1000;
}

// The baseline measured against itself: its ratio should be near 1, and the distance from 1 shows
// the noise in the other cases.
void BM_ReadBaseline(benchmark::State& state) {
  // Asking for the path builds the fixture, before measure starts timing the baseline.
  const std::string path = fixture().path();
  measure(state, [&] { return read_once(path); });
}
BENCHMARK(BM_ReadBaseline);

// Arguments: the Secrets mask. 0 is the storage gate wrapper's and the
// passport reap's; 16 the large-file session's; 17 the repository-control
// process's (one small secret read and two programs examined).
void BM_LoadFor(benchmark::State& state) {
  const std::string path = fixture().path();
  // The benchmark argument is a plain integer, so the mask is turned back into the enum that
  // LoadFor takes.
  const auto mask = static_cast<serverconfig::Secrets>(state.range(0));
  measure(state, [&] {
    base::Result<serverconfig::Config> cfg = serverconfig::LoadFor(path, mask);
    // The reason is printed here because MeasureAgainst sees only false and reports a general
    // failure.
    if (!cfg) std::fprintf(stderr, "LoadFor: %s\n", cfg.error().text().c_str());
    benchmark::DoNotOptimize(cfg);
    return cfg.has_value();
  });
}
// One run per mask: no secrets, activation alone, and both bits joined with a bitwise or.
BENCHMARK(BM_LoadFor)
    ->Arg(0)
    ->Arg(serverconfig::SecretActivation)
    ->Arg(serverconfig::SecretOTP | serverconfig::SecretActivation);

}  // namespace
