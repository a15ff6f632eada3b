/*
 * Discards local changes in a Subversion working copy and updates it by running a fixed series of
 * svn commands, once the directory is known to belong to the effective user. The checks come first
 * because the commands destroy local work: a bad path or a wrong owner returns before svn starts.
 * The first failing step ends the run, and nothing done by earlier steps is undone.
 */
#include "pkg/repoworker/service_wc_reconcile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/repoworker/svn_command.hpp"

namespace torvex::repoworker {

base::Error verifyServiceWorkingCopyOwnerForUID(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Wrapf(base::SystemError("lstat " + path, errno),
                       "inspect service working-copy owner: {}");
  }
  if (st.st_uid != uid) {
    return base::Errorf(
        "service working copy {} is owned by uid {}, but effective uid is {}; run Torvex "
        "administrative commands as the service-state owner",
        path, static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(uid));
  }
  return {};
}

base::Error verifyServiceWorkingCopyOwner(const std::string& path) {
  return verifyServiceWorkingCopyOwnerForUID(path, ::geteuid());
}

base::Error ReconcileServiceWorkingCopy(const base::Context& ctx, const std::string& svn,
                                        const std::string& working_copy) {
  // empty() is tested before front(), which is undefined on an empty string.
  if (svn.empty() || svn.front() != '/' || working_copy.empty() || working_copy.front() != '/') {
    return base::Error::New("service working-copy reconciliation paths must be absolute");
  }
  // A copy that belongs to another account is never touched.
  if (base::Error err = verifyServiceWorkingCopyOwner(working_copy)) return err;

  struct Step {
    const char* name;
    std::vector<std::string> args;
  };
  // The order matters. The first cleanup clears locks left by an interrupted svn, which would stop
  // the revert. Revert leaves scheduled additions on disk as unversioned files, which the second
  // cleanup deletes. Update then meets no local change to conflict with.
  const std::vector<Step> steps = {
      {"cleanup", {"cleanup", "--non-interactive", "--", working_copy}},
      {"revert", {"revert", "-R", "--non-interactive", "--no-auth-cache", "--", working_copy}},
      {"cleanup",
       {"cleanup", "--remove-unversioned", "--remove-ignored", "--non-interactive", "--",
        working_copy}},
      {"update", {"update", "--non-interactive", "--no-auth-cache", "--", working_copy}},
  };
  for (const Step& step : steps) {
    SvnOutcome outcome = RunSvn(ctx, svn, step.args);
    if (outcome.error) {
      // {0} is svn's output, {1} the step name and {2} the wrapped error, which is numbered after
      // the listed arguments.
      return base::Wrapf(outcome.error, "svn {1} service working copy: {2}: {0}", outcome.output,
                         step.name);
    }
  }
  return {};
}

}  // namespace torvex::repoworker
