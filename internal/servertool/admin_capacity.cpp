// alert capacity: the scheduled capacity run. Measures every file system
// that holds server state, keeps the capacity state, cuts writes over,
// mails the administrator and publishes the realm's alert snapshot. It
// drives the storage write gate itself and is never one of its writers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/serveralerts/publisher.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "internal/servertool/capacity_cutover.hpp"
#include "internal/servertool/capacity_mail.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/storagewatch/capacity_state.hpp"
#include "internal/storagewatch/measure.hpp"
#include "internal/storagewatch/monitor_lock.hpp"
#include "internal/storagewatch/policy_owner_unix.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

constexpr std::string_view kCapacitySynopsis = "[--settings path] [--dry-run]";
// The main and mail limits are separate clocks, while each submission runs inside the mail limit.
// Three submissions that take their full 15 seconds use up the 45 seconds of mail.
constexpr auto kMainLimit = std::chrono::seconds(45);
constexpr auto kMailLimit = std::chrono::seconds(45);
constexpr auto kSubmissionLimit = std::chrono::seconds(15);

int fail(std::ostream& err, std::string_view label, const base::Error& error, int status) {
  talk::WriteDiagnostic(err, label, error);
  return status;
}

// The result is used twice, for the first sandbox call and again in the final profile, so both
// stages name the same promises. Only a process with effective user 0 asks for chown.
std::string CapacityPromises() {
  std::string promises = "stdio rpath wpath cpath fattr flock proc exec inet dns";
  if (::geteuid() == 0) promises += " chown";
  return promises;
}

void AddPath(obsandbox::Profile& profile, std::string label, std::string name, std::string perms) {
  profile.Paths.push_back({std::move(label), std::move(name), std::move(perms)});
}

}  // namespace

