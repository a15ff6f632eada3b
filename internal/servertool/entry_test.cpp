/*
 * Tests the command table with a recording exec in place of the real one, then the real exec in a
 * forked child. Enter gives runEntry a pipe as standard error and a map as its environment, and
 * gathers the exit status, the text written and the exec calls. The fork is needed because a
 * successful exec would replace the test process.
 */
#include "internal/servertool/entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/quote.hpp"

namespace torvex::servertool {
namespace {

struct Entered {
  int status = -1;
  std::string err;
  std::vector<std::vector<std::string>> execs;  // path, argv..., then "|" and env
};

Entered Enter(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  EXPECT_TRUE(pipe);
  Entered e;
  auto lookup = [&](const std::string& name) {
    // A name that is not in the map reads as an empty string, so unset and empty look the same to
    // runEntry.
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  auto exec = [&](const std::string& path, const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment) {
    std::vector<std::string> call{path};
    call.insert(call.end(), argv.begin(), argv.end());
    // The bar shows where the environment starts; a record that ends in it had an empty one.
    call.push_back("|");
    call.insert(call.end(), environment.begin(), environment.end());
    e.execs.push_back(call);
    // An exec that returns has failed, so the fake must return an error; runEntry then writes it
    // and gives 70.
    return base::Error::New("exec refused");
  };
  e.status = runEntry(args, pipe->write.get(), lookup, exec);
  (void)pipe->write.close();
  // The write end is closed by now, so the read meets end of file instead of waiting for more.
  e.err = base::ReadAll(pipe->read.get(), 4096).value_or("");
  return e;
}

TEST(RunEntry, CommandTable) {
  const std::string worker(kWorkerProgramPath);
  // The refused rows are mostly near misses: an extra argument, a space before, after or doubled
  // inside, another version number. They pin down that the match is exact, with no trimming.
  const struct {
    std::vector<std::string> args;
    std::string command;
    bool set;
    std::vector<std::string> exec;  // empty: refused
  } cases[] = {
      {{}, "torvex tunnel-v1", true, {worker, "torvex-worker", "deploy", "|"}},
      {{}, "torvex mobile-onboard-v1", true, {worker, "torvex-worker", "mobile-onboard", "|"}},
      {{"x"}, "torvex tunnel-v1", true, {}},
      {{}, "torvex tunnel-v1 ", true, {}},
      {{}, " torvex tunnel-v1", true, {}},
      {{}, "torvex  tunnel-v1", true, {}},
      {{}, "torvex tunnel-v2", true, {}},
      {{}, "sh", true, {}},
      {{}, "", true, {}},
      {{}, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::quote(c.command));
    std::map<std::string, std::string> env;
    if (c.set) env["SSH_ORIGINAL_COMMAND"] = c.command;
    Entered e = Enter(c.args, env);
    if (c.exec.empty()) {
      EXPECT_EQ(e.status, 69);
      EXPECT_EQ(e.err, "torvex-entry: rejected command\n");
      EXPECT_TRUE(e.execs.empty());
      continue;
    }
    EXPECT_EQ(e.status, 70);
    EXPECT_EQ(e.err, "torvex-entry exec: exec refused\n");
    EXPECT_EQ(e.execs, std::vector<std::vector<std::string>>{c.exec});
  }
}

// The real exec: a stand-in worker records its arguments and environment.
TEST(RunEntry, BecomesTheWorkerWithAnEmptyEnvironment) {
  base::Result<std::string> dir = base::MakeTempDir("entry-test-");
  ASSERT_TRUE(dir);
  const std::string worker = *dir + "/worker";
  const std::string record = *dir + "/record";
  // The script writes its path and arguments on the first line and its environment below, then
  // exits with 7, a status runEntry itself does not return.
  ASSERT_TRUE(base::testing::WriteText(
      worker,
      "#!/bin/sh\necho \"$0|$*\" > " + record + "\n/usr/bin/env >> " + record + "\nexit 7\n",
      0755));
  // chmod ignores the umask, so the execute bits are set whatever mask the test runs under.
  ASSERT_EQ(::chmod(worker.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves by exec or by _exit and so does not return into the test runner.
  if (pid == 0) {
    const int status = runEntry(
        {}, 2, [](const std::string&) { return std::string("torvex tunnel-v1"); },
        [&](const std::string&, const std::vector<std::string>& argv,
            const std::vector<std::string>& env) { return ExecProgram(worker, argv, env); });
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);  // the worker's own status
  // For a script, $0 is the path of the file and not the argv[0] "torvex-worker", hence the worker
  // path in the expected text.
  const std::string got = base::testing::ReadText(record);
  // /bin/sh adds PWD of its own; nothing else comes in.
  EXPECT_EQ(got, worker + "|deploy\nPWD=" + std::filesystem::current_path().string() + "\n");
  std::filesystem::remove_all(*dir);

  Entered missing;
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  // No fork here: the path does not exist, so the exec fails and returns to the test.
  EXPECT_EQ(runEntry(
                {}, pipe->write.get(),
                [](const std::string&) { return std::string("torvex mobile-onboard-v1"); },
                [](const std::string&, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) {
                  return ExecProgram("/nonexistent/torvex-worker", argv, env);
                }),
            70);
  (void)pipe->write.close();
  EXPECT_EQ(base::ReadAll(pipe->read.get(), 4096).value_or(""),
            "torvex-entry exec: exec /nonexistent/torvex-worker: No such file or directory\n");
}

}  // namespace
}  // namespace torvex::servertool
