#include "base/child_testing.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/files.hpp"

namespace torvex::base::testing {

Result<ChildResult> RunInChild(const std::function<std::string()>& body) {
  Result<Pipe> pipe = MakePipe();
  if (!pipe) return Fail(pipe.error());
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(SystemError("fork", errno));
  if (pid == 0) {
    (void)pipe->read.close();
    const std::string out = body();
    (void)WriteAll(pipe->write.get(), out);
    ::_exit(0);
  }
  (void)pipe->write.close();
  Result<std::string> out = ReadAll(pipe->read.get(), std::numeric_limits<std::size_t>::max());
  ChildResult result;
  while (::waitpid(pid, &result.status, 0) < 0) {
    if (errno != EINTR) return Fail(SystemError("waitpid", errno));
  }
  if (!out) return Fail(out.error());
  result.output = std::move(*out);
  return result;
}

bool DropTo(unsigned uid, unsigned gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

}  // namespace torvex::base::testing
