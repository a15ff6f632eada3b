// mobile recover: the operator settles one mobile upload whose commit is
// uncertain, from the repository's whole history. Runs inside the storage
// write gate as a writer, as the owner of the ledger.
#include "internal/servertool/admin_mobile_recover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/json.hpp"
#include "base/sysexits.hpp"
#include "internal/mobileworker/appender.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "internal/servertool/mobile_authority.hpp"
#include "internal/servertool/mobile_entry.hpp"
#include "internal/servertool/profile.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

namespace {

// Must match a row of the command table: the flags are defined by this name, and the row found by
// it is dereferenced without a test.
constexpr std::string_view kCommand = "mobile recover";
// One string serves both the start of the sandbox and the profile built later, so the two cannot
// drift apart.
constexpr std::string_view kPromises = "stdio rpath wpath cpath fattr flock proc exec";
constexpr auto kRecoveryBudget = std::chrono::seconds(120);

// The ledger must be the caller's own private directory, not a link.
int checkLedger(const std::string& dir, std::ostream& err) {
  // lstat describes a link itself; stat would follow it, and a link to a directory would pass the
  // test below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return adminFail(err, "mobile ledger", base::SystemError("lstat " + dir, errno),
                     base::kExitConfig);
  }
  // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, mode 0750 leaves
  // 050 and is refused. The owner must be the effective user, so root is refused too unless it
  // owns the directory.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return adminFail(err, "mobile ledger",
                     base::Error::New("run as the owner of the private ledger directory "
                                      "(normally doas -u _torvex-state); no symlink allowed"),
                     base::kExitConfig);
  }
  return base::kExitOK;
}

}  // namespace

// Starts from the paths of the mobile worker, drops two of them and narrows the repository root to
// reading, then adds what a writer inside the storage gate needs to complete.
obsandbox::Profile mobileRecoveryProfile(const serverconfig::Config& config,
                                         const std::string& ledger, const std::string& svn,
                                         const std::string& svnlook) {
  obsandbox::Profile profile{"mobile-recovery", std::string(kPromises), {}};
  for (obsandbox::Path& p : mobileUnveilPaths(config.Repositories.Root,
                                              config.Activation.ServiceWorkingCopy,
                                              config.Repositories.ResultsRoot, ledger, svn,
                                              svnlook)) {
    if (p.Label == "gui-blobs" || p.Label == "mobile-temp") continue;
    if (p.Label == "repository-root") p.Perms = std::string("r");
    profile.Paths.push_back(std::move(p));
  }
  // This access record exists only to derive the two completion paths. They are picked by label
  // and the rest is discarded, so a label renamed elsewhere would drop out here without an error.
  const toolAccess writer{.name = profile.Name, .needCapacityWriter = true};
  for (const obsandbox::Path& p :
       repositoryProfile(config.Root, writer, config.Activation, "", "", "").Paths) {
    if (p.Label == "capacity-writer-completion" || p.Label == "state-observation-completion") {
      profile.Paths.push_back(p);
    }
  }
  return profile;
}

int runAdminMobileRecover(std::string_view config_path, const std::vector<std::string>& args,
                          std::ostream& out, std::ostream& err) {
  base::FlagSet flags{std::string(kCommand)};
  prepareAdminFlags(flags, err);
  adminFlagValues values = defineAdminFlags(flags, kCommand);
  const bool bad = static_cast<bool>(flags.parse(args)) || !flags.args().empty();
  const std::string request_id = *values.text["request-id"];
  const std::string ledger = *values.text["ledger"];
  const bool allow_retry = *values.boolean["allow-retry"];
  const std::string reason = *values.text["reason"];
  // A retry needs both the confirmation that the workers are stopped and a reason. Without
  // allow-retry neither is asked for, and the request id alone is enough.
  if (bad || request_id.empty() ||
      (allow_retry && (!*values.boolean["confirm-workers-stopped"] || reason.empty()))) {
    return adminUsage(err, flags, findAdminCommand(kCommand)->synopsis);
  }
  // A nonzero status is a failure already reported; success is zero and falls through.
  if (int status = checkLedger(ledger, err)) return status;
  // Comes before the config is read, while the path profile has to wait, since its paths come from
  // that config.
  if (base::Error e = sandboxBegin(kPromises)) {
    return adminFail(err, "mobile recovery sandbox", e, base::kExitSoftware);
  }
  base::Result<serverconfig::Config> config = serverconfig::LoadFor(config_path, 0);
  if (!config) return adminFail(err, "mobile recovery config", config.error(), base::kExitConfig);
  const std::string svn = config->Activation.SVNBinary;
  const std::string svnlook = config->Repositories.EffectiveSVNLookBinary();
  if (base::Error e = obsandbox::Validate(mobileRecoveryProfile(*config, ledger, svn, svnlook))) {
    return adminFail(err, "mobile recovery sandbox", e, base::kExitSoftware);
  }

  mobileworker::Appender appender;
  appender.Authority = std::make_shared<clientviewMobileAuthority>(
      config->Activation.ServiceWorkingCopy, config->Repositories.Root);
  appender.Reader = std::make_shared<mobileworker::SVNReader>(svn, svnlook);
  appender.Ledger.Dir = ledger;
  // The deadline bounds the reconciliation alone; the sandbox and config steps are already done.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRecoveryBudget);
  base::Result<mobileworker::Record> settled =
      appender.Reconcile(ctx, request_id, allow_retry, reason);
  cancel();
  if (!settled) return adminFail(err, "mobile recovery", settled.error(), base::kExitSoftware);
  // An encoding failure and a write failure share the check below. The reconciliation has already
  // succeeded by then, so that error means only that its result could not be delivered.
  base::Result<std::string> line = base::json::EncodeCompact(*settled);
  base::Error written = line ? WriteResultLine(out, *line) : line.error();
  if (written) return adminFail(err, "mobile recovery result", written, base::kExitSoftware);
  return base::kExitOK;
}

}  // namespace torvex::servertool
