// The quarantine is shared with the worker through the intake root's group.
#pragma once

#include <string>

#include "base/confined_dir.hpp"
#include "base/error.hpp"

namespace torvex::publicshares::intake {

// Gives the open file or directory `fd` the group of `root`, unless it has it.
[[nodiscard]] base::Error AdoptRootGroup(const base::ConfinedDir& root, int fd,
                                         const std::string& label);

}  // namespace torvex::publicshares::intake
