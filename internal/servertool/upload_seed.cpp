/*
 * Puts one test entry into the quarantine of the realm that owns a given alias, and prints its ID,
 * name and remaining hours. RunUploadSeedReject parses the flags, takes the first sandbox step,
 * loads the config and enters the capacity gate; runPreparedUploadSeedReject then looks up the
 * realm and has the Reaper write the entry. Only the trash settings of the Reaper are filled in,
 * since nothing is scanned or published here.
 */
#include <chrono>

#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/servertool/config_path.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/servertool/upload_maintenance.hpp"
#include "internal/uploadworker/reaper.hpp"

namespace torvex::servertool {

namespace {

// Must match the list of the same name in upload_reap.cpp, which the final profile carries.
// Without proc and exec this mode cannot start programs.
constexpr std::string_view kSeedPromises = "stdio rpath wpath cpath fattr flock";

}  // namespace

// Division truncates, so any positive remainder adds one: 47h + 1ns gives 47, then 48. An entry
// already past its time gives zero or less and is raised to 1.
std::int64_t remainingHoursForSeed(base::Duration remaining) {
  const auto hour = std::chrono::hours(1);
  std::int64_t hours = remaining / hour;
  if (remaining % hour > base::Duration::zero()) ++hours;
  return hours < 1 ? 1 : hours;
}

int RunUploadSeedReject(const std::vector<std::string>& args, std::istream&, std::ostream& out,
                        std::ostream& err) {
  auto parsed = configPath(args);
  if (!parsed) {
    report(err, "upload-seed-reject arguments", parsed.error());
    return base::kExitUsage;
  }
  const std::vector<std::string>& flags = parsed->second;
  std::string alias;
  std::string name;
  // Flags come in pairs, so i always stands on a flag name and the value after it is taken as it
  // is, even if it starts with a dash. A repeated flag overwrites the earlier value.
  for (std::size_t i = 0; i < flags.size(); i += 2) {
    if (flags[i] != "-name" && flags[i] != "-alias") {
      err << "upload-seed-reject: unknown argument\n";
      return base::kExitUsage;
    }
    if (i + 1 >= flags.size()) {
      err << "upload-seed-reject: -alias is required\n";
      return base::kExitUsage;
    }
    (flags[i] == "-name" ? name : alias) = flags[i + 1];
  }
  // The trimmed text serves only for this test; the alias goes on to the lookup with its spaces.
  // -name is optional and stays empty when not given.
  if (base::TrimSpace(alias).empty()) {
    err << "upload-seed-reject: -alias is required\n";
    return base::kExitUsage;
  }
  if (base::Error e = sandboxBegin(kSeedPromises)) {
    report(err, "upload seed sandbox", e);
    return base::kExitSoftware;
  }
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(parsed->first, serverconfig::SecretOTP);
  if (!config) {
    report(err, "upload-seed-reject config", config.error());
    return base::kExitConfig;
  }
  // Unlike the reap mode this fails, because the operator asked for an entry that cannot be made.
  if (!config->Upload.Enabled()) {
    err << "upload-seed-reject: upload intake is not configured\n";
    return base::kExitConfig;
  }
  // The lambda holds the config, alias and name by reference. They live in this frame, so it must
  // not be kept beyond the call.
  return runCapacityWriter(
      err, [&] { return runPreparedUploadSeedReject(*config, alias, name, out, err); }, *config);
}

int runPreparedUploadSeedReject(const serverconfig::Config& config, const std::string& alias,
                                const std::string& name, std::ostream& out, std::ostream& err) {
  publicshares::channel::Store channels;
  channels.Root = config.PublicShares.EffectiveStateRoot(config.Repositories.ResultsRoot);
  channels.TokenKey = config.Onboarding.OTPPepper;
  uploadworker::Reaper reaper;
  reaper.TrashRoot = config.Upload.EffectiveTrashRoot(config.Repositories.ResultsRoot);
  reaper.MaxTrashBytes = config.Upload.MaxTrashSize;

  // Done before the sandbox is applied, since the profile lists the trash root but not its
  // parents.
  if (base::Error e = durable::MkdirAll(reaper.TrashRoot, 0700)) {
    report(err, "upload seed trash", e);
    return base::kExitConfig;
  }
  if (base::Error e = sandboxApply(uploadMaintenanceProfile(config, false))) {
    report(err, "upload seed sandbox", e);
    return base::kExitSoftware;
  }
  // The entry is filed under a realm, while the operator only knows an alias. A failed lookup is
  // reported as bad input data, not as a software error, and nothing has been seeded by then.
  base::Result<std::string> realm = channels.OwnerRealmForAlias(alias);
  if (!realm) {
    report(err, "upload-seed-reject alias", realm.error());
    return base::kExitDataErr;
  }
  if (base::Error e = durable::MkdirAll(reaper.TrashRoot, 0700)) {
    report(err, "upload-seed-reject trash", e);
    return base::kExitConfig;
  }
  base::Result<uploadworker::Index> seeded = reaper.SeedReject(*realm, name, base::Time());
  if (!seeded) {
    report(err, "upload-seed-reject", seeded.error());
    return base::kExitSoftware;
  }
  out << "upload_id=" << seeded->UploadID << " name=" << seeded->OriginalName
      << " remaining_hours="
      << remainingHoursForSeed(seeded->Remaining(base::Clock::SystemNow())) << "\n";
  return base::kExitOK;
}

}  // namespace torvex::servertool
