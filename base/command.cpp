/*
 * Starts child processes, feeds and collects their standard streams, and ties their lives to a
 * context. Both start() and run() validate the command, call Spawn to fork and exec, and wrap the
 * pid in a Process whose watcher signals the child when the context ends. run() also drives a poll
 * loop over the pipes before it waits. Process::wait stops the watcher before it reaps, because
 * after reaping the pid may belong to another process. PATH lookup, environment edits and stderr
 * shortening are separate helpers.
 */
#include "base/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

extern char** environ;

namespace torvex::base {

// Lowest in rank: CommandResult::error returns it only when neither the exit status nor the
// context explains a failure.
const Error ErrWaitDelay = Error::New("exec: WaitDelay expired before I/O complete");
const Error ErrNotFound = Error::New("executable file not found in $PATH");

Input Input::Bytes(std::string bytes) {
  Input in(Kind::kBytes);
  in.bytes_ = std::move(bytes);
  return in;
}

// Only the number is kept. The child gets a duplicate, and neither start() nor run() closes the
// caller's descriptor.
Input Input::FromFd(int fd) {
  Input in(Kind::kFd);
  in.fd_ = fd;
  return in;
}

// The limit bounds what run() keeps, not what the child may write: the excess is read and dropped,
// and the truncated flag is set.
Output Output::Capture(std::size_t max_bytes) {
  Output out(Kind::kCapture);
  out.max_bytes_ = max_bytes;
  return out;
}

// run() calls the sink on its own thread with chunks of up to 64 KiB. A sink that fails has its
// pipe closed, and its error becomes the result of run().
Output Output::Stream(ByteSink sink) {
  Output out(Kind::kStream);
  out.sink_ = std::move(sink);
  return out;
}

Output Output::ToFd(int fd) {
  Output out(Kind::kFd);
  out.fd_ = fd;
  return out;
}

namespace {

// Signal names as the exit status texts spell them.
std::string SignalName(int sig) {
  // Indexed by signal number, so the order matters: 9 gives "killed". Index 0 is a filler that the
  // range check below excludes.
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[sig];
  return fmt::format("signal {}", sig);
}

// A negative pid makes kill address the whole process group. ESRCH counts as success, since a
// target that is already gone needs no signal.
Error SignalPid(pid_t pid, bool group, int sig) {
  if (::kill(group ? -pid : pid, sig) == 0 || errno == ESRCH) return {};
  return SystemError(
      group ? fmt::format("kill process group {}", pid) : fmt::format("kill process {}", pid),
      errno);
}

// Splits a wait status into exit code or signal; the field that does not apply keeps its default.
ProcessState StateFromStatus(int status) {
  ProcessState state;
  if (WIFEXITED(status)) {
    state.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    state.signal = WTERMSIG(status);
    state.core_dumped = WCOREDUMP(status);
  }
  return state;
}

// Which step failed in the child, sent back with its errno.
enum ChildStep : int { kStepExec = 0, kStepChdir, kStepSetpgid, kStepDup, kStepPdeath };

// Closes [lo, hi]; hi may be ~0u.
void CloseSpan(unsigned lo, unsigned hi, unsigned open_max) {
  // Neighbouring descriptors to keep leave an empty span between them, which ends here.
  if (lo > hi) return;
  if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
  // The fallback when close_range fails, for instance on a kernel without it. open_max ends the
  // loop, as hi may be the largest unsigned value.
  for (unsigned fd = lo; fd <= hi && fd < open_max; ++fd) ::close(static_cast<int>(fd));
}

// Everything the child needs, prepared before fork: after it only
// async-signal-safe calls are made and nothing is allocated.
struct ExecPlan {
  // Owns the strings that argv and envp point into, so it must not change once those pointers are
  // taken.
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* path = nullptr;
  const char* dir = nullptr;  // null: stay
  bool own_group = false;
  int parent_death_signal = 0;
  pid_t parent = 0;
  // source (parent descriptor) and target (child number), standard streams
  // first.
  std::vector<std::pair<int, int>> maps;
  std::vector<int> temps;         // scratch, one per map
  std::vector<int> kept_targets;  // the targets of 3 and more, sorted
  int min_scratch = 3;            // above every target
  unsigned open_max = 1024;
  int report_fd = -1;
};

// Sends two ints, the step and its errno, which Spawn turns into the error text. _exit skips the
// exit handlers and stdio buffers inherited from the parent.
[[noreturn]] void ChildFail(int report_fd, ChildStep step) {
  int msg[2] = {step, errno};
  ssize_t unused = ::write(report_fd, msg, sizeof msg);
  (void)unused;
  ::_exit(127);
}

// Runs in the forked child and ends in execve or _exit. The order matters: signal handlers go
// first, then the report descriptor moves out of the way, then the streams are placed, and only
// then is everything else closed.
[[noreturn]] void RunChild(ExecPlan& plan) {
  // Signals stay blocked (from before the fork) until no handler of this
  // process is left to run in the child; the program then starts with none
  // blocked, whatever the forking thread had.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    bool handled = (action.sa_flags & SA_SIGINFO) != 0
                       ? action.sa_sigaction != nullptr
                       : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    // Ignored signals are left alone and stay ignored in the new program, as exec keeps that
    // setting.
    if (!handled) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Moved above all targets before any dup2, which could otherwise overwrite it. Close-on-exec
  // makes a successful exec close it, and the parent reads that as success.
  int report = ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, plan.min_scratch);
  if (report < 0) ::_exit(127);
  if (plan.own_group && ::setpgid(0, 0) != 0) ChildFail(report, kStepSetpgid);
  if (plan.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) ChildFail(report, kStepPdeath);
    // The parent may have gone before the signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // First lift every source above all targets, so that placing one cannot
  // clobber another's source.
  for (std::size_t i = 0; i < plan.maps.size(); ++i) {
    // With maps 3 -> 4 and 4 -> 3, copying 3 onto 4 directly would lose the old 4. Both are first
    // copied to numbers of 5 and up.
    plan.temps[i] = ::fcntl(plan.maps[i].first, F_DUPFD_CLOEXEC, plan.min_scratch);
    if (plan.temps[i] < 0) ChildFail(report, kStepDup);
  }
  for (std::size_t i = 0; i < plan.maps.size(); ++i) {
    // The copy made by dup2 does not carry close-on-exec, so the targets survive exec while the
    // scratch descriptors do not.
    if (::dup2(plan.temps[i], plan.maps[i].second) < 0) ChildFail(report, kStepDup);
  }
  // Closes the gaps between the kept descriptors, which is why the targets are sorted. With
  // targets 3 and 5 and the report on 8, it closes 4, then 6 to 7, then 9 and up.
  unsigned lo = 3;
  for (int target : plan.kept_targets) {
    if (static_cast<unsigned>(target) > lo)
      CloseSpan(lo, static_cast<unsigned>(target) - 1, plan.open_max);
    lo = static_cast<unsigned>(target) + 1;
  }
  CloseSpan(lo, static_cast<unsigned>(report) - 1, plan.open_max);
  CloseSpan(static_cast<unsigned>(report) + 1, ~0u, plan.open_max);
  // The program path is absolute, so changing directory first does not alter what is executed.
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) ChildFail(report, kStepChdir);
  ::execve(plan.path, plan.argv.data(), plan.envp.data());
  ChildFail(report, kStepExec);
}

