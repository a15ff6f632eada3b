/*
 * Serves one forced SSH command for a key's operation id and client id, from the exact text of
 * SSH_ORIGINAL_COMMAND to an exit status. A static table gives each accepted text its command, its
 * promises and whether the ownership corrector runs first. Accepted commands then load the
 * configuration, open the activation manager and pass the demo check. After that, proof, control
 * and reservation share one path: a labelled path list is applied as the sandbox, the proof is
 * recorded, and a worker may run. The two session commands instead claim a lease, which is closed
 * after the supervisor returns.
 */
#include "internal/servertool/client_entry.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "base/command.hpp"
#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/servertool/client_session.hpp"
#include "internal/servertool/client_session_child.hpp"
#include "internal/servertool/demo_policy.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

using base::DirPath;
using base::JoinPath;
using obsandbox::Path;
using serverconfig::Config;

namespace {

constexpr std::string_view kLabel = "torvex-client-entry";
constexpr std::string_view kRejected = "torvex-client-entry: rejected command\n";
constexpr std::string_view kNoSupervisor = "torvex-client-entry: session supervisor unavailable\n";

constexpr std::string_view kPromisesSession = "stdio rpath wpath cpath fattr flock dpath proc exec";
// Differs from the session set only in lacking dpath, which under OpenBSD's pledge covers making
// FIFOs and device nodes.
constexpr std::string_view kPromisesRequest = "stdio rpath wpath cpath fattr flock proc exec";

// The vocabulary, compared as whole strings.
struct commandSpec {
  std::string_view text;
  entryCommand command;
  std::string_view startup_promises;
  std::string_view exec_promises;  // of the proof profile; none for sessions
  // Set for control and vadir: the ownership corrector has to succeed before the activation
  // manager is opened.
  bool corrector_first;
};

// The array size has to match the number of rows. A spare element would have an empty text, and an
// absent command, which is looked up as an empty string, would then match it.
constexpr std::array<commandSpec, 5> kCommands = {{
    {"svnserve -t", entryCommand::kSubversion, kPromisesSession, "", false},
    {"torvex-proof/v1", entryCommand::kProof, kPromisesRequest, "stdio rpath flock prot_exec",
     false},
    {"torvex control-v1", entryCommand::kControl,
     "stdio rpath wpath cpath fattr flock proc exec inet dns",
     "stdio rpath wpath cpath fattr flock inet proc exec dns unveil", true},
    {"torvex vadir-v1", entryCommand::kVadir, kPromisesSession, "", true},
    {"torvex reservation-v1", entryCommand::kReservation, kPromisesRequest,
     "stdio rpath wpath cpath fattr flock inet proc exec dns unveil prot_exec", false},
}};

// Neither a prefix nor extra arguments match: "svnserve -t" is found, while "svnserve -t -r /srv"
// gives null and is rejected by the caller.
const commandSpec* FindCommand(std::string_view text) {
  for (const commandSpec& spec : kCommands) {
    if (spec.text == text) return &spec;
  }
  return nullptr;
}

// One row of a profile table: a path derived from the configuration, kept
// only when its condition holds.
struct profileRow {
  std::string_view label;
  std::string_view perms;
  // A plain function pointer, so a row can name a function or use a lambda, but the lambda must
  // not capture; all its input comes from the configuration.
  std::string (*path)(const Config&);
  bool (*when)(const Config&) = nullptr;
};

std::string ResultsRoot(const Config& c) { return c.Repositories.ResultsRoot; }
std::string PublicShareRoot(const Config& c) {
  return c.PublicShares.EffectiveStateRoot(c.Repositories.ResultsRoot);
}

const profileRow kBaseRows[] = {
    {"activation", "rwc", [](const Config& c) { return c.Activation.Root; }},
    {"svnserve", "rx", [](const Config& c) { return c.Activation.SVNServeBinary; }},
    {"service-repository", "r", [](const Config& c) { return c.Activation.ServiceRepository; }},
    {"authz", "r", [](const Config& c) { return c.Activation.AuthzFile; }},
    {"loader", "rx", [](const Config&) { return std::string("/usr/libexec/ld.so"); }},
    {"loader-hints", "r", [](const Config&) { return std::string("/var/run/ld.so.hints"); }},
    {"system-libraries", "r", [](const Config&) { return std::string("/usr/lib"); }},
    {"local-libraries", "r", [](const Config&) { return std::string("/usr/local/lib"); }},
    {"sasl-config", "r", [](const Config&) { return std::string("/etc/sasl2"); }},
    {"random", "r", [](const Config&) { return std::string("/dev/urandom"); }},
};

const profileRow kControlRows[] = {
    {"capacity-write-gate", "rwc", [](const Config& c) { return c.Activation.Root; }},
    {"server-config", "r", [](const Config& c) { return c.Path; }},
    {"resolver", "r", [](const Config&) { return std::string("/etc/resolv.conf"); }},
    {"hosts", "r", [](const Config&) { return std::string("/etc/hosts"); }},
    {"null-device", "rw", [](const Config&) { return std::string("/dev/null"); }},
    {"service-wc-parent", "r",
     [](const Config& c) { return DirPath(c.Activation.ServiceWorkingCopy); }},
    {"service-repository-control", "rwc",
     [](const Config& c) { return c.Activation.ServiceRepository; }},
    {"svn-system-config", "r", [](const Config&) { return std::string("/etc/subversion"); }},
    {"repository-worker", "rx", [](const Config&) { return std::string(kWorkerInstalledPath); }},
    {"service-wc", "rwc", [](const Config& c) { return c.Activation.ServiceWorkingCopy; }},
    {"repository-root", "rwc", [](const Config& c) { return c.Repositories.Root; }},
    {"repository-results", "rwc", ResultsRoot},
    {"svnadmin", "rx", [](const Config& c) { return c.Repositories.SVNAdminBinary; }},
    {"svn", "rx", [](const Config& c) { return c.Activation.SVNBinary; }},
    {"data-authz-parent", "rwc", [](const Config& c) { return DirPath(c.Repositories.DataAuthzFile); },
     [](const Config& c) {
       // Judged against the activation root, which the first row of this table already lists as
       // rwc. The archive, load spool and public share rows below are judged in the same manner
       // against the results root.
       return atomicFileParentNeedsOwnUnveil(c.Activation.Root, c.Repositories.DataAuthzFile);
     }},
    {"data-authz", "rwc", [](const Config& c) { return c.Repositories.DataAuthzFile; }},
    {"svnlook", "rx", [](const Config& c) { return c.Repositories.EffectiveSVNLookBinary(); },
     [](const Config& c) { return !c.Repositories.EffectiveSVNLookBinary().empty(); }},
    {"svndumpfilter", "rx",
     [](const Config& c) { return c.Repositories.EffectiveSVNDumpFilterBinary(); },
     [](const Config& c) { return !c.Repositories.EffectiveSVNDumpFilterBinary().empty(); }},
    {"repository-deletion-archive", "rwc",
     [](const Config& c) { return c.Repositories.DeletionArchiveRoot; },
     [](const Config& c) {
       return deletionArchiveNeedsOwnUnveil(c.Repositories.ResultsRoot,
                                            c.Repositories.DeletionArchiveRoot);
     }},
    {"repository-load-spool", "rwc", [](const Config& c) { return c.Repositories.LoadSpoolRoot; },
     [](const Config& c) {
       return deletionArchiveNeedsOwnUnveil(c.Repositories.ResultsRoot,
                                            c.Repositories.LoadSpoolRoot);
     }},
    {"public-share-state", "rwc", PublicShareRoot,
     [](const Config& c) {
       // Enabled is tested first, so switched-off shares add no row, wherever their state root
       // lies.
       return c.PublicShares.Enabled &&
              deletionArchiveNeedsOwnUnveil(c.Repositories.ResultsRoot, PublicShareRoot(c));
     }},
    {"onboarding-root", "rwc", [](const Config& c) { return c.Root; }},
    {"otp-pepper", "r", [](const Config& c) { return c.OTPPepperFile; }},
};

// The reservation list around the capacity rows of storageWriteReadPaths.
const profileRow kReservationHeadRows[] = {
    {"public-share-state-read", "r", PublicShareRoot,
     [](const Config& c) { return c.PublicShares.Enabled; }},
    {"capacity-write-policy", "r",
     [](const Config& c) { return JoinPath(c.Activation.Root, "capacity-write-policy.json"); }},
};

// The repository root and the service working copy are r here where the control table has rwc.
// Within this table, write access is limited to the working copy's lock file, the projection
// directory and /dev/null.
const profileRow kReservationTailRows[] = {
    {"capacity-results-volume", "r", ResultsRoot},
    {"service-working-copy-lock", "rwc",
     [](const Config& c) { return JoinPath(c.Activation.Root, ".service-wc.lock"); }},
    {"server-config", "r", [](const Config& c) { return c.Path; }},
    {"service-wc-parent", "r",
     [](const Config& c) { return DirPath(c.Activation.ServiceWorkingCopy); }},
    {"service-wc", "r", [](const Config& c) { return c.Activation.ServiceWorkingCopy; }},
    {"repository-root-parent", "r", [](const Config& c) { return DirPath(c.Repositories.Root); }},
    {"repository-root", "r", [](const Config& c) { return c.Repositories.Root; }},
    {"reservation-projection", "rwc",
     [](const Config& c) { return JoinPath(c.Repositories.ResultsRoot, "reservation-projection"); }},
    {"svn-lock-index", "rx", [](const Config& c) { return c.Repositories.SVNAdminBinary; }},
    {"svn-utf8-locale", "r", [](const Config&) { return std::string("/usr/share/locale"); }},
    {"svn", "rx", [](const Config& c) { return c.Activation.SVNBinary; }},
    {"reservation-worker", "rx", [](const Config&) { return std::string(kServingStatePath); }},
    {"svn-system-config", "r", [](const Config&) { return std::string("/etc/subversion"); }},
    {"null-device", "rw", [](const Config&) { return std::string("/dev/null"); }},
};

template <std::size_t N>
void AppendRows(std::vector<Path>& paths, const profileRow (&rows)[N], const Config& config) {
  for (const profileRow& row : rows) {
    // The condition is tested before the path is taken: when EffectiveSVNLookBinary is empty, the
    // svnlook row is left out and no entry with an empty path is made. A row without a condition
    // is kept.
    if (row.when && !row.when(config)) continue;
    paths.push_back(Path{std::string(row.label), row.path(config), std::string(row.perms)});
  }
}

// Carries on after a short write: if 20 bytes of a 38-byte line go out, the next turn sends the
// other 18. An interrupted write is repeated, and after another failure the rest is dropped, so a
// lost diagnostic leaves the caller's exit status as it was.
void WriteLine(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "<label>: <error>" as one write.
int Fail(const entryStreams& streams, std::string_view step, const base::Error& err, int status) {
  std::string label(kLabel);
  if (!step.empty()) label += " " + std::string(step);
  WriteLine(streams.err, talk::DiagnosticLine(label, err));
  return status;
}

// Both kinds of failure come back as one error: a child that could not be run through ran.error(),
// and one that did run through the exit state it left.
base::Error RunChild(base::Command cmd) {
  base::Result<base::CommandResult> ran = cmd.run(base::Background());
  if (!ran) return ran.error();
  return base::ExitError(ran->state);
}

}  // namespace

std::function<base::Error(int)> runOwnershipCorrectorProcess = [](int err) {
  base::Command cmd;
  cmd.path = std::string(kOwnershipCorrectorPath);
  cmd.env = base::CurrentEnvironment();
  // Null input and discarded output keep the corrector off the client's channel, which belongs to
  // the session or worker that follows.
  cmd.stdin_from = base::Input::Null();
  cmd.stdout_to = base::Output::Discard();
  cmd.stderr_to = base::Output::ToFd(err);
  return RunChild(std::move(cmd));
};

std::function<base::Error(const Config&, const std::string&, const entryStreams&)>
    runRepositoryWorkerProcess = [](const Config& config, const std::string& client_id,
                                    const entryStreams& streams) {
      base::Command cmd;
      cmd.path = std::string(kWorkerInstalledPath);
      cmd.args = {"repository-control", client_id};
      // This list is the worker's whole environment. With svnadmin at /usr/local/bin/svnadmin,
      // PATH is just /usr/local/bin, so a program the worker looks up by name has to lie in that
      // directory.
      cmd.env = {"TMPDIR=" + config.Repositories.ResultsRoot,
                 "PATH=" + DirPath(config.Repositories.SVNAdminBinary)};
      cmd.stdin_from = base::Input::FromFd(streams.in);
      cmd.stdout_to = base::Output::ToFd(streams.out);
      cmd.stderr_to = base::Output::ToFd(streams.err);
      return RunChild(std::move(cmd));
    };

std::function<base::Error(const std::string&, const entryStreams&)> runReservationWorkerProcess =
    [](const std::string& client_id, const entryStreams& streams) {
      base::Command cmd;
      cmd.path = std::string(kServingStatePath);
      cmd.args = {client_id};
      cmd.env = base::CurrentEnvironment();
      cmd.stdin_from = base::Input::FromFd(streams.in);
      cmd.stdout_to = base::Output::ToFd(streams.out);
      cmd.stderr_to = base::Output::ToFd(streams.err);
      return RunChild(std::move(cmd));
    };

// Left empty here. runClientEntry tests it before use, because calling an empty std::function
// throws.
std::function<base::Error(int, const Config&)> runMailAfterControl;

// Has to run before the profile is applied: the settings file must be opened to learn state_dir,
// and only then is the observation's path known.
std::vector<Path> storageWriteReadPaths(std::string_view config_path) {
  const std::string settings = JoinPath(DirPath(config_path), std::string(kCapacityConfigFile));
  base::Result<capacityConfig> loaded = loadCapacityConfig(settings);
  if (!loaded) return {};
  std::vector<Path> paths{Path{"capacity-settings", settings, "r"}};
  const std::string observation = JoinPath(loaded->state_dir, "capacity.json");
  struct stat st {};
  // The answer holds for this moment only: an observation file created later has no row in the
  // list. stat follows symbolic links, so a link to a regular file counts too.
  if (::stat(observation.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    paths.push_back(Path{"capacity-observation", observation, "r"});
  }
  return paths;
}

// A proof request gets the base rows alone. The session commands would as well, but runClientEntry
// does not ask for their list.
std::vector<Path> clientEntryProfilePaths(entryCommand command, const Config& config) {
  std::vector<Path> paths;
  AppendRows(paths, kBaseRows, config);
  if (command == entryCommand::kControl) {
    AppendRows(paths, kControlRows, config);
  } else if (command == entryCommand::kReservation) {
    AppendRows(paths, kReservationHeadRows, config);
    for (Path& path : storageWriteReadPaths(config.Path)) paths.push_back(std::move(path));
    AppendRows(paths, kReservationTailRows, config);
  }
  return paths;
}

// The order of the tests matters. With demo realms off, the activation reader is not called and
// may be empty; with them on, an empty reader refuses the client. A reader error is returned
// before found and activated_at are used.
base::Error demoClientExpired(const serverconfig::DemoPolicy& policy,
                              const clientRealmActivation& activations,
                              std::string_view operation_id, std::string_view client_id,
                              base::Time now) {
  if (!policy.Enabled) return {};
  if (!activations) return ErrDemoAdmissionUnavailable;
  auto [activated_at, found, err] = activations(operation_id, client_id);
  if (err) return err;
  if (found && policy.Expired(activated_at, now)) return errDemoRealmExpired;
  return {};
}

// No proof is recorded and no lease is claimed before the demo check has passed, so a new
// admission check belongs above that point.
int runClientEntry(std::string_view config_path, const std::vector<std::string>& args,
                   const entryStreams& streams, const EnvLookup& env,
                   const SessionSupervisor& svn_supervisor,
                   const SessionSupervisor& vadir_supervisor) {
  // A missing lookup function counts as an empty command, which matches no table entry and is
  // rejected.
  const commandSpec* spec = FindCommand(env ? env("SSH_ORIGINAL_COMMAND") : std::string());
  if (args.size() != 2 || spec == nullptr) {
    WriteLine(streams.err, kRejected);
    return base::kExitUnavailable;
  }
  const std::string& operation_id = args[0];
  const std::string& client_id = args[1];
  const bool session =
      spec->command == entryCommand::kSubversion || spec->command == entryCommand::kVadir;

  // Comes before the configuration is read, so loading it and opening the manager already happen
  // under the command's startup promises.
  if (base::Error err = sandboxBegin(spec->startup_promises)) {
    return Fail(streams, "sandbox", err, base::kExitSoftware);
  }
  base::Result<Config> config = serverconfig::LoadFor(config_path, serverconfig::SecretActivation);
  if (!config) return Fail(streams, "config", config.error(), base::kExitConfig);
  // Control loads the configuration a second time, with the SMTP secret, while it can still be
  // read; no row of the control list is labelled for that secret. The result is only looked at
  // after the worker, so a load error here does not refuse the control request.
  std::optional<base::Result<Config>> smtp_config;
  if (spec->command == entryCommand::kControl) {
    smtp_config.emplace(serverconfig::LoadFor(config_path, serverconfig::SecretSMTP));
  }
  std::vector<Path> paths;
  if (!session) paths = clientEntryProfilePaths(spec->command, *config);

  if (spec->corrector_first) {
    // For control this has to come before the profile is applied below, since no row of the path
    // list names the corrector's program.
    if (base::Error err = runOwnershipCorrectorProcess(streams.err)) {
      return Fail(streams, "service-WC ownership", base::Wrapf(err, "run ownership corrector: {}"),
                  base::kExitSoftware);
    }
  }
  base::Result<activation::Manager> manager = activation::New(nullptr, config->Activation);
  if (!manager) return Fail(streams, "activation", manager.error(), base::kExitConfig);

  const clientRealmActivation activations = [&](std::string_view op, std::string_view client) {
    return manager->ClientRealmActivatedAt(op, client);
  };
  if (base::Error err = demoClientExpired(config->Demo, activations, operation_id, client_id,
                                          base::Clock::SystemNow())) {
    return Fail(streams, "demo", err, base::kExitUnavailable);
  }

  if (!session) {
    obsandbox::Profile profile{std::string(kClientEntryProofProfile),
                               std::string(spec->startup_promises), std::move(paths)};
    // The path list takes effect here. A file needed further down must either have been read
    // already or have a row in the command's table.
    if (base::Error err = sandboxApplyForExec(profile, spec->exec_promises)) {
      return Fail(streams, "sandbox", err, base::kExitSoftware);
    }
    if (base::Error err = manager->RecordProof(operation_id, client_id)) {
      return Fail(streams, "proof", err, base::kExitUnavailable);
    }
    switch (spec->command) {
      case entryCommand::kControl: {
        if (base::Error err = runRepositoryWorkerProcess(*config, client_id, streams)) {
          return Fail(streams, "control", err, base::kExitSoftware);
        }
        // The worker has already succeeded, so mail trouble costs one line on standard error and
        // the status stays kExitOK. A failed SMTP load, an empty runMailAfterControl and a failed
        // mail pass are all treated this way.
        base::Error mail;
        if (!*smtp_config) {
          mail = smtp_config->error();
        } else if (!runMailAfterControl) {
          mail = base::Error::New("mail delivery after control requests is unavailable");
        } else {
          mail = runMailAfterControl(streams.err, **smtp_config);
        }
        if (mail) (void)Fail(streams, "mail trigger", mail, base::kExitOK);
        return base::kExitOK;
      }
      case entryCommand::kReservation:
        if (base::Error err = runReservationWorkerProcess(client_id, streams)) {
          return Fail(streams, "reservation", err, base::kExitSoftware);
        }
        return base::kExitOK;
      // kProof ends here, since its whole work was the RecordProof call above.
      default:
        return base::kExitOK;
    }
  }

  // Once the claim succeeds, control has to reach lease->Close() below, so no return may be put in
  // between. That is why a missing supervisor only sets the status and writes a line.
  base::Result<activation::SessionLease> lease = manager->ClaimSession(operation_id, client_id);
  if (!lease) return Fail(streams, "session", lease.error(), base::kExitUnavailable);
  const SessionSupervisor& supervisor =
      spec->command == entryCommand::kVadir ? vadir_supervisor : svn_supervisor;
  int status = base::kExitSoftware;
  if (!supervisor) {
    WriteLine(streams.err, kNoSupervisor);
  } else {
    auto [code, err] =
        supervisor(client_id, *manager, *lease, streams.in, streams.out, *config, streams.err);
    status = err ? Fail(streams, "supervisor", err, base::kExitSoftware) : code;
  }
  // A failed close is reported but does not alter the result: a session that ended with 0 still
  // returns 0.
  if (base::Error err = lease->Close()) (void)Fail(streams, "session cleanup", err, status);
  return status;
}

int RunClientEntryProgram(const std::vector<std::string>& argv, const entryStreams& streams,
                          const EnvLookup& env) {
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // The role word is dropped before the rest is handed on: program, role, a, b becomes a, b. The
  // child roles return before SIGPIPE is ignored, so that setting is made for the entry only.
  if (!args.empty() && (args[0] == kSessionChildRole || args[0] == kVadirSessionChildRole)) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return args[0] == kSessionChildRole ? RunClientSessionChild(rest, streams.err)
                                        : RunClientVadirSessionChild(rest, streams.err);
  }
  ::signal(SIGPIPE, SIG_IGN);
  return runClientEntry(kServerConfigPath, args, streams, env, runSVNSessionSupervisor,
                        runVadirSessionSupervisor);
}

}  // namespace torvex::servertool
