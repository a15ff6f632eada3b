/*
 * Runs one maintenance pass under two file locks that are tried, not waited for, and judges the
 * record such a pass leaves. Run checks its paths, takes the worker lock, writes a running status,
 * reaps under the service lock, then writes the outcome to the same status file.
 * CheckPassportMaintenance needs only that record and a clock, so it can judge a pass made by
 * another process.
 */
#include "pkg/repoworker/passport_maintenance.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/path.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::repoworker {

namespace {

constexpr std::size_t kStatusErrorLimit = 4096;

// The path is cleaned before the comparison, so "/a/.." counts as "/" and is refused, as relative
// paths are.
bool scoped(const std::string& path) {
  return base::IsAbsolute(path) && base::CleanPath(path) != "/";
}

std::string cut(std::string text) {
  if (text.size() > kStatusErrorLimit) text.resize(kStatusErrorLimit);
  return text;
}

}  // namespace

base::Error ValidateMaintenanceRoot(const std::string& path) {
  if (!scoped(path)) return base::Error::New("maintenance root must be an absolute scoped directory");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::SystemError("lstat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("maintenance root must be a real directory");
  return {};
}

base::Error CheckPassportMaintenance(base::Time now, base::Duration max_age,
                                     const PassportReapStatus& s) {
  // The age limit is inclusive and a finish time in the future fails: with a limit of 10 minutes
  // and a finish at 09:00, 09:10 passes while 08:59 and 09:11 fail. A running record fails on its
  // state.
  const bool healthy = s.schema == kPassportMaintenanceSchema && s.state == "checked" &&
                       s.error.empty() && !s.started_at.is_zero() && !s.finished_at.is_zero() &&
                       !(s.finished_at < s.started_at) && max_age >= base::Duration(1) &&
                       !(now < s.finished_at) && now.sub(s.finished_at) <= max_age;
  if (!healthy) return base::Error::New("passport maintenance unhealthy or stale");
  return {};
}

base::Error ScheduledPassportReaper::Run(const base::Context& ctx,
                                         PassportReapStatus& status) const {
  status = PassportReapStatus{std::string(kPassportMaintenanceSchema), "busy",
                              Executions.now(), base::Time(), ""};
  if (base::Error err = ValidateMaintenanceRoot(Executions.Authority.Locks.RepositoriesRoot)) {
    return err;
  }
  if (!scoped(WorkerLock) || !scoped(ServiceLock) || !scoped(StatusFile)) {
    return base::Error::New("absolute scoped maintenance paths required");
  }
  base::Error failure = TryWithFileLock(WorkerLock, [&]() -> base::Error {
    if (base::Error err = ctx.err()) return err;
    struct stat st {};
    // A missing status file is normal on a first pass; an existing one must be a regular file with
    // no group or other permission bits.
    if (::lstat(StatusFile.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        return base::Error::New("unsafe acquisition file");
      }
    } else if (errno != ENOENT) {
      return base::SystemError("lstat " + StatusFile, errno);
    }
    status.state = "running";
    if (base::Error err = atomicJSON(StatusFile, status)) return err;
    // A service lock held elsewhere comes back as the work error, so the pass is recorded as
    // "failed" rather than delayed.
    base::Error work = TryWithFileLock(ServiceLock, [&] { return Executions.Reap(ctx); });
    status.finished_at = Executions.now();
    status.state = work ? "failed" : "checked";
    if (work) status.error = cut(work.text());
    base::Error written = atomicJSON(StatusFile, status);
    if (work && written) return base::Error::Join({work, written});
    return work ? work : written;
  });
  if (failure && status.error.empty()) status.error = failure.text();
  return failure;
}

}  // namespace torvex::repoworker
