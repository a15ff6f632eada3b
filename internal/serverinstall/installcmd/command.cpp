/*
 * Runs the torvex-install command from argument parsing to exit code. RunInstall handles a
 * separate three-word cron form first, then parses flags, loads the configuration, settles the
 * release key and hands one selected action to an updater Runner. The configuration is shared with
 * the Runner, so the overrides from the flags and the key are written into it before the Runner is
 * built. Failures after flag parsing go through one helper that prints a single prefixed line and
 * yields exit code 1, while usage errors yield 2.
 */
#include "internal/serverinstall/installcmd/command.hpp"

#include <cstdlib>
#include <memory>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/flags.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/releaseenvelope/signify.hpp"
#include "internal/serverinstall/cronjob/cronjob.hpp"
#include "internal/serverinstall/platform/linux.hpp"
#include "internal/serverinstall/svnfetch/svn.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::installcmd {
namespace {

// Returning the exit code lets callers write "return die(...)", which keeps the message and the
// code together.
int die(std::ostream& err, const base::Error& e) {
  err << "torvex-install: " << e.text() << "\n";
  err.flush();
  return 1;
}

// Arguments after the first are ignored, so "r9 r10" selects r9. The trimmed view is copied into a
// string, so the result does not depend on the argument list.
std::string FirstArg(const std::vector<std::string>& args) {
  return args.empty() ? std::string() : std::string(base::TrimSpace(args.front()));
}

}  // namespace

// Turns the flags into one action, falling back to the configured default when no flag names one.
// Flags that only modify an action, such as wipeState and yes, do not count as a choice: wipeState
// alone still gives the default action.
base::Result<SelectedAction> selectAction(const config::Config& cfg, const actionFlags& f) {
  // A revert-to of blanks counts as not given, so it neither conflicts with another action nor
  // selects a release.
  const std::string revert(base::TrimSpace(f.revertTo));
  // Each bool adds 0 or 1, so check with apply gives 2 and is refused, while 0 leaves the choice
  // to the configuration.
  const int chosen = int{f.check} + int{f.dryRun} + int{f.apply} + int{f.adopt} + int{f.rollback} +
                     int{f.purge} + int{!revert.empty()};
  if (chosen > 1) {
    return base::Fail(base::Error::New(
        "choose one action: --check, --dry-run, --apply, --adopt, --rollback, --purge or --revert-to"));
  }
  SelectedAction out;
  if (!revert.empty()) {
    // Reverting is an ordinary apply with a fixed release. A positional release is then ignored:
    // revert-to r7 with argument r9 installs r7.
    out.action = "apply";
    out.release = revert;
  } else if (f.purge) {
    out.action = "purge";
    out.purge = updater::PurgeOptions{f.wipeState, f.yes};
  } else if (f.rollback) {
    out.action = "rollback";
  } else {
    // At most one of these flags is set here because of the count above, so the order of the tests
    // does not matter.
    out.action = f.apply    ? "apply"
                 : f.adopt  ? "adopt"
                 : f.dryRun ? "dry-run"
                 : f.check  ? "check"
                            : cfg.DefaultAction;
    out.release = FirstArg(f.args);
  }
  return out;
}

// The injected text takes precedence, and a bad one never falls back to the embedded key: the
// result is none even if the embedded key is good.
std::optional<std::string> releasePubkey(std::string_view injected_b64, std::string_view embedded) {
  std::string candidate;
  const std::string_view injected = base::TrimSpace(injected_b64);
  if (!injected.empty()) {
    base::Result<std::string> decoded = base::Base64Decode(injected);
    if (!decoded) return std::nullopt;
    candidate = std::move(*decoded);
  } else {
    candidate = std::string(embedded);
  }
  // Tested on the decoded text, so the placeholder rule covers both sources alike.
  if (candidate.find("xxxx") != std::string::npos ||
      candidate.find("PLACEHOLDER") != std::string::npos) {
    return std::nullopt;
  }
  base::Result<std::string> key = releaseenvelope::CanonicalSignifyPublicKey(candidate);
  if (!key) return std::nullopt;
  return *key;
}

// Prints only whether a release key is configured, not the key itself. The tests match the first
// and the last line exactly, including the padding.
void runCheckConfig(const config::Config& c, bool key_present, std::ostream& out) {
  out << "config:     " << c.ConfigPath << "\n"
      << "repo.url:   " << c.RepoURL << "\n"
      << "channel:    " << c.Channel << "\n"
      << "platform:   " << c.Platform << "\n"
      << "svn:        " << c.SVNPath << "\n"
      << "state_dir:  " << c.StateDir << "\n"
      << "stage_dir:  " << c.StageDir << "\n"
      << "backup_dir: " << c.BackupDir << "\n"
      << "sbin_dir:   " << c.SbinDir << "\n"
      << "sysconf:    " << c.SysconfDir << "\n"
      << "sshd_conf:  " << c.SSHDConfDir << "\n"
      << "data_dir:   " << c.DataDir << "\n"
      << "public_downloads_dir: " << c.PublicDownloadsDir << "\n"
      << "action:     " << c.DefaultAction << "\n"
      << "drift:      " << c.ConfigDrift << "\n"
      << "orphans:    " << c.OrphanFiles << "\n"
      << "require_hash:       " << (c.RequireHash ? "true" : "false") << "\n"
      << "verify_signature:   " << (c.VerifySignature ? "true" : "false") << "\n"
      << "release_key: embedded (configured=" << (key_present ? "true" : "false") << ")\n";
}