// Observation, cutover, mail and publication follow one another on a single state object, which is
// saved before the cutover begins. A failed cutover or a failed mail is remembered instead of
// ending the run at once, so the later steps that can still help are carried out and the exit
// status reports the failure at the end.
int runAdminCapacity(std::string_view config_path, const std::vector<std::string>& args,
                     std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"alert capacity"};
  prepareAdminFlags(flags, err);
  // The default lies beside the configuration file: with -config /a/b.conf the settings are looked
  // for in /a. The flag is defined here because the flag table can only hold fixed defaults.
  std::string* settings_path =
      flags.string_flag("settings", base::JoinPath(base::DirPath(config_path), kCapacityConfigFile),
                        "operator-owned capacity settings");
  bool* dry_run = flags.bool_flag("dry-run", false, "measure only; no state, mail or publication");
  bool* scheduled = flags.bool_flag("scheduled", false, "quiet no-op until capacity settings exist");
  if (flags.parse(args) || !flags.args().empty()) return adminUsage(err, flags, kCapacitySynopsis);

  const std::string promises = CapacityPromises();
  if (base::Error e = sandboxBegin(promises)) return fail(err, "capacity sandbox", e, base::kExitSoftware);

  base::Result<capacityConfig> settings = loadCapacityConfig(*settings_path);
  if (!settings) {
    // Only absent settings are a quiet success, and only with --scheduled. Settings that exist but
    // cannot be loaded still fail with the configuration status, so a broken file does not pass
    // for a server without capacity settings.
    if (*scheduled && settings.error().is(base::ErrNotExist)) return base::kExitOK;
    return fail(err, "capacity settings", settings.error(), base::kExitConfig);
  }
  base::Result<serverconfig::Config> config = serverconfig::LoadFor(
      config_path, serverconfig::SecretSMTP | serverconfig::SecretActivation);
  if (!config) return fail(err, "capacity config", config.error(), base::kExitConfig);

  // The measured set joins the paths derived from the server configuration, those listed in the
  // settings and the state directory itself, since a full file system there would stop the state
  // from being saved.
  std::vector<storagewatch::Path> paths = capacityPaths(*config);
  paths.insert(paths.end(), settings->paths.begin(), settings->paths.end());
  paths.push_back({"alert-state", settings->state_dir});
  base::Result<std::vector<storagewatch::Path>> prepared = storagewatch::Prepare(paths);
  if (!prepared) return fail(err, "capacity paths", prepared.error(), base::kExitSoftware);

  if (!*dry_run) {
    if (base::Error e = storagewatch::EnsurePrivateDirectory(settings->state_dir,
                                                             config->Activation.Root)) {
      return fail(err, "capacity state", e, base::kExitSoftware);
    }
  }

  const std::string svnlook = config->Repositories.EffectiveSVNLookBinary();
  const std::string svnmucc = config->Repositories.EffectiveSVNMuccBinary();
  obsandbox::Profile profile =
      repositoryProfile(config->Root, kAdminCapacityAccess, config->Activation, "", "", "");
  profile.Promises = promises;
  // A dry run leaves out these write entries and the one for the state directory below, in keeping
  // with its early return before the state is loaded.
  if (!*dry_run) {
    AddPath(profile, "capacity-repository-policy", config->Repositories.Root, "rwc");
    if (!config->Upload.IntakeRoot.empty()) {
      AddPath(profile, "capacity-intake-barrier", config->Upload.IntakeRoot, "rwc");
    }
  }
  AddPath(profile, "svnlook", svnlook, "rx");
  AddPath(profile, "svnmucc", svnmucc, "rx");
  const std::string tmp = LookupEnv("TMPDIR");
  AddPath(profile, "temporary", tmp.empty() ? "/tmp" : tmp, "rwc");
  AddPath(profile, "resolver", "/etc/resolv.conf", "r");
  AddPath(profile, "hosts", "/etc/hosts", "r");
  if (!*dry_run) AddPath(profile, "capacity-state", settings->state_dir, "rwc");
  // Measured paths are added for reading only. The state directory appears here as
  // "capacity-alert-state" with "r", while its write right comes from the separate
  // "capacity-state" entry.
  for (const storagewatch::Path& path : *prepared) {
    AddPath(profile, "capacity-" + path.label, path.path, "r");
  }
  if (base::Error e = sandboxApplyForExec(profile, obsandbox::kExecPromises)) {
    return fail(err, "capacity sandbox", e, base::kExitSoftware);
  }

  const std::string realm_record = base::JoinPath(
      config->Activation.ServiceWorkingCopy, "admin/realms/" + settings->realm_id + ".json");
  struct stat st {};
  // The realm comes from the settings file and not from the command line, so a missing record is
  // reported as a configuration failure, unlike in alert publish.
  if (::stat(realm_record.c_str(), &st) != 0) {
    return fail(err, "capacity recipient realm", base::SystemError("stat " + realm_record, errno),
                base::kExitConfig);
  }

  // This limit covers measuring, the cutover, the access refresh and publication. It keeps running
  // while mail goes out on its own clock, so time spent on mail shortens what is left for
  // publishing.
  auto [ctx, cancel_main] = base::WithTimeout(base::Background(), kMainLimit);
  // Declared outside the block so that the lock is held until the function returns. Loading,
  // saving, mailing and publishing then all happen under it, and two runs cannot overwrite each
  // other's state.
  base::Fd run_lock;
  if (!*dry_run) {
    base::Result<base::Fd> locked =
        storagewatch::Lock(base::JoinPath(settings->state_dir, "capacity.lock"));
    if (!locked) return fail(err, "capacity lock", locked.error(), base::kExitTempFail);
    run_lock = std::move(*locked);
  }

  // Taken before measuring starts, so one time stands for all volumes of this observation, however
  // long the collection takes.
  const base::Time measured_at = base::Clock::SystemNow();
  base::Result<std::vector<storagewatch::Volume>> volumes =
      storagewatch::Collect(ctx, *prepared, storagewatch::Native());
  if (!volumes) return fail(err, "capacity measure", volumes.error(), base::kExitTempFail);

  // The volumes go out as one line of JSON, and the return comes before the state file is read or
  // changed. A full run prints nothing on the standard output.
  if (*dry_run) {
    base::Result<std::string> line = base::json::EncodeCompact(*volumes);
    if (!line) return base::kExitSoftware;
    out << *line << '\n';
    out.flush();
    return out ? base::kExitOK : base::kExitSoftware;
  }

  const std::string state_path = base::JoinPath(settings->state_dir, storagewatch::kStateFile);
  base::Result<storagewatch::State> state =
      storagewatch::Load(state_path, settings->realm_id, settings->admin_email);
  if (!state) return fail(err, "capacity state", state.error(), base::kExitSoftware);
  if (base::Error e = state->Observe(*volumes, settings->policy, measured_at)) {
    return fail(err, "capacity observation", e, base::kExitSoftware);
  }
  // Saved before the cutover and the mail act on it, so a run that dies in either step leaves this
  // observation on disk for the next one.
  if (base::Error e = state->Save(state_path)) return fail(err, "capacity state", e, base::kExitSoftware);

  // A failure is only noted here, because the administrator's mail matters most when the cutover
  // did not work. The return after the mail loop then skips publication.
  base::Error cutover = applyCapacityCutover(ctx, state_path, *config, *state);
  if (cutover) talk::WriteDiagnostic(err, "capacity write cutover", cutover);

  bool mail_failed = false;
  {
    // Derived from the background context and not from the main one, so mail can still be sent
    // when measuring and the cutover have used up the main limit.
    auto [mail_ctx, cancel_mail] = base::WithTimeout(base::Background(), kMailLimit);
    // Messages leave from the front and the loop stops at the first failure, which keeps their
    // order. With A and B pending, if A is accepted and B refused, the file then holds B alone,
    // and the next run starts with it.
    while (!state->pending.empty()) {
      const std::string message = capacityMailMessage(*config, settings->admin_email,
                                                      state->pending.front(), base::Clock::SystemNow());
      auto [submit_ctx, cancel_submit] = base::WithTimeout(mail_ctx, kSubmissionLimit);
      base::Error sent =
          smtpSubmit(submit_ctx, config->SMTPFrom, settings->admin_email, message, config->SMTP);
      cancel_submit();
      if (sent) {
        talk::WriteDiagnostic(err, "capacity email", sent);
        mail_failed = true;
        break;
      }
      // Accepted: recorded at once, so that it is never sent twice.
      state->pending.erase(state->pending.begin());
      // If the receipt cannot be stored, the loop ends, so no further message is submitted while
      // the file on disk lags behind.
      if (base::Error e = state->Save(state_path)) {
        talk::WriteDiagnostic(err, "capacity mail receipt", e);
        mail_failed = true;
        break;
      }
    }
    cancel_mail();
  }
  if (cutover) return base::kExitTempFail;

  base::Result<activation::Manager> manager = activation::New(nullptr, config->Activation);
  if (!manager) return fail(err, "capacity channel", manager.error(), base::kExitTempFail);
  // Bound by the run's own limit: a stuck holder of the activation lock must
  // not keep this run, and capacity.lock with it, for good.
  if (base::Error e = manager->RefreshAlertAccess(ctx)) {
    return fail(err, "capacity channel", e, base::kExitTempFail);
  }
  const serveralerts::Publisher publisher{config->Activation.ServiceRepository, svnlook, svnmucc, ""};
  const storagewatch::State& current = *state;
  // The callback lays the saved state over the snapshot it is handed. It reads the clock when it
  // runs, after the mail, and sees the state through a const reference, so publishing cannot alter
  // what was saved.
  base::Result<bool> published = publisher.Update(
      ctx, settings->realm_id, [&](const alertchannel::Snapshot& snapshot) {
        return current.Project(snapshot, base::Clock::SystemNow());
      });
  cancel_main();
  if (!published) return fail(err, "capacity channel", published.error(), base::kExitTempFail);
  // A mail failure does not hold back the published alert. It shows only in the exit status, as a
  // temporary failure.
  return mail_failed ? base::kExitTempFail : base::kExitOK;
}

}  // namespace torvex::servertool
