/*
 * Takes one connection of a mobile device from its forced command to an exit status.
 * runMobileEntry checks the arguments and the requested command, hands a pairing command to the
 * exec callback, and otherwise gathers tools, configuration, temporary directory and sandbox
 * profile before a dispatcher serves the request on the given descriptors. The remaining functions
 * supply parts of that run: the admission wrapped around writes, the path list of the profile and
 * the reader for drawers. Each preparing step can end the run with a diagnostic and its own
 * status, so the dispatcher starts only when all of them have succeeded.
 */
#include "internal/servertool/mobile_entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/bufio.hpp"
#include "base/command.hpp"
#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_appender.hpp"
#include "internal/mobileworker/upload_copy.hpp"
#include "internal/servertool/mobile_authority.hpp"
#include "internal/servertool/mobile_temp.hpp"
#include "internal/storagewatch/gate.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

// Bad arguments and an unknown command share this text, so the output does not tell which of them
// was wrong.
constexpr std::string_view kRejected = "torvex-mobile-v1: rejected command\n";
constexpr std::string_view kIncomplete =
    "torvex-mobile-v1: repository configuration is incomplete\n";

// The emptiness test must come first, because front() on an empty string is undefined. An unset
// path therefore counts as not absolute.
bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

base::Error execMobileWorkerSubcommand(const std::string& sub_command,
                                       const std::string& operation_id,
                                       const std::string& client_id) {
  const std::string program(kMobileWorkerPath);
  std::string argv0 = "torvex-worker";
  // execve wants pointers to writable characters, so the constant arguments are copied into locals
  // that live until the call.
  std::string sub = sub_command, op = operation_id, client = client_id;
  char* argv[] = {argv0.data(), sub.data(), op.data(), client.data(), nullptr};
  // Nothing of the session's environment, such as PATH or SSH_ORIGINAL_COMMAND, reaches the
  // worker.
  char* envp[] = {nullptr};
  ::execve(program.c_str(), argv, envp);
  // Reached only when execve failed, since success does not return.
  return base::SystemError("exec " + program, errno);
}

mobileworker::WriteAdmission mobileWriteAdmission(std::string activation_root) {
  // The callable owns its copy of the root, so it may outlive the caller's configuration. Gate and
  // fence are built anew on each call.
  return [root = std::move(activation_root)](const base::Context& ctx,
                                             const std::function<base::Error()>& operation) {
    base::Error err = storagewatch::Gate{root}.WithWriter(ctx, [&]() -> base::Error {
      // The fence is looked at inside the gate's callback, directly before the operation, so a
      // write that the gate refuses never gets as far as the fence.
      auto [held, fence_err] = repoworker::ArchiveAdmissionFence{root}.Held();
      // A fence that cannot be read refuses the write just as a held one does, but with its own
      // error.
      if (fence_err) return fence_err;
      if (held) return repoworker::ErrArchiveReadOnly;
      return operation();
    });
    // Only the gate's own refusal is translated. ErrArchiveReadOnly, a fence failure and whatever
    // the operation returns go to the caller unchanged.
    if (err.is(storagewatch::ErrWriteHeld)) return mobileworker::ErrStorageFull;
    return err;
  };
}

std::vector<obsandbox::Path> mobileUnveilPaths(const std::string& repositories_root,
                                               const std::string& service_wc,
                                               const std::string& gui_blob_root,
                                               const std::string& ledger_dir,
                                               const std::string& svn,
                                               const std::string& svnlook) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one. The variable is read at the time of the call, so
  // a change to it must come before the list is built.
  const std::string temp = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // One list serves reading and writing requests alike, because it is built before the request has
  // been read. That is why the repositories are listed as rwc even when the device only wants a
  // listing.
  return {{"svn", svn, "rx"},
          {"svnlook", svnlook, "rx"},
          {"ledger", ledger_dir, "rwc"},
          {"repository-root", repositories_root, "rwc"},
          {"service-working-copy", service_wc, "r"},
          {"gui-blobs", gui_blob_root, "rwc"},
          {"loader", "/usr/libexec/ld.so", "rx"},
          {"loader-hints", "/var/run/ld.so.hints", "r"},
          {"system-libraries", "/usr/lib", "r"},
          {"local-libraries", "/usr/local/lib", "r"},
          {"mobile-temp", temp, "rwc"},
          {"devnull", "/dev/null", "rw"}};
}

base::Result<guiblob::State> drawerBlobReader::Read(const base::Context& ctx,
                                                    std::string_view realm_id) const {
  // Passing no new state makes the exchange a plain read.
  return Store.Exchange(ctx, realm_id, std::nullopt);
}

