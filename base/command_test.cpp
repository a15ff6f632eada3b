/*
 * Runs real programs through Command and checks what comes back: exit states, start errors,
 * arguments, descriptors, captures, streams, context ends and signals, followed by the environment
 * and text helpers. Shell builds a /bin/sh command with both outputs captured, MustRun runs it to
 * its end, and the tests compare the CommandResult; tests of start() hold a Process and call
 * wait() themselves. A script that leaves a background process prints its id with `echo $!`, and
 * the test then looks for that id in /proc, which ties these tests to Linux. Where a test cancels
 * by hand, it first waits for a ready file or a ready line, so that the child is known to have got
 * that far.
 */
#include "base/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/child_testing.hpp"
#include "base/files.hpp"
#include "base/quote.hpp"

namespace torvex::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The "sh" after the script becomes $0 inside it, so the first element of `extra` is $1. Both
// outputs are captured up to 1 MiB, which suits run() but has start() refuse the command until
// they are replaced.
Command Shell(std::string script, std::vector<std::string> extra = {}) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"-c", std::move(script), "sh"};
  for (std::string& a : extra) c.args.push_back(std::move(a));
  c.env = {"PATH=/usr/bin:/bin"};
  c.stdout_to = Output::Capture(1 << 20);
  c.stderr_to = Output::Capture(1 << 20);
  return c;
}

// A failed start is recorded without ending the test, and the caller gets a default CommandResult.
// Its exit_code is -1, so a later check of success() fails too instead of passing by accident.
CommandResult MustRun(const Command& c, const Context& ctx = Background()) {
  Result<CommandResult> r = c.run(ctx);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? std::move(*r) : CommandResult{};
}

// Dead means gone or a zombie nobody reaped (the test's init may not reap).
// A killed process closes its descriptors a moment before it turns zombie,
// so give it that moment.
bool ProcessIsDead(pid_t pid) {
  // Polls for at most 2000 × 5 ms, about 10 seconds. A missing stat file means the process has
  // been reaped.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain ")", so the search starts from
    // the end. The state letter follows after one space, hence close + 2.
    std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Gives each test a fresh temporary directory in `dir_`, removed with its contents afterwards.
class CommandDir : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> d = MakeTempDir("command-test-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST(Command, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    // `$$` is the shell's own process id, so the kill cases end the direct child by a signal.
    // exit_code must then be -1, not a shell-style 128 + signal.
    std::string status;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
  };
  for (const Case& c : cases) {
    CommandResult r = MustRun(Shell(c.script));
    EXPECT_EQ(r.state.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.state.signal, c.signal) << c.script;
    EXPECT_EQ(ExitStatus(r.state), c.status) << c.script;
    // error() has the same text as ExitStatus for a failure and is empty for exit status 0.
    EXPECT_EQ(r.error().text(), c.exit_code == 0 ? "" : c.status) << c.script;
    EXPECT_TRUE(r.state.context_error.ok());
  }
}

TEST(Command, ExitStatusTexts) {
  ProcessState core;
  core.signal = SIGSEGV;
  core.core_dumped = true;
  EXPECT_EQ(ExitStatus(core), "signal: segmentation fault (core dumped)");
  ProcessState realtime;
  // Signal 40 has no name of its own on Linux, so the text must fall back to the number.
  realtime.signal = 40;
  EXPECT_EQ(ExitStatus(realtime), "signal: signal 40");
}