// Rejects a bad command before any pipe or process exists. The context comes last, so a malformed
// command is reported as such even when the context has already ended.
Error Validate(const Context& ctx, const Command& command) {
  if (command.path.empty() || command.path.front() != '/') {
    return Errorf("exec: {}: not an absolute path", quote(command.path));
  }
  std::set<int> seen;
  for (const FdMapping& m : command.extra_fds) {
    // Numbers 0 to 2 belong to the standard streams, which have their own settings.
    if (m.child_fd < 3 || m.parent_fd < 0) {
      return Errorf("exec: invalid descriptor mapping {} -> {}", m.parent_fd, m.child_fd);
    }
    // Two sources for one number would silently leave only the later one in place.
    if (!seen.insert(m.child_fd).second) {
      return Errorf("exec: descriptor {} mapped twice", m.child_fd);
    }
  }
  if (command.stdin_from.kind() == Input::Kind::kFd && command.stdin_from.fd() < 0) {
    return Errorf("exec: invalid standard input descriptor {}", command.stdin_from.fd());
  }
  for (const Output* out : {&command.stdout_to, &command.stderr_to}) {
    if (out->kind() == Output::Kind::kFd && out->fd() < 0) {
      return Errorf("exec: invalid output descriptor {}", out->fd());
    }
  }
  return ctx.err();
}

