// Child processes: run by absolute path, with exactly the argument vector and
// environment given, never through a shell.
//
// The child gets standard streams as asked, the extra descriptors named, and
// no other descriptor of this process. When the context ends the child is
// killed (its whole process group when it has one of its own). Failures to
// start, including a failed exec in the child, are errors; an exit status
// is a result.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::base {

// Where the child's standard input comes from.
class Input {
 public:
  // /dev/null: an empty input.
  static Input Null() { return Input(Kind::kNull); }
  // These bytes, written while the outputs are read, so that neither side
  // can stall the other.
  static Input Bytes(std::string bytes);
  // A descriptor of this process, shared with the child (not taken over).
  static Input FromFd(int fd);

  enum class Kind { kNull, kBytes, kFd };
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit Input(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string bytes_;
  int fd_ = -1;
};

// Where the child's standard output or standard error goes.
class Output {
 public:
  // /dev/null.
  static Output Discard() { return Output(Kind::kDiscard); }
  // Kept up to `max_bytes`; more is read and dropped, and reported as
  // truncated.
  static Output Capture(std::size_t max_bytes);
  // A descriptor of this process, shared with the child (not taken over).
  static Output ToFd(int fd);
  // Handed to `sink` as it arrives, nothing kept (run() only). A failing
  // sink ends the stream: the pipe is closed, so the child sees its reader
  // gone, and run() returns the sink's error.
  static Output Stream(ByteSink sink);

  enum class Kind { kDiscard, kCapture, kFd, kStream };
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::size_t max_bytes() const { return max_bytes_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const ByteSink& sink() const { return sink_; }

 private:
  explicit Output(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t max_bytes_ = 0;
  int fd_ = -1;
  ByteSink sink_;
};

struct CommandResult;
class Process;

// A descriptor of this process that the child sees as `child_fd` (3 or more).
struct FdMapping {
  int child_fd = -1;
  int parent_fd = -1;
};

struct Command {
  std::string path;               // absolute
  std::vector<std::string> args;  // after argv[0]
  std::string argv0;              // empty: `path`
  std::vector<std::string> env;   // "NAME=value", exactly the child's environment
  std::string dir;                // working directory; empty: this process's
  Input stdin_from = Input::Null();
  Output stdout_to = Output::Discard();
  Output stderr_to = Output::Discard();
  std::vector<FdMapping> extra_fds;
  // The child leads a new process group, and signals go to the whole group,
  // reaching everything it started.
  bool own_process_group = false;
  // When the context ends: zero sends SIGKILL at once; otherwise SIGTERM, and
  // SIGKILL after this long if the child is still there.
  Duration kill_grace = Duration::zero();
  // Once the child has exited or the context has ended, its captured outputs
  // and input get at most this long before the pipes are closed, so that a
  // descendant holding them open cannot hold the run. Unset: no bound.
  std::optional<Duration> wait_delay;
  // Called once the child has exited and before it is reaped, with its
  // process id (its group's id when it leads one): the last moment a signal
  // to the group cannot reach a reused id.
  std::function<void(pid_t)> before_reap;
  // Nonzero: the child gets this signal when the thread that started it
  // ends (with the process, a crash included), and exits at once when that
  // happened before it was set up. Start such a child from a thread that
  // lives as long as the process, usually the main thread.
  int parent_death_signal = 0;

  // Runs the command to its end. Errors are failures to start it, e.g.
  // "fork/exec /bin/nope: No such file or directory", and failures of the
  // pipes; an exit status is in the result.
  Result<CommandResult> run(const Context& ctx) const;

  // Starts the command without waiting. Its standard streams must be Null,
  // Discard, FromFd or ToFd: bytes and captures need run().
  Result<Process> start(const Context& ctx) const;
};

// How a child ended.
struct ProcessState {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the terminating signal, or 0
  bool core_dumped = false;
  // The context's error when its end made the child be signalled.
  Error context_error;

  [[nodiscard]] bool success() const { return exit_code == 0; }
};

// "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
std::string ExitStatus(const ProcessState& state);
// Empty on exit status 0; otherwise an error with the ExitStatus text.
Error ExitError(const ProcessState& state);

// Wait delay expired with a pipe still open.
extern const Error ErrWaitDelay;  // "exec: WaitDelay expired before I/O complete"

struct CommandResult {
  ProcessState state;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool wait_delay_expired = false;

  // The first of: the exit error, the context's error, ErrWaitDelay.
  [[nodiscard]] Error error() const;
};

// Kills a running child, or its process group, when a context ends; stopped
// (and joined) before the child is reaped, so no signal can reach a reused
// process id.
class ProcessGroupWatcher {
 public:
  // `group`: signal the process group `pid` leads rather than the process.
  ProcessGroupWatcher(const Context& ctx, pid_t pid, bool group, Duration grace);
  ProcessGroupWatcher(const ProcessGroupWatcher&) = delete;
  ProcessGroupWatcher& operator=(const ProcessGroupWatcher&) = delete;
  ~ProcessGroupWatcher();

  // Stops watching; after it returns no signal is sent. Returns the
  // context's error when the end of the context had the child signalled.
  Error stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  EndCallback on_end_;
};

// Sends `sig` to the process group `pgid`; a group that no longer exists
// counts as done.
Error KillProcessGroup(pid_t pgid, int sig);

// A started child; wait() must be called before it is dropped (dropping a
// running one kills it and waits).
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool own_process_group() const { return group_; }

  // Signals the child, or its process group; an already finished one is done.
  Error signal(int sig) const;

  // Waits for the child to end (the context's end kills it) and reaps it.
  Result<ProcessState> wait();

 private:
  friend struct Command;
  Process(pid_t pid, bool group, std::unique_ptr<ProcessGroupWatcher> watcher,
          std::function<void(pid_t)> before_reap = {})
      : pid_(pid), group_(group), watcher_(std::move(watcher)), before_reap_(std::move(before_reap)) {}

  pid_t pid_ = -1;  // -1 once reaped
  bool group_ = false;
  std::unique_ptr<ProcessGroupWatcher> watcher_;
  std::function<void(pid_t)> before_reap_;
};

// The program `name` found in the directories of `path_env` (a PATH value):
// the first regular executable file; relative directories are skipped. A
// name with a slash is taken as it is and must be absolute. Errors:
// exec: "svn": executable file not found in $PATH (wrapping ErrNotFound).
extern const Error ErrNotFound;  // "executable file not found in $PATH"
Result<std::string> LookPath(std::string_view name, std::string_view path_env);

// This process's environment, for a caller that passes it on unchanged.
std::vector<std::string> CurrentEnvironment();

// `env` with every LC_ALL entry replaced by one "LC_ALL=<locale>" at the
// end. Replaced, not appended: the C library takes the first entry of a
// name, so an inherited one would win over one added after it.
std::vector<std::string> WithLocale(std::vector<std::string> env, std::string_view locale);

// Whether the environment entry "NAME=value" (or a bare "NAME") is named
// `name`, ignoring ASCII case, so that no spelling of a dropped variable
// slips through to a child.
bool EnvironmentEntryIs(std::string_view entry, std::string_view name);

// A child's standard error as a one-line message shows it: trimmed,
// "(no stderr)" when empty, the last 512 bytes after "…" when longer, line
// feeds as " | ".
std::string StderrTail(std::string_view stderr_text);

}  // namespace torvex::base
