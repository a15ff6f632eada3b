// Running a piece of a test in a forked child, for what must not touch the
// test process itself: another user id, a private mount namespace.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace torvex::base::testing {

struct ChildResult {
  // What the body returned, passed back through a pipe.
  std::string output;
  // The wait status; 0 when the body returned normally.
  int status = 0;
};

// Forks, runs `body` in the child and ends it with _exit(0) after handing
// back the text it returns. The body must not use the test framework's
// assertions (they would not reach the parent); it reports through its text.
Result<ChildResult> RunInChild(const std::function<std::string()>& body);

// A body step for RunInChild: become `uid`/`gid` with no supplementary
// groups, for good. Returns false when that failed.
bool DropTo(unsigned uid, unsigned gid);

}  // namespace torvex::base::testing