// Starts the child with these parent descriptors as its standard streams.
Result<pid_t> Spawn(const Command& command, std::array<int, 3> streams) {
  ExecPlan plan;
  // All strings go in before any pointer is taken, because a growing vector moves them. With two
  // args and one env entry the storage is argv0, a1, a2, e1 and env_start is 3.
  plan.arg_storage.reserve(command.args.size() + 1 + command.env.size());
  plan.arg_storage.push_back(command.argv0.empty() ? command.path : command.argv0);
  for (const std::string& a : command.args) plan.arg_storage.push_back(a);
  std::size_t env_start = plan.arg_storage.size();
  for (const std::string& e : command.env) plan.arg_storage.push_back(e);
  for (std::size_t i = 0; i < plan.arg_storage.size(); ++i) {
    (i < env_start ? plan.argv : plan.envp).push_back(plan.arg_storage[i].data());
  }
  // execve finds the end of each list by its null pointer.
  plan.argv.push_back(nullptr);
  plan.envp.push_back(nullptr);
  plan.path = command.path.c_str();
  plan.dir = command.dir.empty() ? nullptr : command.dir.c_str();
  plan.own_group = command.own_process_group;
  plan.parent_death_signal = command.parent_death_signal;
  // Taken before the fork, so the child can compare it with getppid() and notice that its parent
  // has gone.
  plan.parent = ::getpid();
  for (int i = 0; i < 3; ++i) plan.maps.emplace_back(streams[static_cast<std::size_t>(i)], i);
  int max_target = 2;
  for (const FdMapping& m : command.extra_fds) {
    plan.maps.emplace_back(m.parent_fd, m.child_fd);
    plan.kept_targets.push_back(m.child_fd);
    max_target = std::max(max_target, m.child_fd);
  }
  std::sort(plan.kept_targets.begin(), plan.kept_targets.end());
  plan.temps.resize(plan.maps.size());
  // With a highest target of 5, scratch descriptors start at 6; without extra mappings they start
  // at 3.
  plan.min_scratch = max_target + 1;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Capped at 1048576, so the closing fallback stays bounded under a huge limit.
    plan.open_max = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20));
  }

  Result<Pipe> report = MakePipe();
  if (!report) return Fail(report.error().wrap("fork/exec " + command.path));
  plan.report_fd = report->write.get();

  // Blocked across the fork, so that no handler of this process runs in the child before RunChild
  // has reset them. The parent gets its old mask back right after.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  // Saved at once, before a later call can change errno.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(SystemError("fork/exec " + command.path, fork_errno));

  (void)report->write.close();
  // Without the close above, the parent would hold a write end itself and this read would never
  // see the end. The loop collects both ints even if they arrive in pieces.
  int msg[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = ::read(report->read.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return pid;  // closed by a successful exec

  // The child reported a failure or died while doing so; it is reaped here, as the caller gets no
  // pid to wait for.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string what = "fork/exec " + command.path;
  if (got < sizeof msg) return Fail(Errorf("{}: child failed before exec", what));
  switch (msg[0]) {
    case kStepChdir:
      what += ": chdir " + command.dir;
      break;
    case kStepSetpgid:
      what += ": setpgid";
      break;
    case kStepDup:
      what += ": dup";
      break;
    case kStepPdeath:
      what += ": prctl";
      break;
    // kStepExec lands here: the text stays "fork/exec <path>" followed by the errno's reason.
    default:
      break;
  }
  return Fail(SystemError(what, msg[1]));
}

// Keeps SIGPIPE from killing the process while this thread writes into a
// pipe whose reader is gone; the write then fails with EPIPE instead, and the
// signal it left pending is taken away again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // Remembers a SIGPIPE that was pending before the guard, so that the destructor does not
    // swallow a signal it did not cause.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      // A zero timeout only collects what is already pending and never waits. It has to happen
      // before the old mask returns, or the signal would be delivered then.
      timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_epipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// One output pipe of run(). With a sink set, chunks go there; otherwise they are appended to data
// up to max_bytes.
struct CaptureSink {
  Fd fd;
  std::string* data = nullptr;
  bool* truncated = nullptr;
  std::size_t max_bytes = 0;
  const ByteSink* sink = nullptr;  // streamed instead of kept
};

}  // namespace

