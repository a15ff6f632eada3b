/*
 * Decides which role the process plays and passes it the streams and arguments. The tests run from
 * narrow to wide: program name or version option first, then the mode word, and last the deploy
 * path, which takes whatever is left and refuses unknown words itself.
 */
#include "internal/servertool/worker_modes.hpp"

#include <array>

#include "base/sysexits.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/mobile_worker.hpp"
#include "internal/servertool/passport_maintenance.hpp"
#include "internal/servertool/repository_worker.hpp"
#include "internal/servertool/worker.hpp"

namespace torvex::servertool {

namespace {

// "/repo/hooks/pre-lock" has its last slash at 11 and gives "pre-lock"; a path ending in a slash
// gives an empty name.
std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int RunWorkerProgram(const WorkerProgram& program) {
  const std::vector<std::string>& argv = program.argv;
  // The three stream pointers must be set, as they are dereferenced before any role is chosen.
  std::istream& in = *program.in;
  std::ostream& out = *program.out;
  std::ostream& err = *program.err;
  std::string_view name = baseName(argv.empty() ? std::string_view() : std::string_view(argv[0]));

  // Must precede the quota test: a pre-commit hook asked for a guard version has to answer it.
  // With an extra argument the option no longer matches and falls through to deploy.
  if (name == "pre-lock" || name == "pre-unlock" ||
      (argv.size() == 2 &&
       (argv[1] == "--lock-guard-version" || argv[1] == "--archive-guard-version"))) {
    return RunLockGuardMode(argv, in, out, err);
  }
  if (name == "pre-commit" || name == "pre-revprop-change") {
    return RunRealmQuotaMode(argv, in, out, err);
  }

  std::vector<std::string> rest;
  // Drops program name and mode word; with two arguments or fewer it stays empty.
  if (argv.size() > 2) rest.assign(argv.begin() + 2, argv.end());
  std::string_view mode = argv.size() > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "vadir-v1") return RunVadirWorker(rest, in, out, err);
  if (mode == "upload-reap") return RunUploadReap(rest, in, out, err);
  if (mode == "upload-seed-reject") return RunUploadSeedReject(rest, in, out, err);
  if (mode == "mobile-proof") return runMobileProofWorker(kServerConfigPath, rest, out, err);
  if (mode == "mobile-finish") return runMobileFinishWorker(kServerConfigPath, rest, out, err);
  if (mode == "passport-reap") return runPassportReap(rest, out, err, kWorkerInstalledPath);
  // Takes the descriptor in place of the stream, and `rest` is not passed on.
  if (mode == "mobile-onboard") return RunMobileOnboardWorker(program.in_fd, out, err);
  if (mode == "repository-control") {
    return runRepositoryWorker(kServerConfigPath, rest, in, out, err);
  }

  std::vector<std::string> all;
  // Unlike `rest`, this keeps the mode word, which the deploy check needs to see.
  if (argv.size() > 1) all.assign(argv.begin() + 1, argv.end());
  return runWorkerWithCheckpoint(kServerConfigPath, all, program.in_fd, out, err);
}

}  // namespace torvex::servertool
