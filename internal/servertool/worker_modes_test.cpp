/*
 * Drives the role selection through RunWorkerProgram with string streams and compares status,
 * output and the start of the error text. The table holds cases that a role settles by itself,
 * such as version options, hook refusals and usage errors, so no installed server is needed.
 */
#include "internal/servertool/worker_modes.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace torvex::servertool {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs one selection with empty input and collects what it wrote.
Outcome Select(std::vector<std::string> argv) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  // in_fd keeps its default 0, the test process's own standard input, so a case must end before
  // its role reads from the descriptor.
  int status = RunWorkerProgram(WorkerProgram{std::move(argv), &in, &out, &err});
  return {status, out.str(), err.str()};
}

// The selection order: lock guard role, quota role, mode word, deploy path.
// Cases that would reach /etc/torvex run in the end-to-end tests.
TEST(RunWorkerProgram, SelectsTheRole) {
  const std::string usage = "usage: torvex-worker deploy < tunnel-session.json\n";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;  // prefix
  };
  // The pre-commit case with a version option shows that the guard test comes before the quota
  // test. The one with "extra" shows that the option counts only as the sole argument, and
  // "Repository-Control" that mode words are case-sensitive and unknown ones reach the deploy
  // usage line.
  for (const Case& c : std::vector<Case>{
           {{"/x/torvex-worker", "--lock-guard-version"}, 0, "torvex.lock-force-guard/v2\n", ""},
           {{"torvex-worker", "--archive-guard-version"}, 0, "torvex.archive-protection/v1\n", ""},
           {{"/repo/hooks/pre-commit", "--lock-guard-version"},
            0,
            "torvex.lock-force-guard/v2\n",
            ""},
           {{"/repo/hooks/pre-lock", "/repo", "p", "u"},
            1,
            "",
            "Torvex: forced lock replacement/release is forbidden"},
           {{"/repo/hooks/pre-revprop-change", "/repo", "1", "u", "log", "M"},
            1,
            "",
            "Torvex: revision property changes require a separate administrative procedure.\n"},
           {{"torvex-worker", "--lock-guard-version", "extra"}, 64, "", usage},
           {{"torvex-worker"}, 64, "", usage},
           {{}, 64, "", usage},
           {{"torvex-worker", "Repository-Control", "c"}, 64, "", usage},
           {{"torvex-worker", "repository-control"},
            64,
            "",
            "torvex-worker repository-control: client ID required\n"},
           {{"torvex-worker", "mobile-finish", "op", ""}, 64, "", ""},
           {{"torvex-worker", "passport-reap", "-config", "relative"}, 64, "", ""},
           {{"torvex-worker", "vadir-v1"},
            64,
            "",
            "torvex-worker vadir-v1: client ID required\n"},
       }) {
    Outcome o = Select(c.argv);
    // One case has no argv at all, so the first element cannot be taken blindly.
    std::string label = c.argv.empty() ? "(no argv)" : c.argv[0];
    if (c.argv.size() > 1) label += " " + c.argv[1];
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, c.out) << label;
    // An empty prefix would match any text, so an empty expectation demands an empty error stream
    // instead.
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "") << label;
    } else {
      EXPECT_TRUE(o.err.starts_with(c.err)) << label << ": " << o.err;
    }
  }
}

}  // namespace
}  // namespace torvex::servertool