// Signal 11 with a core dump reads "signal: segmentation fault (core dumped)"; exit code 3 reads
// "exit status 3".
std::string ExitStatus(const ProcessState& state) {
  std::string text = state.signal != 0 ? "signal: " + SignalName(state.signal)
                                       : fmt::format("exit status {}", state.exit_code);
  if (state.core_dumped) text += " (core dumped)";
  return text;
}

Error ExitError(const ProcessState& state) {
  if (state.success()) return {};
  return Error::New(ExitStatus(state));
}

// The child's own failure comes first, so a child killed because its context ended reports the
// signal. The context error shows only when the child still ended successfully.
Error CommandResult::error() const {
  if (Error err = ExitError(state); !err.ok()) return err;
  if (!state.context_error.ok()) return state.context_error;
  if (wait_delay_expired) return ErrWaitDelay;
  return {};
}

Error KillProcessGroup(pid_t pgid, int sig) { return SignalPid(pgid, true, sig); }

// State shared by the watcher and its callbacks. Signals are sent with mu held and after checking
// stopped, so none goes out once stop() has set the flag. pid and group are set before the
// callback is registered and not changed after.
struct ProcessGroupWatcher::Shared {
  std::mutex mu;
  bool stopped = false;    // guarded by mu
  Error fired;             // guarded by mu
  EndCallback escalation;  // guarded by mu
  pid_t pid = -1;
  bool group = false;
};

// When the context ends, sends SIGTERM and, after the grace period, SIGKILL. Without a grace
// period it sends SIGKILL straight away.
ProcessGroupWatcher::ProcessGroupWatcher(const Context& ctx, pid_t pid, bool group, Duration grace)
    : shared_(std::make_shared<Shared>()) {
  shared_->pid = pid;
  shared_->group = group;
  std::weak_ptr<Shared> weak = shared_;
  // The callback runs on whichever thread ends the context; it only signals.
  // The escalation to SIGKILL rides on a timeout context's own timer.
  on_end_ = ctx.after_end([weak, ctx, grace] {
    // The callbacks hold only a weak pointer, so one that runs after the watcher is gone finds
    // nothing and does nothing.
    std::shared_ptr<Shared> s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) return;
      // Records why the child was signalled; Process::wait passes it on as the state's
      // context_error.
      s->fired = ctx.err();
      (void)SignalPid(s->pid, s->group, grace > Duration::zero() ? SIGTERM : SIGKILL);
    }
    // SIGKILL has already been sent, so there is nothing left to escalate to.
    if (grace <= Duration::zero()) return;
    // A fresh context derived from Background(), because the one being watched has already ended
    // and could not time the grace period.
    auto [timer, cancel] = WithTimeout(Background(), grace);
    EndCallback escalate = timer.after_end([weak] {
      std::shared_ptr<Shared> s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      if (!s->stopped) (void)SignalPid(s->pid, s->group, SIGKILL);
    });
    // The lock was released in between, so stop() may have run meanwhile; in that case the
    // escalation is not stored.
    std::lock_guard lock(s->mu);
    if (!s->stopped) s->escalation = std::move(escalate);
  });
}

