// The service working copy lock with its reconciliation around a change.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::activation {

// Holds <root>/.service-wc.lock (waiting as long as `ctx` allows), brings
// the working copy back to its head revision, runs `function`, and after a
// failure of it reconciles once more under a fresh 30-second context; the
// function's error comes back joined with that reconcile's.
base::Error withServiceWorkingCopyLock(const base::Context& ctx, const std::string& root,
                                       const std::string& svn, const std::string& working_copy,
                                       const std::function<base::Error()>& function);

}  // namespace torvex::activation