TEST(Command, StartFailuresAreErrors) {
  Command missing;
  missing.path = "/bin/nope";
  Result<CommandResult> r = missing.run(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "fork/exec /bin/nope: No such file or directory");
  EXPECT_TRUE(r.error().is(ErrNotExist));

  // Executing a directory fails with EACCES even though it exists, so the exec failure has to
  // travel back from the child as a start error rather than turn into an exit status.
  Command directory;
  directory.path = "/etc";
  r = directory.run(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "fork/exec /etc: Permission denied");

  // /bin/sh itself is fine here; the message has to name the chdir step and its directory, or the
  // reader would take the program for missing.
  Command bad_dir = Shell("true");
  bad_dir.dir = "/no/such/dir";
  r = bad_dir.run(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "fork/exec /bin/sh: chdir /no/such/dir: No such file or directory");

  // The empty path counts as relative as well. "sh" would be found through PATH by a shell, but a
  // Command does no such lookup.
  for (std::string relative : {"sh", "bin/sh", "./sh", ""}) {
    Command c;
    c.path = relative;
    r = c.run(Background());
    ASSERT_FALSE(r.has_value()) << relative;
    EXPECT_NE(r.error().text().find("not an absolute path"), std::string::npos) << relative;
  }
}

TEST(Command, ArgumentsAndEnvironmentExactlyAsGiven) {
  Command env;
  env.path = "/usr/bin/env";
  env.env = {"A=1", "B=two words", "EMPTY="};
  env.stdout_to = Output::Capture(4096);
  CommandResult r = MustRun(env);
  EXPECT_EQ(r.stdout_data, "A=1\nB=two words\nEMPTY=\n");

  // An empty vector means an empty environment, not the inherited one, so env prints nothing.
  env.env.clear();
  EXPECT_EQ(MustRun(env).stdout_data, "");

  // No shell between us and the program: metacharacters stay bytes.
  Command args = Shell(R"(printf '%s|' "$0" "$@")", {"a b", "", "$HOME;`id`", "*"});
  // argv0 is the name the shell process is started with, while args[2] is the $0 its script sees.
  // The script prints "named", so "zero" must not shift or replace an argument. printf repeats its
  // format for each argument, which makes the empty one visible as "||".
  args.argv0 = "zero";
  args.args[2] = "named";
  EXPECT_EQ(MustRun(args).stdout_data, "named|a b||$HOME;`id`|*|");
}

TEST_F(CommandDir, WorkingDirectory) {
  Command pwd;
  pwd.path = "/bin/pwd";
  pwd.dir = dir_;
  pwd.stdout_to = Output::Capture(4096);
  EXPECT_EQ(MustRun(pwd).stdout_data, dir_ + "\n");
}

TEST(Command, CaptureCapsAreExact) {
  // With extra = 0 the cap is 10 and the ten bytes just fit, so nothing is truncated. With extra =
  // 1 the cap is 9: "012345678" is kept and the tenth byte sets the flag. Standard error fills its
  // cap of 3 exactly in both rounds.
  for (int extra : {0, 1}) {
    Command c = Shell("printf '%s' 0123456789; printf '%s' abc >&2");
    c.stdout_to = Output::Capture(10 - static_cast<std::size_t>(extra));
    c.stderr_to = Output::Capture(3);
    CommandResult r = MustRun(c);
    EXPECT_EQ(r.stdout_data, std::string("0123456789").substr(0, 10 - extra));
    EXPECT_EQ(r.stdout_truncated, extra == 1);
    EXPECT_EQ(r.stderr_data, "abc");
    EXPECT_FALSE(r.stderr_truncated);
    EXPECT_TRUE(r.state.success());
  }
}

TEST(Command, LargeStreamsBothWaysDoNotDeadlock) {
  // 10 MiB, the same 10485760 bytes that the script's head writes, and far more than a pipe buffer
  // holds. If run() finished one stream before turning to another, the child and this process
  // would block on each other.
  constexpr std::size_t kSize = 10 << 20;
  std::string input(kSize, '\0');
  // A period of 23 does not divide a power-of-two block size, so a lost or repeated block would
  // show up in the comparison.
  for (std::size_t i = 0; i < kSize; ++i) input[i] = static_cast<char>('a' + i % 23);
  // Both outputs are written at once while the input is still being read.
  Command c = Shell("head -c 10485760 /dev/zero >&2 & cat; wait");
  c.stdin_from = Input::Bytes(input);
  // cat returns all 10 MiB, but only the first 1 MiB is kept. The rest must still be read, or cat
  // would block and the run would not end.
  c.stdout_to = Output::Capture(1 << 20);
  c.stderr_to = Output::Capture(20 << 20);
  CommandResult r = MustRun(c);
  EXPECT_TRUE(r.state.success()) << ExitStatus(r.state);
  EXPECT_TRUE(r.stdout_truncated);
  ASSERT_EQ(r.stdout_data.size(), std::size_t{1} << 20);
  EXPECT_EQ(r.stdout_data, input.substr(0, 1 << 20));
  EXPECT_FALSE(r.stderr_truncated);
  EXPECT_EQ(r.stderr_data, std::string(kSize, '\0'));
}

