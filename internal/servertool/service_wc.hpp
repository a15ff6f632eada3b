// Exclusive use of the service working copy.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::servertool {

// The three activation settings the working copy lock needs.
struct ServiceWorkingCopyConfig {
  std::string Root;                // activation root, holds .service-wc.lock
  std::string SVNBinary;           // absolute path of svn
  std::string ServiceWorkingCopy;  // absolute path of the service working copy
};

// Holds <Root>/.service-wc.lock (waiting until `ctx` ends), reconciles the
// working copy to the repository's head and runs `operation`. After a failed
// operation the working copy is reconciled again under a fresh 30-second
// limit, whatever became of `ctx`, and both errors are returned joined. A
// successful operation leaves the working copy as it left it.
base::Error withServiceWorkingCopy(const base::Context& ctx,
                                   const std::function<base::Error()>& operation,
                                   ServiceWorkingCopyConfig config);

// Any configuration record with the fields Root, SVNBinary and
// ServiceWorkingCopy (the activation settings).
template <class Config>
base::Error withServiceWorkingCopy(const base::Context& ctx,
                                   const std::function<base::Error()>& operation,
                                   const Config& config) {
  return withServiceWorkingCopy(
      ctx, operation,
      ServiceWorkingCopyConfig{config.Root, config.SVNBinary, config.ServiceWorkingCopy});
}

}  // namespace torvex::servertool
