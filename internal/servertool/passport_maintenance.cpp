/*
 * Runs one maintenance pass over the repositories, or judges the status an earlier pass left
 * behind. runPassportReap picks the route: a pass goes through the capacity writer gate, a check
 * does not, and both end in runAdmittedPassportReap. There the order is fixed: opening promises,
 * config, root validation, status directory, final profile, then the work. The two forms share
 * status.json below the results root, which the reaper gets as its status file and checkStatus
 * reads.
 */
#include "internal/servertool/passport_maintenance.hpp"

#include <fcntl.h>

#include <chrono>
#include <optional>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/servertool/common.hpp"
#include "internal/servertool/config_path.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "pkg/repoworker/passport_maintenance.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

// Serves both as the opening restriction and as the promises of the pass profile, so applying that
// profile asks for nothing that was already given up.
constexpr std::string_view kPassPromises = "stdio rpath wpath cpath fattr flock proc exec";
// Handed to the programs the pass executes; it adds prot_exec and unveil to the set the pass
// itself holds.
constexpr std::string_view kPassExecPromises =
    "stdio rpath wpath cpath fattr flock proc prot_exec unveil exec";
constexpr std::size_t kStatusLimit = 16384;
constexpr std::chrono::seconds kPassLimit{45};
constexpr std::chrono::seconds kFreshness{300};

struct reapArgs {
  std::string config_path{kServerConfigPath};
  bool check = false;
};

// Whatever configPath leaves over must be nothing or a single --check. For {"--check", "x"} the
// index stops at 1 while the size is 2, so the result is nullopt and the callers return
// kExitUsage.
std::optional<reapArgs> parseReapArgs(const std::vector<std::string>& args) {
  auto path = configPath(args);
  if (!path) return std::nullopt;
  reapArgs parsed;
  parsed.config_path = path->first;
  const std::vector<std::string>& rest = path->second;
  std::size_t i = 0;
  if (i < rest.size() && rest[i] == "--check") {
    parsed.check = true;
    ++i;
  }
  if (i != rest.size()) return std::nullopt;
  return parsed;
}

int diagnose(std::ostream& err, std::string_view label, const base::Error& e, int status) {
  report(err, label, e);
  return status;
}

// An empty or relative activation root falls back to the config root. repositoryProfile picks the
// root of the same two gate entries by the same rule, so the two have to change together.
std::string gateRoot(const serverconfig::Config& config) {
  return base::IsAbsolute(config.Activation.Root) ? config.Activation.Root : config.Root;
}

int checkStatus(const std::string& status_dir, std::ostream& out, std::ostream& err) {
  const std::string file = base::JoinPath(status_dir, "status.json");
  base::Result<base::Fd> fd = base::OpenFile(file, O_RDONLY | O_CLOEXEC);
  if (!fd) return diagnose(err, "passport maintenance status", fd.error(), base::kExitTempFail);
  repoworker::PassportReapStatus status;
  // Reading, size, decoding and freshness are folded into one error so that they share a label and
  // exit code. The status is filled by reference and printed only when this error is empty.
  base::Error health = [&]() -> base::Error {
    // Asking for one byte beyond the limit tells a full file from an oversized one: 16384 bytes
    // are accepted, 16385 are refused.
    base::Result<std::string> text = base::ReadAll(fd->get(), kStatusLimit + 1);
    if (!text) return text.error();
    if (text->size() > kStatusLimit) return base::Error::New("oversized maintenance status");
    if (base::Error e = base::json::Decode(*text, status, base::json::Mode::kLenient)) return e;
    return repoworker::CheckPassportMaintenance(base::Clock::SystemNow(), kFreshness, status);
  }();
  if (health) return diagnose(err, "passport maintenance health", health, base::kExitTempFail);
  if (writeJSON(out, status)) return base::kExitSoftware;
  return base::kExitOK;
}

}  // namespace

obsandbox::Profile passportMaintenanceProfile(const std::string& status_dir, bool check,
                                              std::string_view worker_path,
                                              const serverconfig::Config& config) {
  obsandbox::Profile profile;
  profile.Name = "torvex-worker/passport-reap";
  // The check needs one readable directory and starts no program, so it returns before the gate,
  // lock and program entries are added.
  if (check) {
    profile.Promises = "stdio rpath";
    profile.Paths = {{"maintenance-status", status_dir, "r"}};
    return profile;
  }
  const std::string gate = gateRoot(config);
  const std::string& repos = config.Repositories.Root;
  profile.Promises = std::string(kPassPromises);
  // After unveil, a path not covered here is out of reach. The status directory, both lock files,
  // the repositories root and svnadmin are also given to the reaper in runAdmittedPassportReap, so
  // a path changed there must change here too.
  profile.Paths = {
      {"maintenance-status", status_dir, "rwc"},
      {"capacity-writer-completion", base::JoinPath(gate, "capacity-active-writers"), "rwc"},
      {"state-observation-completion", base::JoinPath(gate, "state-observation"), "rwc"},
      {"worker-lock", base::JoinPath(config.Repositories.ResultsRoot, ".worker.lock"), "rwc"},
      {"service-lock", base::JoinPath(config.Activation.Root, ".service-wc.lock"), "rwc"},
      {"repositories-parent", base::DirPath(repos), "r"},
      {"repositories", repos, "rwc"},
      {"svnadmin", config.Repositories.SVNAdminBinary, "rx"},
      {"guard-worker", std::string(worker_path), "rx"},
      {"null", "/dev/null", "rw"},
      {"random", "/dev/urandom", "r"},
      {"loader", "/usr/libexec/ld.so", "rx"},
      {"hints", "/var/run/ld.so.hints", "r"},
      {"system-libs", "/usr/lib", "r"},
      {"local-libs", "/usr/local/lib", "r"},
      {"svn-config", "/etc/subversion", "r"},
  };
  return profile;
}