TEST(Command, ChildIgnoringInputIsNoFailure) {
  Command c = Shell("exit 0");
  // 4 MiB does not fit in the pipe, so the writer is sure to find the reading end closed. That
  // broken pipe must neither fail the run nor kill this process with SIGPIPE.
  c.stdin_from = Input::Bytes(std::string(4 << 20, 'x'));
  CommandResult r = MustRun(c);
  EXPECT_TRUE(r.state.success());
  EXPECT_TRUE(r.error().ok());
}

TEST_F(CommandDir, OutputToDescriptorAndInputFromDescriptor) {
  std::string in_path = dir_ + "/in";
  std::string out_path = dir_ + "/out";
  ASSERT_TRUE(WriteAll(OpenFile(in_path, O_WRONLY | O_CREAT, 0600)->get(), "line\n").ok());
  Result<Fd> in = OpenFile(in_path, O_RDONLY);
  Result<Fd> out = OpenFile(out_path, O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(in && out);
  Command c = Shell("cat; echo err >&2");
  c.stdin_from = Input::FromFd(in->get());
  c.stdout_to = Output::ToFd(out->get());
  // Both streams use one open file and therefore share its offset, so "err" lands after "line"
  // instead of overwriting it.
  c.stderr_to = Output::ToFd(out->get());
  EXPECT_TRUE(MustRun(c).state.success());
  Result<std::string> got = ReadAll(OpenFile(out_path, O_RDONLY)->get(), 100);
  EXPECT_EQ(*got, "line\nerr\n");
}

TEST(Command, ExtraDescriptorReachesChild) {
  Result<Pipe> p = MakePipe();
  ASSERT_TRUE(p.has_value());
  // The few bytes fit in the pipe buffer, so this write needs no reader yet. The write end is
  // closed next, or cat would wait for an end of input that does not come.
  ASSERT_TRUE(WriteAll(p->write.get(), "through fd 3").ok());
  ASSERT_TRUE(p->write.close().ok());
  Command c = Shell("cat <&3");
  c.extra_fds = {{3, p->read.get()}};
  EXPECT_EQ(MustRun(c).stdout_data, "through fd 3");
}

TEST(Command, ChildSeesOnlyStandardAndMappedDescriptors) {
  // Deliberately inheritable: only the explicit close in the child keeps it out.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  Result<Pipe> pipe = MakePipe();
  Result<Fd> zero = OpenFile("/dev/zero", O_RDONLY);
  ASSERT_TRUE(pipe && zero);
  ASSERT_TRUE(WriteAll(pipe->write.get(), "hi").ok());
  ASSERT_TRUE(pipe->write.close().ok());
  // Swapped: placing one must not clobber the other's source.
  int r = pipe->read.get();
  int z = zero->get();
  Command c = Shell(R"(ls /proc/$$/fd; head -c 2 <&$1 | od -An -tx1; cat <&$2)",
                    {std::to_string(r), std::to_string(z)});
  // Child descriptor r gets /dev/zero and child descriptor z gets the pipe. A plain dup2 of the
  // first pair would overwrite r before the second pair has read it.
  c.extra_fds = {{r, z}, {z, r}};
  CommandResult result = MustRun(c);
  ::close(leaked);
  std::vector<int> fds;
  std::istringstream lines(result.stdout_data);
  std::string line;
  // The listing is one number per line and od's output starts with a space, which ends the loop.
  while (std::getline(lines, line) && !line.empty() && line[0] != ' ') {
    fds.push_back(std::stoi(line));
  }
  // ls sorts names as text, putting "10" before "3", so the numbers are sorted again before
  // comparing.
  std::sort(fds.begin(), fds.end());
  std::vector<int> want = {0, 1, 2, std::min(r, z), std::max(r, z)};
  EXPECT_EQ(fds, want) << result.stdout_data;
  // Reading through $1 must give two zero bytes and through $2 the pipe's "hi". Without the swap,
  // od would print the bytes of "hi" instead.
  EXPECT_NE(result.stdout_data.find(" 00 00\nhi"), std::string::npos) << result.stdout_data;
}

TEST(Command, DescriptorsOpenedHereAreCloseOnExec) {
  Result<Pipe> p = MakePipe();
  Result<Fd> f = OpenFile("/dev/null", O_RDONLY);
  ASSERT_TRUE(p && f);
  for (int fd : {p->read.get(), p->write.get(), f->get()}) {
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  }
}

TEST(Command, TimeoutKillsWholeProcessGroup) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(300));
  Command c = Shell("sleep 100 & echo $!; sleep 100");
  // No wait_delay is set and both sleeps hold the captured outputs open. If the kill reached only
  // the shell, run() would stay until the sleeps end, about 100 seconds.
  c.own_process_group = true;
  CommandResult r = MustRun(c, ctx);
  cancel();
  EXPECT_EQ(r.state.signal, SIGKILL);
  // The deadline is kept in the state, while error() reports the exit error first, hence "signal:
  // killed" below.
  EXPECT_TRUE(r.state.context_error == ErrDeadlineExceeded);
  EXPECT_EQ(r.error().text(), "signal: killed");
  pid_t grandchild = static_cast<pid_t>(std::stoi(r.stdout_data));
  EXPECT_TRUE(ProcessIsDead(grandchild)) << grandchild;
}

