// The pre-lock and pre-unlock hook role: no lock is stolen or broken
// outside the server's own flows, and none is taken in a read-only archive.
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/servertool/lock_guards.hpp"

#include "base/sysexits.hpp"
#include "base/uuid.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "pkg/repoworker/archive_protection.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/passport_executions.hpp"
#include "pkg/passport/metadata.hpp"
#include "base/time.hpp"

namespace torvex::servertool {

namespace {

constexpr std::string_view kForcedLockRefusal =
    "Torvex: forced lock replacement/release is forbidden; use the authorized reservation flow.";

// The hook's file name tells the role: "/r/hooks/pre-lock" gives "pre-lock", and a name without a
// slash is taken whole. The view points into argv, which must outlive it.
std::string_view programName(const std::vector<std::string>& argv) {
  std::string_view path = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::function<base::Error(const std::string& repo_id)> lockGuardInstaller(
    std::string repositories_root) {
  return [root = std::move(repositories_root)](const std::string& repo_id) -> base::Error {
    // The id is checked before it becomes part of a path; one that does not parse ends here and
    // nothing is installed.
    base::Result<base::Uuid> parsed = base::ParseUuidIdentifier(repo_id);
    if (!parsed) return parsed.error();
    return repoworker::InstallLockGuards(root + "/" + repo_id, std::string(kWorkerInstalledPath));
  };
}

int RunLockGuardMode(const std::vector<std::string>& argv, std::istream&, std::ostream& out,
                     std::ostream& err) {
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  const bool handshake = args.size() == 1 && (args[0] == "--lock-guard-version" ||
                                              args[0] == "--archive-guard-version");
  // Subversion passes both hooks five arguments: repository, path, user, then the comment or
  // token, then the force flag. Only the exact text "0" is unforced; "00" or a sixth argument
  // leads to the refusal at the end.
  const bool unforced = args.size() == 5 && args[4] == "0";
  const bool plain_lock = programName(argv) == "pre-lock" && unforced;
  // args[3] is the lock comment. It is read only after plain_lock has proved that there are five
  // arguments.
  const bool acquisition =
      plain_lock && !passport::ParseComment(args[3]).first.acquisition_id.empty();

  // The case is settled before any repository access, because the sandbox is narrowed to what that
  // case's later steps use. A new step below that touches files needs its promise added here.
  const char* promises = acquisition  ? "stdio rpath wpath cpath fattr flock"
                         : plain_lock ? "stdio rpath"
                                      : "stdio";
  if (base::Error sandbox_err = obsandbox::Narrow(promises)) {
    err << "lock guard sandbox: " << sandbox_err.text() << '\n';
    return base::kExitSoftware;
  }
  if (handshake) {
    out << (args[0] == "--archive-guard-version" ? kArchiveGuardVersion : kLockGuardVersion)
        << '\n';
    out.flush();
    return base::kExitOK;
  }
  // An unlock skips this check, so a lock can still be released in a read-only archive.
  if (plain_lock) {
    if (base::Error refused = repoworker::CheckArchiveWrite(args[0])) {
      err << "archive lock admission: " << refused.text() << '\n';
      return base::kExitUnavailable;
    }
  }
  if (acquisition) {
    // The Subversion server process that runs this hook performs the lock;
    // a different parent afterwards means the admission named the wrong one.
    const pid_t executor = ::getppid();
    if (base::Error refused =
            repoworker::AdmitPassportExecution(args, executor, base::Clock::SystemNow())) {
      err << "lock acquisition admission: " << refused.text() << '\n';
      return base::kExitTempFail;
    }
    // If the parent exits, the system gives the hook a new one, and a second reading shows it.
    if (::getppid() != executor) {
      err << "Torvex: SVN executor changed during admission\n";
      return base::kExitTempFail;
    }
  }
  // A forced pre-lock is not a plain lock, so it arrives here without an archive check or an
  // admission.
  if (!unforced) {
    err << kForcedLockRefusal << '\n';
    return 1;
  }
  return base::kExitOK;
}

}  // namespace torvex::servertool