int runMobileEntry(std::string_view config_path, const std::string& ledger_dir,
                   const std::vector<std::string>& args, const EnvLookup& env,
                   const MobileWorkerExec& exec, int in, int out, std::ostream& err) {
  if (args.size() != 2 || args[0].empty() || args[1].empty()) {
    err << kRejected;
    return base::kExitUnavailable;
  }
  const std::string& operation_id = args[0];
  const std::string& client_id = args[1];
  const std::string command = env("SSH_ORIGINAL_COMMAND");
  // The words are compared whole, so "torvex-mobile-proof/v1 x" matches neither and ends as
  // rejected. This stands ahead of the tool lookup and the configuration, so pairing works without
  // either.
  for (const auto& [word, sub] : {std::pair{"torvex-mobile-proof/v1", "mobile-proof"},
                                  std::pair{"torvex-mobile-finish/v1", "mobile-finish"}}) {
    if (command != word) continue;
    if (base::Error exec_err = exec(sub, operation_id, client_id)) {
      talk::WriteDiagnostic(err, std::string("torvex-mobile-v1 ") + sub, exec_err);
      return base::kExitSoftware;
    }
    // With an exec that replaces the process this is not reached; it serves callbacks that return
    // without an error.
    return base::kExitOK;
  }
  if (command != "torvex-mobile-v1") {
    err << kRejected;
    return base::kExitUnavailable;
  }

  // A device gone away must show as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The search path comes from the injected lookup and not from the process, which lets a test
  // steer it. The paths found go into the profile, the readers and the committer.
  const std::string search_path = env("PATH");
  base::Result<std::string> svn = base::LookPath("svn", search_path);
  if (!svn) {
    talk::WriteDiagnostic(err, "torvex-mobile-v1 svn", svn.error());
    return base::kExitConfig;
  }
  base::Result<std::string> svnlook = base::LookPath("svnlook", search_path);
  if (!svnlook) {
    talk::WriteDiagnostic(err, "torvex-mobile-v1 svnlook", svnlook.error());
    return base::kExitConfig;
  }
  // Begin and the profile below share this one string, so their promises cannot drift apart.
  const std::string promises(obsandbox::kPromisesSubversion);
  if (base::Error begin = obsandbox::Begin(promises)) {
    talk::WriteDiagnostic(err, "torvex-mobile-v1 sandbox", begin);
    return base::kExitSoftware;
  }
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(config_path, serverconfig::SecretActivation);
  if (!config) {
    talk::WriteDiagnostic(err, "torvex-mobile-v1 config", config.error());
    return base::kExitConfig;
  }
  const std::string& repositories_root = config->Repositories.Root;
  const std::string& service_wc = config->Activation.ServiceWorkingCopy;
  const std::string& results_root = config->Repositories.ResultsRoot;
  // All three roots must be absolute before paths are derived from them. A results root of
  // "results", for example, must not get as far as "results/gui-blobs".
  if (!absolute(repositories_root) || !absolute(service_wc) || !absolute(results_root)) {
    err << kIncomplete;
    return base::kExitConfig;
  }
  const std::string gui_blobs = base::JoinPath(results_root, "gui-blobs");
  // Once this has succeeded, each return further down has to be preceded by a call of restore;
  // nothing runs it at the end of the scope.
  base::Result<std::function<void()>> restore = prepareMobileTemp(config->Mobile.TempRoot);
  if (!restore) {
    talk::WriteDiagnostic(err, "torvex-mobile-v1 mobile.temp_root", restore.error());
    return base::kExitConfig;
  }
  obsandbox::Profile profile{"torvex-mobile-v1", promises,
                             mobileUnveilPaths(repositories_root, service_wc, gui_blobs,
                                               ledger_dir, *svn, *svnlook)};
  // Added here and not in mobileUnveilPaths, whose list stays at twelve. It is the directory in
  // which mobileWriteAdmission opens its gate and fence.
  profile.Paths.push_back({"capacity-write-gate", config->Activation.Root, "rwc"});
  if (base::Error invalid = obsandbox::Validate(profile)) {
    talk::WriteDiagnostic(err, "torvex-mobile-v1 sandbox", invalid);
    (*restore)();
    return base::kExitSoftware;
  }

  auto reader = std::make_shared<mobileworker::SVNReader>(*svn, *svnlook);
  auto browser = std::make_shared<mobileworker::Browser>();
  browser->MaxReadBytes = config->Mobile.MaxDownloadSize;
  // Browser and appender get separate authorities over the same two paths, so both answer from the
  // same records.
  browser->Authority = std::make_shared<clientviewMobileAuthority>(service_wc, repositories_root);
  browser->Reader = reader;
  browser->Drawers = std::make_shared<drawerBlobReader>(repoworker::GUIBlobStore{gui_blobs});
  auto appender = std::make_shared<mobileworker::Appender>();
  appender->Authority = std::make_shared<clientviewMobileAuthority>(service_wc, repositories_root);
  appender->Reader = std::make_shared<mobileworker::SVNReader>(*svn, *svnlook);
  appender->Committer = std::make_shared<mobileworker::SVNAppender>(*svn, *svnlook);
  appender->Ledger.Dir = ledger_dir;

  mobileworker::Dispatcher dispatcher;
  dispatcher.Browser = browser;
  dispatcher.Appender = appender;
  dispatcher.ClientID = client_id;
  dispatcher.MaxReadSpoolBytes = config->Mobile.MaxReadSpoolSize;
  dispatcher.WithWrites = mobileWriteAdmission(config->Activation.Root);
  // The result is kept rather than returned at once, so that restore runs after a failed request
  // as well as after a good one.
  base::Error served = dispatcher.Serve(
      base::Background(), mobileworker::idleBoundedSource(in, mobileworker::kUploadStallLimit), out);
  (*restore)();
  if (served) {
    talk::WriteDiagnostic(err, "torvex-mobile-v1 dispatch", served);
    return base::kExitSoftware;
  }
  return base::kExitOK;
}

}  // namespace torvex::servertool