TEST_F(CommandDir, CancelWhileWaiting) {
  auto [ctx, cancel] = WithCancel(Background());
  std::string ready = dir_ + "/ready";
  // The copy `cancel = cancel` is spelled out because a structured binding cannot be captured
  // directly before C++20.
  std::thread canceller([&, cancel = cancel] {
    while (::access(ready.c_str(), F_OK) != 0) std::this_thread::sleep_for(milliseconds(5));
    cancel();
  });
  // exec puts sleep in the shell's place, so killing this single process is enough although it has
  // no group of its own. A sleep left behind would keep the outputs open and hold up run().
  Command c = Shell("touch \"$1\"; exec sleep 100", {ready});
  CommandResult r = MustRun(c, ctx);
  canceller.join();
  EXPECT_EQ(r.state.signal, SIGKILL);
  EXPECT_TRUE(r.state.context_error == ErrCanceled);

  // An already ended context starts nothing.
  Result<CommandResult> late = Shell("touch \"$1\"", {dir_ + "/late"}).run(ctx);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error() == ErrCanceled);
  // The missing file shows that the script did not run at all, not merely that an error was
  // returned.
  EXPECT_NE(::access((dir_ + "/late").c_str(), F_OK), 0);
}

TEST(Command, GraceGivesTermThenKill) {
  struct Case {
    std::string script;
    int signal;
  } cases[] = {
      {"echo ready; exec sleep 100", SIGTERM},
      // Ignored SIGTERM is inherited by the sleep, so only SIGKILL ends them.
      {"trap '' TERM; echo ready; sleep 100; sleep 100", SIGKILL},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = WithCancel(Background());
    Result<Pipe> ready = MakePipe();
    ASSERT_TRUE(ready.has_value());
    Command cmd = Shell(c.script);
    // start() accepts neither captures nor streams, so both outputs set by Shell are replaced.
    cmd.stdout_to = Output::ToFd(ready->write.get());
    cmd.stderr_to = Output::Discard();
    cmd.own_process_group = true;
    cmd.kill_grace = milliseconds(200);
    Result<Process> p = cmd.start(ctx);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    (void)ready->write.close();
    // Waiting for the six bytes of "ready\n" makes sure the trap is in place before the cancel.
    // Otherwise SIGTERM could end the second script before it ignores the signal.
    EXPECT_EQ(*ReadAll(ready->read.get(), 6), "ready\n");
    cancel();
    Result<ProcessState> state = p->wait();
    ASSERT_TRUE(state.has_value());
    // In the first case SIGTERM ends the sleep within the grace; in the second it is ignored and
    // SIGKILL follows after 200 ms.
    EXPECT_EQ(state->signal, c.signal) << c.script;
    EXPECT_TRUE(state->context_error == ErrCanceled);
  }
}