int runPassportReap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    std::string_view worker_path) {
  std::optional<reapArgs> parsed = parseReapArgs(args);
  if (!parsed) return base::kExitUsage;
  // A check only reads the status file, so it does not need admission as a writer.
  if (parsed->check) return runAdmittedPassportReap(args, out, err, worker_path);
  return runConfiguredCapacityWriter(parsed->config_path, err, [&] {
    return runAdmittedPassportReap(args, out, err, worker_path);
  });
}

int runAdmittedPassportReap(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err, std::string_view worker_path) {
  std::optional<reapArgs> parsed = parseReapArgs(args);
  if (!parsed) return base::kExitUsage;
  // Comes before the config is read, so that parsing already runs under restricted promises.
  if (base::Error e = sandboxBegin(kPassPromises)) {
    return diagnose(err, "passport maintenance sandbox", e, base::kExitSoftware);
  }
  base::Result<serverconfig::Config> config = serverconfig::LoadFor(parsed->config_path, 0);
  if (!config) {
    return diagnose(err, "passport maintenance config", config.error(), base::kExitConfig);
  }
  for (const std::string* root : {&config->Repositories.Root, &config->Repositories.ResultsRoot,
                                  &config->Activation.Root}) {
    if (base::Error e = repoworker::ValidateMaintenanceRoot(*root)) {
      return diagnose(err, "passport maintenance root", e, base::kExitConfig);
    }
  }
  const std::string& svnadmin = config->Repositories.SVNAdminBinary;
  if (!base::IsAbsolute(svnadmin)) return base::kExitConfig;

  const std::string status_dir =
      base::JoinPath(config->Repositories.ResultsRoot, "passport-maintenance");
  // Created before the profile is applied, because the profile opens this directory but not the
  // results root around it. A check creates nothing.
  if (!parsed->check) {
    if (base::Error e = durable::MkdirAll(status_dir, 0700)) {
      return diagnose(err, "passport maintenance status", e, base::kExitConfig);
    }
  }
  if (base::Error e = repoworker::ValidateMaintenanceRoot(status_dir)) {
    return diagnose(err, "passport maintenance status", e, base::kExitTempFail);
  }
  const obsandbox::Profile profile =
      passportMaintenanceProfile(status_dir, parsed->check, worker_path, *config);
  // Only the pass executes other programs, so only it sets promises for them.
  base::Error applied = parsed->check ? sandboxApply(profile)
                                      : sandboxApplyForExec(profile, kPassExecPromises);
  if (applied) return diagnose(err, "passport maintenance sandbox", applied, base::kExitSoftware);
  if (parsed->check) return checkStatus(status_dir, out, err);

  // The 45 seconds start here and cover the reaper's run alone, not the config load or the sandbox
  // setup.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kPassLimit);
  repoworker::ScheduledPassportReaper reaper;
  reaper.Executions.Authority.Locks.SVNAdmin = svnadmin;
  reaper.Executions.Authority.Locks.RepositoriesRoot = config->Repositories.Root;
  reaper.WorkerLock = base::JoinPath(config->Repositories.ResultsRoot, ".worker.lock");
  reaper.ServiceLock = base::JoinPath(config->Activation.Root, ".service-wc.lock");
  reaper.StatusFile = base::JoinPath(status_dir, "status.json");
  repoworker::PassportReapStatus status;
  base::Error pass = reaper.Run(ctx, status);
  cancel();
  // The status is printed even when the pass failed, and a print failure is joined to the pass
  // error instead of hiding it.
  base::Error printed = writeJSON(out, status);
  if (pass || printed) {
    std::vector<base::Error> failures;
    if (pass) failures.push_back(pass);
    if (printed) failures.push_back(printed);
    return diagnose(err, "passport maintenance", base::Error::Join(failures), base::kExitTempFail);
  }
  return base::kExitOK;
}

}  // namespace torvex::servertool
