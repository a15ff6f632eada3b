// Ownership of the gate's files when a program runs as root.
#pragma once

#include <string>

#include "base/error.hpp"
#include "internal/durable/replace.hpp"

namespace torvex::storagewatch {

// Only with effective user id 0: gives the open file `fd` the owner and group
// of `target` (not following a symbolic link), or of target's directory when
// target does not exist, so that the unprivileged server accounts can still
// use what root created or replaced. Otherwise does nothing.
base::Error preservePolicyOwner(int fd, const std::string& target);

// How the gate and the capacity state replace their files: a private
// temporary `<prefix><random>` in the existing directory, given the owner of
// `owner_target` (see preservePolicyOwner) before anything is written.
durable::ReplaceOptions ownedReplaceOptions(std::string prefix, std::string owner_target);

// Creates `path` with its missing parents (mode 0700), requires it to be a
// real directory without group or other permission bits ("unsafe private
// policy directory"; never repaired), and gives it the owner of
// `owner_directory` when running as root.
base::Error EnsurePrivateDirectory(const std::string& path, const std::string& owner_directory);

}  // namespace torvex::storagewatch