TEST(Command, WaitDelayBoundsDescendantHoldingOutput) {
  // Not in a group of its own: killing or exiting the child leaves the
  // background sleep holding standard output open.
  Command c = Shell("sleep 100 & echo $!; exit 0");
  c.wait_delay = milliseconds(100);
  CommandResult r = MustRun(c);
  EXPECT_TRUE(r.wait_delay_expired);
  EXPECT_TRUE(r.state.success());
  // The exit was clean and the context has not ended, so the expired delay is what is left for
  // error() to report.
  EXPECT_TRUE(r.error() == ErrWaitDelay);
  pid_t grandchild = static_cast<pid_t>(std::stoi(r.stdout_data));
  // A result of 0 shows that the sleep outlived the run: the delay closes pipes and kills nobody.
  // It also cleans up the leftover process.
  EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
}

TEST(Command, BeforeReapSeesExitedUnreapedLeader) {
  // The hook runs while the leader is a zombie, so a group kill from it
  // reaches the descendants and never a reused id.
  Command c = Shell("sleep 100 & echo $!; exit 0");
  c.own_process_group = true;
  c.wait_delay = milliseconds(100);
  char state = '?';
  pid_t seen = -1;
  // Capturing locals by reference works because run() calls the hook before it returns.
  c.before_reap = [&](pid_t pid) {
    seen = pid;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) state = line[close + 2];
    (void)KillProcessGroup(pid, SIGKILL);
  };
  CommandResult r = MustRun(c);
  EXPECT_TRUE(r.state.success());
  EXPECT_GT(seen, 0);
  EXPECT_EQ(state, 'Z');
  // Once run() is back the leader has been reaped, so its /proc entry is gone, whereas the hook
  // still saw it as 'Z'.
  EXPECT_NE(::access(("/proc/" + std::to_string(seen)).c_str(), F_OK), 0);
  pid_t grandchild = static_cast<pid_t>(std::stoi(r.stdout_data));
  EXPECT_TRUE(ProcessIsDead(grandchild)) << grandchild;
}

TEST(Command, StartRefusesCaptures) {
  Result<Process> p = Shell("true").start(Background());
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().text().find("need run()"), std::string::npos);
}

TEST(Command, StartedProcessCanBeSignalled) {
  Command c;
  c.path = "/usr/bin/sleep";
  c.args = {"100"};
  c.own_process_group = true;
  Result<Process> p = c.start(Background());
  ASSERT_TRUE(p.has_value());
  // The group must already exist when start() returns, or a group signal sent straight away could
  // miss the child.
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  EXPECT_TRUE(p->signal(SIGTERM).ok());
  Result<ProcessState> state = p->wait();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(ExitStatus(*state), "signal: terminated");
  EXPECT_TRUE(state->context_error.ok());
  // Finished: signalling is a no-op, a second wait an error.
  EXPECT_TRUE(p->signal(SIGTERM).ok());
  EXPECT_FALSE(p->wait().has_value());
  // Relies on no process group having this id; the missing group has to count as success.
  EXPECT_TRUE(KillProcessGroup(999999, SIGKILL).ok());
}

