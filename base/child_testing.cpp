/*
 * Runs test steps in forked children under a time limit and prepares directories and programs
 * another account can reach. Each wait turns its bound into one absolute deadline, so interrupted
 * or partial waits do not extend it. RunInChild carries the body's text back through a pipe, and
 * PackTexts and UnpackTexts let that single text hold several. The account-dropping functions
 * change the whole process for good, so they belong inside such a child.
 */
#include "base/child_testing.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/files.hpp"

namespace torvex::base::testing {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point After(Duration bound) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
}

// Reads `fd` up to a `stop` byte (none when negative) or its end, unless
// `deadline` comes first; then the error is `late`.
Result<std::string> ReadUntil(int fd, int stop, Clock::time_point deadline,
                              const std::string& late) {
  std::string out;
  char buf[4096];
  for (;;) {
    // Rounded down to whole milliseconds: less than 1 ms left counts as late, so poll never gets 0
    // or a negative timeout, which would mean waiting forever.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(Error::New(late));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("poll", errno));
    }
    if (ready == 0) continue;
    // One byte at a time when the stop byte matters: nothing after it is
    // taken from the stream.
    const ssize_t n = ::read(fd, buf, stop < 0 ? sizeof buf : 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SystemError("read", errno));
    }
    // The end of the stream before the stop byte is no error; the caller gets what had arrived.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (stop >= 0 && out.back() == static_cast<char>(stop)) return out;
  }
}

}  // namespace

Result<ChildResult> RunInChild(const std::function<std::string()>& body, Duration bound) {
  Result<Pipe> pipe = MakePipe();
  if (!pipe) return Fail(pipe.error());
  const Clock::time_point deadline = After(bound);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(SystemError("fork", errno));
  if (pid == 0) {
    (void)pipe->read.close();
    const std::string out = body();
    (void)WriteAll(pipe->write.get(), out);
    ::_exit(0);
  }
  (void)pipe->write.close();
  // The output is read before the child is waited for: a child writing more than the pipe holds
  // would otherwise block and never exit. The end arrives once the write ends are closed, the
  // parent's own included.
  Result<std::string> out =
      ReadUntil(pipe->read.get(), -1, deadline,
                "child still running after " + FormatDuration(bound) + "; killed");
  // Any failed read kills the child, not just a late one, so that the waitpid below cannot hang.
  if (!out) ::kill(pid, SIGKILL);
  ChildResult result;
  while (::waitpid(pid, &result.status, 0) < 0) {
    if (errno != EINTR) return Fail(SystemError("waitpid", errno));
  }
  // Reported only after the child is reaped, so no zombie is left behind.
  if (!out) return Fail(out.error());
  result.output = std::move(*out);
  return result;
}

Result<ProcessState> WaitWithin(Process& process, std::string_view what, Duration bound) {
  const Clock::time_point deadline = After(bound);
  for (;;) {
    // Zeroed because WNOHANG reports "nothing exited yet" as success with si_pid 0. WNOWAIT leaves
    // the exited child in place for process.wait() to reap.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) !=
            0 &&
        errno != EINTR) {
      break;  // not ours to wait for any more: wait() says why
    }
    if (info.si_pid != 0) break;
    if (Clock::now() >= deadline) {
      (void)process.signal(SIGKILL);
      (void)process.wait();
      return Fail(Error::New(std::string(what) + " still running after " + FormatDuration(bound) +
                             "; killed"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return process.wait();
}

Result<std::string> ReadWithin(int fd, char stop, std::string_view what, Duration bound) {
  // The cast keeps a stop byte above 0x7f from turning negative, which ReadUntil takes as "no stop
  // byte".
  return ReadUntil(fd, static_cast<unsigned char>(stop), After(bound),
                   "no " + std::string(what) + " within " + FormatDuration(bound));
}

// Each text is written as its length, a colon and its bytes, so contents need no escaping: {"ab",
// "c"} becomes "2:ab1:c".
std::string PackTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += std::to_string(text.size()) + ":" + text;
  return out;
}

std::vector<std::string> UnpackTexts(std::string_view packed) {
  std::vector<std::string> texts;
  while (!packed.empty()) {
    const std::size_t colon = packed.find(':');
    // At most 12 digits, so the size computed below stays far within a 64-bit size_t.
    if (colon == std::string_view::npos || colon == 0 || colon > 12) return {};
    std::size_t size = 0;
    for (char c : packed.substr(0, colon)) {
      if (c < '0' || c > '9') return {};
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    packed.remove_prefix(colon + 1);
    // One bad entry discards the whole list, including texts already unpacked.
    if (size > packed.size()) return {};
    texts.emplace_back(packed.substr(0, size));
    packed.remove_prefix(size);
  }
  return texts;
}

bool DropTo(unsigned uid, unsigned gid) {
  // The user id goes last: once it is given up, the process may no longer change its groups.
  // Setting real, effective and saved ids together leaves none to switch back to.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

bool DropToAccount(const std::string& login) {
  const passwd* pw = ::getpwnam(login.c_str());
  if (pw == nullptr) return false;
  // Copied out first, because getpwnam returns static storage that a later lookup may overwrite.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  return ::initgroups(login.c_str(), gid) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

Result<std::string> MakeReachableTempDir(std::string_view prefix, const std::string& parent) {
  std::filesystem::path at;
  for (const auto& part : std::filesystem::path(parent)) {
    // Checks the path from the top: for "/tmp" it looks at "/" and then "/tmp".
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return Fail(SystemError("stat " + at.string(), errno));
    if ((st.st_mode & S_IXOTH) == 0) {
      return Fail(Error::New(at.string() + " cannot be searched by other accounts"));
    }
  }
  Result<std::string> dir = MakeTempDir(prefix, parent);
  if (!dir) return dir;
  // chmod sets the mode outright, whatever the umask is.
  if (::chmod(dir->c_str(), 0755) != 0) return Fail(SystemError("chmod " + *dir, errno));
  return dir;
}

Result<std::string> StageProgram(const std::string& program, const std::string& dir,
                                 std::string name) {
  if (name.empty()) name = std::filesystem::path(program).filename().string();
  const std::string target = dir + "/" + name;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return Fail(SystemError("stat " + program, errno));
  std::error_code ec;
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) return Fail(Error::New("copy " + program + " to " + target + ": " + ec.message()));
  const mode_t owner = st.st_mode & 0700;
  // Copies the owner's read and execute bits to group and others and drops write: 0700 gives 0755,
  // 0500 gives 0555, 0600 gives 0644.
  const mode_t shared = (owner >> 3 | owner >> 6) & 0055;
  if (::chmod(target.c_str(), owner | shared) != 0) {
    return Fail(SystemError("chmod " + target, errno));
  }
  return target;
}

}  // namespace torvex::base::testing