ProcessGroupWatcher::~ProcessGroupWatcher() { (void)stop(); }

// Can be called again, as the destructor does after Process::wait: the recorded error is copied,
// not moved out.
Error ProcessGroupWatcher::stop() {
  EndCallback escalation;
  Error fired;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
    escalation = std::move(shared_->escalation);
    fired = shared_->fired;
  }
  // Done after releasing mu, which the callbacks themselves take.
  on_end_.stop();
  escalation.stop();
  return fired;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      group_(other.group_),
      watcher_(std::move(other.watcher_)),
      before_reap_(std::move(other.before_reap_)) {
  // The moved-from object no longer counts as running, so its destructor neither kills nor waits.
  other.pid_ = -1;
}

// A child nobody waited for is killed and reaped here. The signal goes to the whole group when the
// child leads one.
Process::~Process() {
  if (pid_ < 0) return;
  (void)SignalPid(pid_, group_, SIGKILL);
  (void)wait();
}

// After wait() this does nothing, because the pid may already belong to another process.
Error Process::signal(int sig) const {
  if (pid_ < 0) return {};
  return SignalPid(pid_, group_, sig);
}

// Three steps: wait until the child has exited but leave it a zombie, stop the watcher and run the
// before_reap hook while the pid is still reserved, then reap it. Works once; a second call
// returns an error.
Result<ProcessState> Process::wait() {
  if (pid_ < 0) return Fail(Errorf("wait: process already waited for"));
  // Wait without reaping, so that the watcher never signals a reused id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      Error err = SystemError(fmt::format("wait {}", pid_), errno);
      if (watcher_) (void)watcher_->stop();
      // The id can no longer be relied on, so later signals and the destructor must leave it
      // alone.
      pid_ = -1;
      return Fail(err);
    }
  }
  Error fired = watcher_ ? watcher_->stop() : Error();
  if (before_reap_) before_reap_(pid_);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Saved before building the state or the error text can change errno.
  int wait_errno = errno;
  pid_t pid = pid_;
  pid_ = -1;
  if (reaped < 0) return Fail(SystemError(fmt::format("wait {}", pid), wait_errno));
  ProcessState state = StateFromStatus(status);
  state.context_error = fired;
  return state;
}

// Starts the child and returns without waiting. Byte input, captures and sinks are refused, since
// they need the poll loop that only run() has.
Result<Process> Command::start(const Context& ctx) const {
  const Command& command = *this;
  if (Error err = Validate(ctx, command); !err.ok()) return Fail(err);
  if (command.stdin_from.kind() == Input::Kind::kBytes ||
      command.stdout_to.kind() == Output::Kind::kCapture ||
      command.stderr_to.kind() == Output::Kind::kCapture ||
      command.stdout_to.kind() == Output::Kind::kStream ||
      command.stderr_to.kind() == Output::Kind::kStream) {
    return Fail(Errorf("exec: {}: input bytes and captured output need run()", command.path));
  }
  Result<Fd> null = OpenFile("/dev/null", O_RDWR);
  if (!null) return Fail(null.error());
  // Streams that are not tied to a descriptor read from and write to /dev/null.
  std::array<int, 3> streams = {
      command.stdin_from.kind() == Input::Kind::kFd ? command.stdin_from.fd() : null->get(),
      command.stdout_to.kind() == Output::Kind::kFd ? command.stdout_to.fd() : null->get(),
      command.stderr_to.kind() == Output::Kind::kFd ? command.stderr_to.fd() : null->get()};
  Result<pid_t> pid = Spawn(command, streams);
  if (!pid) return Fail(pid.error());
  // Spawn returns only after the report pipe has closed, so a child with its own group has already
  // made it and the watcher can signal that group.
  auto watcher = std::make_unique<ProcessGroupWatcher>(ctx, *pid, command.own_process_group,
                                                       command.kill_grace);
  return Process(*pid, command.own_process_group, std::move(watcher), command.before_reap);
}