// The order of the steps decides which error a user sees: usage, configuration, key policy,
// platform backend, then conflicting actions.
int RunInstall(const Invocation& inv) {
  std::ostream& out = *inv.out;
  std::ostream& err = *inv.err;
  // Matched by exact count and position before the flag parser, which does not know this word.
  // With one argument fewer it falls through and ends as a usage error with code 2.
  if (inv.args.size() == 3 && inv.args[0] == "--ensure-capacity-cron") {
    const std::string admin = base::CleanPath(base::JoinPath(inv.args[1], "torvex-admin"));
    if (base::Error e = cronjob::Ensure(base::Background(), admin, inv.args[2])) return die(err, e);
    return 0;
  }

  base::FlagSet flags("torvex-install");
  // Parser messages go to the error stream, so the usage exits below need no message of their own.
  flags.set_output([&](std::string_view text) { err << text; });
  std::string* config_path = flags.string_flag("c", "", "configuration file");
  bool* check_config = flags.bool_flag("check-config", false, "print resolved configuration and exit");
  actionFlags a;
  flags.bool_var(&a.check, "check", false, "check the configured channel without installing");
  flags.bool_var(&a.dryRun, "dry-run", false, "show the install plan without downloading payload files");
  flags.bool_var(&a.apply, "apply", false, "download, verify, and install a release");
  flags.bool_var(&a.adopt, "adopt", false,
                 "verify and adopt an existing installation as the managed baseline");
  flags.bool_var(&a.rollback, "rollback", false,
                 "restore the previous locally installed release (binary rollback)");
  flags.string_var(&a.revertTo, "revert-to", "", "install a specific release ID, e.g. r7");
  flags.bool_var(&a.purge, "purge", false,
                 "remove all installed files and system configuration (stage 2 rollback)");
  flags.bool_var(&a.wipeState, "wipe-state", false,
                 "with --purge: also delete /var/torvex and /etc/torvex (irreversible)");
  flags.bool_var(&a.yes, "yes", false, "answer yes to interactive prompts");
  bool* talkative = flags.bool_flag("talkative", false, "print [SECURITY] unveil/pledge diagnostics");
  bool* allow_rollback = flags.bool_flag(
      "allow-rollback", false, "permit installing a release older than the one recorded locally");
  if (base::Error e = flags.parse(inv.args)) {
    // Asking for help surfaces as a parse error but counts as success.
    if (e.is(base::ErrHelp)) return 0;
    return 2;
  }
  a.args = flags.args();

  base::Result<std::string> path = config::Find(*config_path);
  if (!path) return die(err, path.error());
  config::LoadOptions load;
  load.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  base::Result<config::Config> loaded = config::Load(*path, load);
  if (!loaded) return die(err, loaded.error());
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  // The flag can only switch this on; leaving it out keeps the configured value.
  if (*talkative) cfg->Talkative = true;
  const std::optional<std::string> key = releasePubkey(inv.injected_key_b64, inv.embedded_key);
  if (key) cfg->SignifyPubkey = *key;
  // Placed before the key policy and the action choice, so the configuration can be inspected with
  // no usable key or with conflicting action flags.
  if (*check_config) {
    runCheckConfig(*cfg, key.has_value(), out);
    return 0;
  }
  // Applies to every action, rollback and purge included, and stops before a backend is created.
  if (cfg->VerifySignature && !key) {
    return die(err, base::Error::New(
                        "policy.verify_signature is true but no release key is embedded in this build "
                        "(see cmd/torvex-install/assets/release.pub)"));
  }
  // getenv returns null for an unset variable, which must not be turned into a string, hence the
  // fallback below.
  const char* path_env = std::getenv("PATH");
  base::Result<std::unique_ptr<platform::Backend>> backend =
      platform::New(base::Background(), path_env != nullptr ? path_env : "");
  if (!backend) return die(err, backend.error());
  base::Result<SelectedAction> chosen = selectAction(*cfg, a);
  if (!chosen) return die(err, chosen.error());

  auto fetcher = std::make_shared<svnfetch::SVN>();
  fetcher->Program = cfg->SVNPath;
  fetcher->RepoURL = cfg->RepoURL;
  updater::Runner runner =
      updater::NewRunner(cfg, fetcher, std::shared_ptr<platform::Backend>(std::move(*backend)), out, *inv.in);

  updater::Options options;
  options.ReleaseID = chosen->release;
  options.AllowRollback = *allow_rollback;
  const base::Context ctx = base::Background();
  base::Error result;
  // The names tested here must match those selectAction produces. The last branch takes whatever
  // is not matched, so a new action needs its own branch above it.
  if (chosen->action == "check") {
    result = runner.Check(ctx, options);
  } else if (chosen->action == "dry-run" || chosen->action == "apply") {
    // Dry run and apply share one path and differ only in this option.
    options.DryRun = chosen->action == "dry-run";
    options.Yes = a.yes;
    result = runner.Apply(ctx, options);
  } else if (chosen->action == "adopt") {
    // Overrides the value set above, so the allow-rollback flag has no effect on adoption.
    options.AllowRollback = false;
    result = runner.Adopt(ctx, options);
  } else if (chosen->action == "purge") {
    // Purge takes its own options, which already carry the yes and wipeState flags.
    result = runner.Purge(chosen->purge);
  } else {
    result = runner.Rollback();
  }
  // Flushed before any error line, so that the Runner's output comes first when both streams reach
  // the same terminal.
  out.flush();
  if (result) return die(err, result);
  return 0;
}

}  // namespace torvex::serverinstall::installcmd