TEST(Command, ChildStartsWithNoSignalBlocked) {
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal stays blocked across fork and exec. If the child kept this mask, SIGTERM
  // would stay pending, the timeout would send SIGKILL after 20 seconds, and the check of the
  // signal would fail.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  // The timeout only keeps a faulty build from hanging: it kills with SIGKILL.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  Command c;
  c.path = "/usr/bin/sleep";
  c.args = {"100"};
  Result<Process> p = c.start(ctx);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->signal(SIGTERM).ok());
  Result<ProcessState> state = p->wait();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->signal, SIGTERM);
  cancel();
}

TEST_F(CommandDir, LookPath) {
  for (const char* d : {"/noexec", "/exec"}) ASSERT_EQ(::mkdir((dir_ + d).c_str(), 0700), 0);
  for (auto [file, mode] : {std::pair{"/noexec/tool", 0644}, {"/exec/tool", 0755}}) {
    Result<Fd> f = OpenFile(dir_ + file, O_WRONLY | O_CREAT, static_cast<mode_t>(mode));
    ASSERT_TRUE(f.has_value());
  }
  // The search passes a relative entry, a missing directory, a file without execute permission and
  // an empty entry before it reaches /exec. Stopping at the first file named "tool" would return
  // the one in /noexec.
  std::string path = "relative:" + dir_ + "/missing:" + dir_ + "/noexec::" + dir_ + "/exec";
  Result<std::string> found = LookPath("tool", path);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, dir_ + "/exec/tool");

  EXPECT_EQ(*LookPath("sh", "/usr/bin:/bin"), "/usr/bin/sh");
  EXPECT_EQ(*LookPath("/bin/sh", ""), "/bin/sh");

  Result<std::string> missing = LookPath("no-such-tool", path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), R"(exec: "no-such-tool": executable file not found in $PATH)");
  EXPECT_TRUE(missing.error().is(ErrNotFound));
  // A name with a slash is not joined to the directories, so "bin/sh" fails although "/" plus that
  // name exists. The next line shows that an absolute name still has to be executable.
  EXPECT_FALSE(LookPath("bin/sh", "/").has_value());
  EXPECT_FALSE(LookPath(dir_ + "/noexec/tool", "").has_value());
}

