// The lock guard hooks as the repository-control process installs them.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "internal/servertool/worker_modes.hpp"

namespace torvex::servertool {

// Given a repository id (which must parse as a UUID), links the lock guard
// hooks of <repositories_root>/<id> to the installed worker.
std::function<base::Error(const std::string& repo_id)> lockGuardInstaller(
    std::string repositories_root);

}  // namespace torvex::servertool
