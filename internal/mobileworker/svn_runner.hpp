// How the mobile program runs `svn` and `svnlook`: found on the search
// path, "--non-interactive" for svn, a fixed UTF-8 locale in an otherwise
// inherited environment, standard error kept whole for the message, and
// the request's lock handed down so that it outlives this process while a
// child still works on the request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::mobileworker {

// The context slot holding the open lock file of the request being served.
struct operationLockKey {
  using Value = base::Fd;
};

// `ctx` carrying `lock`; every Subversion child run under it gets the lock
// as descriptor 3.
base::Context inheritOperationLock(const base::Context& ctx, std::shared_ptr<const base::Fd> lock);

// `tool` itself when absolute, else found in the absolute directories of
// PATH (a relative entry could make the working directory choose the tool).
base::Result<std::string> resolveTool(std::string_view tool);

// This process's environment without any LC_ALL entry, then
// "LC_ALL=C.UTF-8".
std::vector<std::string> svnProcessEnvironment();

// Runs `tool` (configured path or bare name) with `args` to completion,
// standard output into `out`. Failures read "<tool> <args>: <failure>:
// <stderr tail>", wrapped as ErrStorageFull when Subversion reported a full
// disk.
base::Error runStream(const base::Context& ctx, const base::ByteSink& out, std::string_view tool,
                      std::vector<std::string> args);

// runStream collecting standard output.
base::Result<std::string> output(const base::Context& ctx, std::string_view tool,
                                 std::vector<std::string> args);

}  // namespace torvex::mobileworker