// Runs the child to its end: sets up the pipes, spawns, moves data until the pipes are done or the
// wait delay expires, then waits. A child that ran and failed is not an error here; that is left
// to CommandResult::error().
Result<CommandResult> Command::run(const Context& ctx) const {
  const Command& command = *this;
  if (Error err = Validate(ctx, command); !err.ok()) return Fail(err);
  CommandResult result;
  Result<Fd> null = OpenFile("/dev/null", O_RDWR);
  if (!null) return Fail(null.error());

  // The index is the child's descriptor number; each entry stays on /dev/null unless replaced
  // below.
  std::array<int, 3> streams = {null->get(), null->get(), null->get()};
  Fd stdin_write;
  Fd stdin_read;  // the child's end, closed once it is started
  if (command.stdin_from.kind() == Input::Kind::kFd) {
    streams[0] = command.stdin_from.fd();
  } else if (command.stdin_from.kind() == Input::Kind::kBytes) {
    Result<Pipe> p = MakePipe();
    if (!p) return Fail(p.error());
    stdin_read = std::move(p->read);
    stdin_write = std::move(p->write);
    streams[0] = stdin_read.get();
  }
  std::vector<CaptureSink> captures;
  // The write ends of the output pipes, kept open only until the child has its own copies.
  std::array<Fd, 3> child_ends;
  const Output* outputs[2] = {&command.stdout_to, &command.stderr_to};
  std::string* datas[2] = {&result.stdout_data, &result.stderr_data};
  bool* truncs[2] = {&result.stdout_truncated, &result.stderr_truncated};
  for (int i = 0; i < 2; ++i) {
    const Output& out = *outputs[i];
    if (out.kind() == Output::Kind::kFd) {
      streams[static_cast<std::size_t>(i + 1)] = out.fd();
    } else if (out.kind() == Output::Kind::kCapture || out.kind() == Output::Kind::kStream) {
      Result<Pipe> p = MakePipe();
      if (!p) return Fail(p.error());
      streams[static_cast<std::size_t>(i + 1)] = p->write.get();
      child_ends[static_cast<std::size_t>(i + 1)] = std::move(p->write);
      // Holds pointers into result and the command, both of which outlive the loop.
      captures.push_back(CaptureSink{std::move(p->read), datas[i], truncs[i], out.max_bytes(),
                                     out.kind() == Output::Kind::kStream ? &out.sink() : nullptr});
    }
  }

  Result<pid_t> pid = Spawn(command, streams);
  if (!pid) return Fail(pid.error());
  // Built right after the spawn, so that leaving this function early, for example by an exception,
  // still kills and reaps the child.
  Process process(*pid, command.own_process_group,
                  std::make_unique<ProcessGroupWatcher>(ctx, *pid, command.own_process_group,
                                                        command.kill_grace),
                  command.before_reap);
  (void)stdin_read.close();
  // While the parent holds a write end, reading the output never reaches its end. In the same way,
  // a read end of the input kept here would hide that the child has stopped reading.
  for (Fd& end : child_ends) (void)end.close();
  (void)null->close();

  // With a wait delay the loop must learn when the child exits (a pidfd) and
  // when the context ends (an eventfd its callback writes).
  Fd exited_fd;
  std::shared_ptr<Fd> ended_fd;
  EndCallback on_end;
  if (command.wait_delay) {
    long pidfd = ::syscall(SYS_pidfd_open, *pid, 0);
    if (pidfd >= 0) exited_fd = Fd(static_cast<int>(pidfd));
    // Non-blocking, so the callback cannot stall the thread that ends the context.
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd >= 0) {
      ended_fd = std::make_shared<Fd>(efd);
      // The callback owns the descriptor too: it may still run after we stop it.
      on_end = ctx.after_end([ended_fd] {
        // An eventfd takes exactly 8 bytes per write, hence the fixed-width type.
        std::uint64_t one = 1;
        ssize_t unused = ::write(ended_fd->get(), &one, sizeof one);
        (void)unused;
      });
    }
  }

  Error io_error;
  std::string_view pending_input = command.stdin_from.bytes();
  if (stdin_write.valid()) {
    // Empty input closes the pipe at once, so the child sees the end of its input. Otherwise the
    // pipe must not block: a child that is itself stuck writing output would deadlock with a
    // parent stuck writing input.
    if (pending_input.empty()) {
      (void)stdin_write.close();
    } else if (::fcntl(stdin_write.get(), F_SETFL, O_NONBLOCK) != 0) {
      io_error = SystemError("exec: standard input", errno);
      (void)stdin_write.close();
    }
  }
  std::optional<std::chrono::steady_clock::time_point> io_deadline;
  // Only the first event sets the deadline, so the context ending after the child has exited does
  // not extend it.
  auto start_delay = [&] {
    if (!io_deadline) io_deadline = std::chrono::steady_clock::now() + *command.wait_delay;
  };
  std::vector<char> scratch(64 * 1024);
  {
    SigpipeGuard sigpipe;
    for (;;) {
      std::vector<pollfd> fds;
      if (stdin_write.valid()) fds.push_back({stdin_write.get(), POLLOUT, 0});
      for (CaptureSink& c : captures) {
        if (c.fd.valid()) fds.push_back({c.fd.get(), POLLIN, 0});
      }
      if (fds.empty()) break;
      // Entries below this index are data pipes and keep the loop alive; those after it only wake
      // it. The loop ends when no pipe is left, even if the child still runs.
      std::size_t watched = fds.size();
      if (exited_fd.valid()) fds.push_back({exited_fd.get(), POLLIN, 0});
      // Left out once the delay runs: the eventfd is not read back, so it would stay readable and
      // make poll return at once each time.
      if (ended_fd && ended_fd->valid() && !io_deadline)
        fds.push_back({ended_fd->get(), POLLIN, 0});
      int timeout = -1;
      if (io_deadline) {
        // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of a zero timeout that would
        // spin.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*io_deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          result.wait_delay_expired = true;
          (void)stdin_write.close();
          // Something may still hold the pipes open, such as a grandchild that inherited them.
          // Closing our ends gives up on the rest of its output.
          for (CaptureSink& c : captures) (void)c.fd.close();
          break;
        }
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        // The timeout is computed anew from the deadline, so interruptions do not lengthen the
        // delay.
        if (errno == EINTR) continue;
        io_error = SystemError("exec: poll", errno);
        break;
      }
      for (std::size_t i = watched; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // The pidfd of an exited process stays readable, so it is closed to keep the next poll
        // from waking on it again.
        if (fds[i].fd == exited_fd.get()) {
          (void)exited_fd.close();
        }
        start_delay();
      }
      for (std::size_t i = 0; i < watched; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == stdin_write.get()) {
          ssize_t w = ::write(stdin_write.get(), pending_input.data(),
                              std::min<std::size_t>(pending_input.size(), 1 << 16));
          if (w > 0) {
            // A pipe may take only part of the data; the rest waits for the next POLLOUT. Closing
            // after the last byte tells the child that its input has ended.
            pending_input.remove_prefix(static_cast<std::size_t>(w));
            if (pending_input.empty()) (void)stdin_write.close();
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            // A child that stops reading early is not a failure of the run.
            if (errno == EPIPE) {
              sigpipe.note_epipe();
            } else {
              io_error = SystemError("exec: write standard input", errno);
            }
            (void)stdin_write.close();
          }
          continue;
        }
        for (CaptureSink& c : captures) {
          if (fds[i].fd != c.fd.get()) continue;
          ssize_t r = ::read(c.fd.get(), scratch.data(), scratch.size());
          if (r > 0 && c.sink != nullptr) {
            Error sunk = (*c.sink)(std::string_view(scratch.data(), static_cast<std::size_t>(r)));
            if (!sunk.ok()) {
              // An earlier error is kept. The other pipes go on, so the child is still served
              // until it finishes.
              if (io_error.ok()) io_error = sunk;
              (void)c.fd.close();
            }
          } else if (r > 0) {
            // With a limit of 10, 8 bytes kept and 5 read, room is 2: two bytes are appended and
            // the output is marked truncated. The inner min keeps the subtraction from going below
            // zero. Reading continues past the limit, so the child does not block on a full pipe.
            std::size_t room = c.max_bytes - std::min(c.max_bytes, c.data->size());
            std::size_t take = std::min(room, static_cast<std::size_t>(r));
            c.data->append(scratch.data(), take);
            if (take < static_cast<std::size_t>(r)) *c.truncated = true;
          } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (r < 0) io_error = SystemError("exec: read output", errno);
            (void)c.fd.close();
          }
        }
      }
    }
  }
  (void)on_end.stop();
  (void)stdin_write.close();
  // After a failed poll the pipes may still be open. Closing them keeps a child from blocking on a
  // full pipe while wait() below waits for it.
  for (CaptureSink& c : captures) (void)c.fd.close();

  Result<ProcessState> state = process.wait();
  if (!state) return Fail(state.error());
  result.state = std::move(*state);
  // Checked only after the wait, so the child is reaped even when moving its data failed.
  if (!io_error.ok()) return Fail(io_error);
  return result;
}