// A streamed output reaches the sink in order without being kept; a
// failing sink stops the child and is the run's error.
TEST(Command, StreamsOutputIntoSink) {
  std::string got;
  Command cmd;
  cmd.path = "/bin/sh";
  // 300000 bytes exceed a Linux pipe's default 64 KiB buffer, so the output reaches the sink in
  // several pieces, and comparing `got` checks their order as well.
  cmd.args = {"-c", "head -c 300000 /dev/zero | tr '\\0' x; echo end"};
  cmd.stdout_to = Output::Stream([&](std::string_view bytes) {
    got.append(bytes);
    return Error();
  });
  Result<CommandResult> r = cmd.run(Background());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->state.success());
  EXPECT_TRUE(r->stdout_data.empty());
  EXPECT_EQ(got, std::string(300000, 'x') + "end\n");

  const Error full = Error::New("sink is full");
  // `yes` writes without end. The run finishes because the failing sink has the pipe closed, after
  // which the next write of `yes` fails.
  cmd.args = {"-c", "yes"};
  cmd.stdout_to = Output::Stream([&](std::string_view) { return full; });
  r = cmd.run(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(full));

  cmd.stdout_to = Output::Stream([](std::string_view) { return Error(); });
  EXPECT_FALSE(cmd.start(Background()).has_value());
}

}  // namespace
TEST(EnvironmentEntryIs, NameOnlyIgnoringCase) {
  const struct {
    std::string_view entry;
    bool want;
  } cases[] = {
      {"SVN_SSH=ssh -q", true}, {"svn_ssh=x", true}, {"SVN_SSH", true}, {"SVN_SSH=", true},
      {"SVN_SSHX=1", false},    {"SVN_SS=1", false}, {"=SVN_SSH", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvironmentEntryIs(c.entry, "SVN_SSH"), c.want) << c.entry;
}

// Dead or a zombie waiting for its new parent.
bool Gone(pid_t pid) {
  // A single look without waiting, unlike ProcessIsDead, since one caller expects the process to
  // be alive and sets its own time limit.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Command, ParentDeathSignalEndsTheChildWithItsParent) {
  // The second round, with no death signal, is the control: there the child must survive its
  // parent, which shows that the signal is what ends it in the first round.
  for (int death : {SIGKILL, 0}) {
    Result<testing::ChildResult> got = testing::RunInChild([death] {
      Command cmd;
      cmd.path = "/bin/sleep";
      cmd.args = {"30"};
      cmd.parent_death_signal = death;
      Result<Process> started = cmd.start(Background());
      if (!started) return started.error().text();
      const pid_t pid = started->pid();
      // Destroying a running Process kills the child and waits, which would hide the effect under
      // test. The leaked object keeps the destructor from running.
      new Process(std::move(*started));  // outlives this process on purpose
      return std::to_string(pid);
    });
    ASSERT_TRUE(got) << got.error().text();
    const pid_t pid = std::stoi(got->output);
    // With SIGKILL the loop leaves as soon as the child is gone, within 10 seconds. Without a
    // signal it runs for the full second, and the child must still be there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(death ? 10 : 1);
    while (!Gone(pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Gone(pid), death != 0) << death;
    if (death == 0) ::kill(pid, SIGKILL);
  }
}

TEST(WithLocale, ReplacesEveryInheritedEntryByOneAtTheEnd) {
  // The empty "LC_ALL=" is dropped like the other entry, while "LC_ALLX" and "lc_all" stay: unlike
  // EnvironmentEntryIs, the match here respects case.
  const struct {
    std::vector<std::string> env, want;
  } cases[] = {
      {{}, {"LC_ALL=C.UTF-8"}},
      {{"A=1", "LC_ALL=pl_PL.UTF-8", "B=2", "LC_ALL=", "LC_ALLX=3", "lc_all=4"},
       {"A=1", "B=2", "LC_ALLX=3", "lc_all=4", "LC_ALL=C.UTF-8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WithLocale(c.env, "C.UTF-8"), c.want);
  // What the child sees is the one entry, whatever it inherited.
  Command locale;
  locale.path = "/usr/bin/printenv";
  locale.args = {"LC_ALL"};
  locale.env = WithLocale({"LC_ALL=pl_PL.UTF-8"}, "C");
  locale.stdout_to = Output::Capture(4096);
  EXPECT_EQ(MustRun(locale).stdout_data, "C\n");
}

TEST(StderrTail, TrimsShortensAndJoinsLines) {
  // Trimmed, this is 600 + 1 + 100 = 701 bytes. The last 512 are the 100 y, the line feed and 411
  // x, as expected below.
  const std::string long_text = std::string(600, 'x') + "\n" + std::string(100, 'y') + "\n";
  std::string ragged;
  for (int i = 0; i < 600; ++i) ragged += i % 50 == 49 ? '\n' : static_cast<char>('a' + i % 26);
  // Index 599 would be a line feed and be trimmed away; a letter there keeps the length at 600, so
  // the tail starts at index 88.
  ragged.back() = 'z';
  std::string ragged_shown = "\u2026";
  // The cut to 512 bytes comes before line feeds are widened. The ten in this tail each turn into
  // three characters, so the text shown is longer than 512.
  for (char c : ragged.substr(600 - 512)) {
    ragged_shown += c == '\n' ? std::string(" | ") : std::string(1, c);
  }
  struct Case {
    std::string text;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {"", "(no stderr)"},
           {" \n\t ", "(no stderr)"},
           {"svnadmin: E000002: gone\n", "svnadmin: E000002: gone"},
           {"svn: E1: a\nsvn: E2: b\n", "svn: E1: a | svn: E2: b"},
           {"one\ntwo\n\nthree", "one | two |  | three"},
           {long_text, "\u2026" + std::string(411, 'x') + " | " + std::string(100, 'y')},
           {ragged, ragged_shown},
       }) {
    EXPECT_EQ(StderrTail(c.text), c.shown) << quote(c.text);
  }
}

}  // namespace torvex::base
