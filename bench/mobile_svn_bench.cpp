// The mobile program's Subversion paths against the tools run bare in the
// same run:
// - Cat of a 512 MiB file (streamed through a pipe, hashed and counted,
//   then discarded) against `svnlook cat` writing to /dev/null, each in a
//   forked process so that peak resident memory is its own: the program's
//   own peak and that of its svnlook child, against svnlook's;
// - AppendFile of a small file against the same svn commands run one after
//   another (youngest, checkout, copy, add, two propsets, commit).
// The counter "x_baseline" is the time ratio; every figure is also printed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "internal/mobileworker/svn_appender.hpp"
#include "internal/mobileworker/svn_reader.hpp"
#include "internal/svnrotate/svn_testing.hpp"
#include "internal/svnurl/svnurl.hpp"

namespace {

namespace base = torvex::base;
namespace mw = torvex::mobileworker;
namespace rt = torvex::svnrotate::testing;
using clock_type = std::chrono::steady_clock;

double Seconds(clock_type::time_point since) {
  return std::chrono::duration<double>(clock_type::now() - since).count();
}

// The default value means failure, so a run that could not be measured is returned as an empty
// Measured.
struct Measured {
  bool ok = false;
  double seconds = 0;
  long self_kb = 0;      // peak resident set of the measuring process
  long children_kb = 0;  // largest peak of its children
};

// Runs `body` in a fresh forked process and reports its time and peaks.
Measured Forked(const std::function<bool()>& body) {
  // Memory is not shared after the fork, so the child sends its figures back as one line of text
  // through this pipe.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // A peak resident size only rises during the life of a process. In a shared process an earlier,
  // larger run would hide the peak of a later one, so each body gets a process of its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto start = clock_type::now();
    const bool ok = body();
    const double s = Seconds(start);
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    // For example "1 2.345678 20480 30720": success, seconds, own peak and children's peak. The
    // child then leaves through _exit, which skips the static destructors and the stdio buffers it
    // inherited from the parent.
    const std::string line = std::to_string(ok ? 1 : 0) + " " + std::to_string(s) + " " +
                             std::to_string(self.ru_maxrss) + " " +
                             std::to_string(children.ru_maxrss);
    (void)base::WriteAll(fds[1], line);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The read ends when the last write end closes. The parent has closed its own above, so that
  // happens when the child exits; with it open, this would wait forever.
  base::Result<std::string> text = base::ReadAll(fds[0], 256);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measured m;
  int ok = 0;
  // A child that died before writing leaves an empty text. Fewer than four fields are then read,
  // and the run counts as failed.
  if (!text || std::sscanf(text->c_str(), "%d %lf %ld %ld", &ok, &m.seconds, &m.self_kb,
                           &m.children_kb) != 4) {
    return {};
  }
  m.ok = ok == 1;
  return m;
}

// True only if the tool could be started and also ended with success.
bool RunTool(const std::string& tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = tool;
  cmd.args = args;
  cmd.env = base::CurrentEnvironment();
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  return r && r->state.success();
}

void BM_Cat512MiB(benchmark::State& state) {
  rt::Scratch dir;
  const std::string repo = dir / "repo";
  const std::string big = dir / "big.bin";
  // 536870912 bytes are 512 MiB. Random data does not compress, so the repository really holds
  // that much. svnmucc commits without a working copy, and as the first commit in a new repository
  // it makes revision 1, which both sides read below. The source file is then deleted.
  rt::Run made = rt::Shell("svnadmin create " + repo + " && head -c 536870912 /dev/urandom > " +
                           big + " && svnmucc -m big -U " + torvex::svnurl::File(repo) + " put " +
                           big + " big.bin > /dev/null && rm " + big);
  if (made.code != 0) {
    state.SkipWithError(("setup: " + made.err).c_str());
    return;
  }
  const mw::SVNReader reader("/usr/bin/svn", "/usr/bin/svnlook");
  Measured cat;
  Measured plain;
  int n = 0;
  for (auto _ : state) {
    Measured b = Forked([&] {
      // Here svnlook is the child of the forked process, so its memory shows up in children_kb;
      // the self_kb of this run is not used.
      return RunTool("/usr/bin/svnlook", {"cat", "-r", "1", "--", repo, "big.bin"});
    });
    Measured c = Forked([&] {
      // The sink drops each block, and the empty error it returns means success, so the reading
      // goes on.
      base::Result<mw::CatResult> got = reader.Cat(base::Background(), repo, "big.bin", 1,
                                                   [](std::string_view) { return base::Error(); });
      // A short read would look fast, so the whole size has to arrive.
      return got && got->Bytes == 536870912;
    });
    if (!b.ok || !c.ok) {
      state.SkipWithError("cat failed");
      return;
    }
    plain.seconds += b.seconds;
    // Times are summed over the rounds, while peaks keep the largest value seen.
    plain.children_kb = std::max(plain.children_kb, b.children_kb);
    cat.seconds += c.seconds;
    cat.self_kb = std::max(cat.self_kb, c.self_kb);
    cat.children_kb = std::max(cat.children_kb, c.children_kb);
    ++n;
  }
  // With no finished round, the ratios and means below would divide by zero.
  if (n == 0) return;
  state.counters["x_baseline"] = cat.seconds / plain.seconds;
  state.counters["cat_self_peak_MiB"] = static_cast<double>(cat.self_kb) / 1024;
  state.counters["cat_svnlook_peak_MiB"] = static_cast<double>(cat.children_kb) / 1024;
  state.counters["svnlook_peak_MiB"] = static_cast<double>(plain.children_kb) / 1024;
  std::printf(
      "Cat 512 MiB %.2f s, svnlook cat > /dev/null %.2f s, ratio %.2f; peak RSS: program %.1f "
      "MiB, its svnlook %.1f MiB, bare svnlook %.1f MiB\n",
      cat.seconds / n, plain.seconds / n, cat.seconds / plain.seconds,
      static_cast<double>(cat.self_kb) / 1024, static_cast<double>(cat.children_kb) / 1024,
      static_cast<double>(plain.children_kb) / 1024);
}
BENCHMARK(BM_Cat512MiB)->Iterations(3)->Unit(benchmark::kSecond);

void BM_AppendSmallFile(benchmark::State& state) {
  rt::Scratch dir;
  const std::string repo = dir / "repo";
  if (std::string err = rt::MakeRepo(repo, 0); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const std::string spool = dir / "spool";
  rt::WriteText(spool, "a small upload\n", 0600);
  const std::string url = torvex::svnurl::File(repo);
  const mw::SVNAppender appender("/usr/bin/svn", "/usr/bin/svnlook");
  double ours = 0;
  double bare = 0;
  int n = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    // Both sides commit into the same repository in each round, so the names carry the round
    // number; a repeated "bare-0" would already exist.
    const std::string wc = dir / ("wc-" + std::to_string(n));
    const std::string target = wc + "/bare-" + std::to_string(n);
    rt::Run head = rt::Tool("svnlook", {"youngest", "--", repo});
    // svnlook ends its output with a newline, which must go before the number is used in the URL.
    const std::string rev(base::TrimSpace(head.out));
    // The chain stops at the first failure, and its order matters: the copy needs the checked-out
    // directory, and propset needs a file that is already added. Subversion reads what follows the
    // last "@" as a peg revision, so the empty one at the end keeps any other "@" in the path
    // literal.
    const bool bare_ok =
        head.code == 0 &&
        RunTool("/usr/bin/svn", {"--non-interactive", "checkout", "-q", "--depth", "empty", "-r",
                                 rev, url + "@" + rev, wc}) &&
        std::filesystem::copy_file(spool, target) &&
        RunTool("/usr/bin/svn", {"--non-interactive", "add", "-q", target + "@"}) &&
        RunTool("/usr/bin/svn",
                {"--non-interactive", "propset", "-q", "svn:needs-lock", "*", target + "@"}) &&
        RunTool("/usr/bin/svn",
                {"--non-interactive", "propset", "-q", "torvex:append-only", "*", target + "@"}) &&
        RunTool("/usr/bin/svn", {"--non-interactive", "commit", wc + "@", "-m", "mobile append",
                                 "--with-revprop", "torvex:request-id=bare"});
    bare += Seconds(start);
    // The clean-up falls between the two timed stretches and counts for neither.
    std::filesystem::remove_all(wc);
    start = clock_type::now();
    base::Result<std::int64_t> rev_ours =
        appender.AppendFile(base::Background(), repo, "", "ours-" + std::to_string(n), spool,
                            "req-" + std::to_string(n), false);
    ours += Seconds(start);
    // Checked only after both sides have run. If both failed, the appender's own error is the one
    // shown.
    if (!bare_ok || !rev_ours) {
      state.SkipWithError(rev_ours ? "bare commands failed" : rev_ours.error().text().c_str());
      return;
    }
    ++n;
  }
  if (n == 0) return;
  state.counters["x_baseline"] = ours / bare;
  std::printf("AppendFile %.1f ms, bare svn commands %.1f ms, ratio %.2f\n", ours * 1000 / n,
              bare * 1000 / n, ours / bare);
}
BENCHMARK(BM_AppendSmallFile)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
