/*
 * Runs one pass of the upload reaper and builds the sandbox profile that both upload modes use.
 * RunUploadReap checks the arguments, takes a first sandbox step, loads the config and enters the
 * capacity gate; runPreparedUploadReap then wires a Reaper from the config, creates its
 * directories, applies the full profile and makes the pass. Directories come before the profile
 * because it leaves their parents read-only or unlisted. Profile and reaper get their paths from
 * the same helpers, so what is allowed and what is used stay equal.
 */
#include <memory>

#include "base/context.hpp"
#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/servertool/config_path.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/servertool/upload_maintenance.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "pkg/avscan/scan.hpp"
#include "public-shares/channel/accepted.hpp"

namespace torvex::servertool {

namespace {

// Used twice: for the first step in RunUploadReap and as the promises of the final profile. On
// OpenBSD a pledge can only be narrowed later, so the first step must already hold all that the
// profile asks for.
constexpr std::string_view kReapPromises = "stdio rpath wpath cpath fattr flock proc exec unix inet dns";
// The same text stands in upload_seed.cpp, where it serves the first sandbox step of the seed
// mode. Change both together.
constexpr std::string_view kSeedPromises = "stdio rpath wpath cpath fattr flock";
// The reap list plus prot_exec and unveil, for the programs that the pass starts.
constexpr std::string_view kReapChildPromises =
    "stdio rpath wpath cpath fattr flock proc exec unix inet dns prot_exec unveil";

// Both the profile and the channel store call this, so the directory opened is the one the sandbox
// lists. The same goes for trashRoot.
std::string stateRoot(const serverconfig::Config& config) {
  return config.PublicShares.EffectiveStateRoot(config.Repositories.ResultsRoot);
}

std::string trashRoot(const serverconfig::Config& config) {
  return config.Upload.EffectiveTrashRoot(config.Repositories.ResultsRoot);
}

}  // namespace

// Only builds the description and applies nothing. Missing settings are not reported here: they
// end up as rows with an empty path, which is left to validation.
obsandbox::Profile uploadMaintenanceProfile(const serverconfig::Config& config, bool reap) {
  obsandbox::Profile profile;
  profile.Name = "torvex-worker/upload-maintenance";
  profile.Promises = std::string(reap ? kReapPromises : kSeedPromises);
  const std::string state = stateRoot(config);
  profile.Paths = {{"channel-state", state, "r"}, {"quarantine", trashRoot(config), "rwc"}};
  // The seed mode starts no program and touches no repository, so the two shared rows are enough
  // for it.
  if (!reap) return profile;
  const serverconfig::RepositoryFile& repos = config.Repositories;
  const std::vector<std::string>& av = config.Upload.AVCommand;
  // Order matters to the tests, which look rows up by index. The state root above is read-only,
  // while upload-accepted below it gets its own "rwc" row: with unveil the closest listed
  // directory decides, so arrivals can be written and the rest of the state cannot.
  const std::vector<obsandbox::Path> rest = {
      {"capacity-write-gate", config.Activation.Root, "rwc"},
      {"upload-accepted", base::JoinPath(state, publicshares::channel::kUploadAcceptedDir), "rwc"},
      {"intake", config.Upload.IntakeRoot, "rwc"},
      {"repositories-parent", base::DirPath(repos.Root), "r"},
      {"repositories", repos.Root, "rwc"},
      {"svnmucc", repos.EffectiveSVNMuccBinary(), "rx"},
      {"svnlook", repos.EffectiveSVNLookBinary(), "rx"},
      {"scanner", av.empty() ? std::string() : av.front(), "rx"},
      {"hooks", "/usr/local/libexec/torvex/torvex-worker", "rx"},
      {"shell", "/bin/sh", "rx"},
      {"null", "/dev/null", "rw"},
      {"random", "/dev/urandom", "r"},
      {"temporary", "/tmp", "rwc"},
      {"loader", "/usr/libexec/ld.so", "rx"},
      {"hints", "/var/run/ld.so.hints", "r"},
      {"system-libraries", "/usr/lib", "r"},
      {"local-libraries", "/usr/local/lib", "r"},
      {"svn-config", "/etc/subversion", "r"},
      {"clam-config", "/etc/clamd.conf", "r"},
      {"clam-config-directory", "/etc/clamav", "r"},
      {"clam-signing-certificates", "/etc/clamav-certs", "r"},
      {"clam-socket", "/var/run/clamav", "rw"},
      {"clam-database", "/var/db/clamav", "r"},
      {"clam-library", "/usr/local/share/clamav", "r"},
      {"dns", "/etc/resolv.conf", "r"},
      {"hosts", "/etc/hosts", "r"},
      {"upload-work", uploadworker::reapWorkRoot(trashRoot(config)), "rwc"},
  };
  profile.Paths.insert(profile.Paths.end(), rest.begin(), rest.end());
  return profile;
}

// Returns before the gate is entered on bad arguments, a bad config or a disabled intake, so none
// of these waits for other storage writers.
int RunUploadReap(const std::vector<std::string>& args, std::istream&, std::ostream& out,
                  std::ostream& err) {
  auto parsed = configPath(args);
  if (!parsed) {
    report(err, "upload-reap arguments", parsed.error());
    return base::kExitUsage;
  }
  // The mode takes nothing but the -config pair. A lone "-config" also ends here, because
  // configPath hands it back as a leftover.
  if (!parsed->second.empty()) {
    report(err, "upload-reap arguments",
           base::Errorf("unexpected argument {}", base::quote(parsed->second.front())));
    return base::kExitUsage;
  }
  if (base::Error e = sandboxBegin(kReapPromises)) {
    report(err, "upload maintenance sandbox", e);
    return base::kExitSoftware;
  }
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(parsed->first, serverconfig::SecretOTP);
  if (!config) {
    report(err, "upload-reap config", config.error());
    return base::kExitConfig;
  }
  // A server without upload intake is a normal case for a scheduled run, so it ends with success;
  // the seed mode treats the same state as a config error.
  if (!config->Upload.Enabled()) {
    out << "upload intake is not configured\n";
    return base::kExitOK;
  }
  return runCapacityWriter(err, [&] { return runPreparedUploadReap(*config, out, err); }, *config);
}

int runPreparedUploadReap(const serverconfig::Config& config, std::ostream& out,
                          std::ostream& err) {
  const std::vector<std::string>& av = config.Upload.AVCommand;
  // Must come before av.front() and av.begin() + 1 below, which need at least one element.
  if (av.empty()) {
    err << "upload-reap: av_command is required\n";
    return base::kExitConfig;
  }
  auto channels = std::make_shared<publicshares::channel::Store>();
  channels->Root = stateRoot(config);
  channels->TokenKey = config.Onboarding.OTPPepper;
  auto scanner = std::make_shared<avscan::Command>();
  scanner->Path = av.front();
  // The command is split into program and arguments: {"/usr/bin/clamscan", "--no-summary"} gives
  // that path and the single argument "--no-summary".
  scanner->Args.assign(av.begin() + 1, av.end());

  uploadworker::Reaper reaper;
  reaper.Intake.Root = config.Upload.IntakeRoot;
  reaper.Channels = channels;
  reaper.ReposRoot = config.Repositories.Root;
  reaper.TrashRoot = trashRoot(config);
  reaper.MaxTrashBytes = config.Upload.MaxTrashSize;
  reaper.Scanner = scanner;
  reaper.Publisher.SVNMucc = config.Repositories.EffectiveSVNMuccBinary();
  reaper.Publisher.SVNLook = config.Repositories.EffectiveSVNLookBinary();
  // Errors passed to this callback are printed but do not change the exit status by themselves. It
  // holds err by reference, which outlives the local reaper.
  reaper.Notice = [&err](const base::Error& e) { report(err, "upload-reap purge", e); };

  if (base::Error e = durable::MkdirAll(reaper.TrashRoot, 0700)) {
    report(err, "upload-reap trash", e);
    return base::kExitConfig;
  }
  if (base::Error e = durable::MkdirAll(uploadworker::reapWorkRoot(reaper.TrashRoot), 0700)) {
    report(err, "upload-reap work directory", e);
    return base::kExitConfig;
  }
  const std::string arrivals =
      base::JoinPath(channels->Root, publicshares::channel::kUploadAcceptedDir);
  // Has to happen before the sandbox: under the profile the state root is read-only, so a missing
  // parent of this directory could no longer be created.
  if (base::Error e = durable::MkdirAll(arrivals, 0700)) {
    report(err, "upload-reap arrival index", e);
    return base::kExitConfig;
  }
  if (base::Error e =
          sandboxApplyForExec(uploadMaintenanceProfile(config, true), kReapChildPromises)) {
    report(err, "upload maintenance sandbox", e);
    return base::kExitSoftware;
  }
  auto [counts, pass] = reaper.Reap(base::Background());
  // An error of the pass as a whole ends the run without printing the counts. Single failed
  // uploads only show up in "failed=" and leave the status at success.
  if (pass) {
    report(err, "upload-reap", pass);
    return base::kExitSoftware;
  }
  out << "accepted=" << counts.Accepted << " rejected=" << counts.Rejected
      << " failed=" << counts.Failed << "\n";
  // These uploads are already in the repository, so the run still succeeds and the gap is only
  // reported on the error stream.
  if (counts.Unindexed > 0) {
    err << "upload-reap: " << counts.Unindexed
        << " accepted upload(s) reached the repository but could not be recorded on the shelf "
           "index\n";
  }
  return base::kExitOK;
}

}  // namespace torvex::servertool