// A name with a slash is checked as it stands and must be absolute; any other name is tried in
// each PATH directory in order, and the first executable regular file wins.
Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  // Returns 0 or the errno to report. AT_EACCESS tests the effective user and group, the ids exec
  // goes by, where plain access() uses the real ones.
  auto executable = [](const std::string& file) -> int {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EACCES;
    if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return 0;
  };
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (file.front() != '/') return Fail(Errorf("exec: {}: not an absolute path", quote(file)));
    if (int err = executable(file); err != 0) {
      return Fail(SystemError(fmt::format("exec: {}", quote(file)), err));
    }
    return file;
  }
  while (!file.empty()) {
    std::size_t colon = path_env.find(':');
    std::string_view dir = path_env.substr(0, colon);
    // Empty and relative entries are skipped, so the result never depends on the current
    // directory. With ":bin:/usr/bin" only /usr/bin is searched.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + file;
      if (executable(candidate) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  // Also reached for an empty name, which skips the loop. Wrapping ErrNotFound lets callers tell
  // this case from other errors.
  return Fail(
      Error::Wrapping(ErrNotFound, fmt::format("exec: {}: {}", quote(name), ErrNotFound.text())));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> WithLocale(std::vector<std::string> env, std::string_view locale) {
  // Every earlier LC_ALL goes, so the appended entry is the only one. LC_ALL overrides LANG and
  // the other LC_ variables, which can therefore stay.
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("LC_ALL="); });
  env.push_back("LC_ALL=" + std::string(locale));
  return env;
}

// Compares names without regard to ASCII case, so "Path=/bin" matches "PATH". An entry without "="
// is taken as a name in full.
bool EnvironmentEntryIs(std::string_view entry, std::string_view name) {
  const std::string_view key = entry.substr(0, entry.find('='));
  return ToLowerASCII(key) == ToLowerASCII(name);
}

// Shortens a child's stderr to one line for an error message: "a\nb\n" becomes "a | b".
std::string StderrTail(std::string_view stderr_text) {
  constexpr std::size_t kShownBytes = 512;
  std::string_view text = TrimSpace(stderr_text);
  if (text.empty()) return "(no stderr)";
  std::string out;
  if (text.size() > kShownBytes) {
    out = "\u2026";
    // Keeps the last 512 bytes rather than the first, since the final lines usually tell why a
    // program failed. The ellipsis marks the cut.
    text = text.substr(text.size() - kShownBytes);
  }
  for (char c : text) {
    if (c == '\n') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace torvex::base
