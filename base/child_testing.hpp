// Running a piece of a test as another account: a forked child for what must
// not touch the test process itself (another user id, a private mount
// namespace), and fixture directories and programs that account can reach
// wherever the checkout and the build tree are.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::base::testing {

struct ChildResult {
  // What the body returned, passed back through a pipe.
  std::string output;
  // The wait status; 0 when the body returned normally.
  int status = 0;
};

// How long a test waits for a child before it kills it.
inline constexpr Duration kChildBound = std::chrono::seconds(30);

// Forks, runs `body` in the child and ends it with _exit(0) after handing
// back the text it returns. The body must not use the test framework's
// assertions (they would not reach the parent); it reports through its text.
// A child still running after `bound` is killed and reported as an error.
Result<ChildResult> RunInChild(const std::function<std::string()>& body,
                               Duration bound = kChildBound);

// Waits for a started child at most `bound`; past it the child (its process
// group when it leads one) is killed and reaped, and the error names `what`:
// "<what> still running after 30s; killed".
Result<ProcessState> WaitWithin(Process& process, std::string_view what,
                                Duration bound = kChildBound);

// Reads `fd` up to and including the first `stop` byte, or to its end, for
// at most `bound`; the error names `what`: "no <what> within 30s".
Result<std::string> ReadWithin(int fd, char stop, std::string_view what,
                               Duration bound = kChildBound);

// Several texts as the one RunInChild hands back, and back again (an empty
// list when the text is not such a packing).
std::string PackTexts(const std::vector<std::string>& texts);
std::vector<std::string> UnpackTexts(std::string_view packed);

// A body step for RunInChild: become `uid`/`gid` with no supplementary
// groups, for good. Returns false when that failed.
bool DropTo(unsigned uid, unsigned gid);

// A body step for RunInChild: become the account `login` with its groups
// (initgroups), as a program dropping to it does, for good.
bool DropToAccount(const std::string& login);

// A new directory below `parent` that every account can reach: each
// directory from / to `parent` must let others search it (else the error
// names the first that does not), and the new one has mode 0755. TMPDIR is
// not consulted: it may be private to the user running the tests.
Result<std::string> MakeReachableTempDir(std::string_view prefix,
                                         const std::string& parent = "/tmp");

// Copies `program` into `dir` (which another account can reach) as `name`,
// its own file name when empty, and returns the copy's path. Everyone gets
// the owner's read and execute bits: another account may run the copy
// exactly when the owner of the original could, so a program made
// unreadable stays unreadable.
Result<std::string> StageProgram(const std::string& program, const std::string& dir,
                                 std::string name = "");

}  // namespace torvex::base::testing
