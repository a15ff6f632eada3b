// Giving the service working copy, and its lock file, back to the
// service-state owner after programs running as root left entries there.
//
// The corrector runs as root over a tree the state account writes: both
// roots are opened without any symbolic link on the way, the tree is walked
// by open handles and every entry is changed through its own descriptor
// (base::WalkTree), and a file with further hard links is refused rather
// than handed over, since its other names may lie anywhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/tree_walk.hpp"

namespace torvex::repoworker {

inline constexpr const char* kServiceWCLockName = ".service-wc.lock";

struct OwnershipIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t dev = 0;
};

// lstat of `path`: "path is not a directory" when one is required and the
// path is none.
base::Result<OwnershipIdentity> ownershipIdentity(const std::string& path, bool directory_required);

struct OwnershipCorrection {
  std::int64_t inspected = 0;  // the working copy's own directory included
  std::int64_t corrected = 0;
};

// Test seams: the effective user id, and a call before each directory of
// the working copy is entered.
extern std::function<uid_t()> ownershipEffectiveUID;
extern std::function<void(const std::string& path)> ownershipWalkHook;

// Re-owns every entry of `working_copy` and `<activation_root>/.service-wc.lock`
// to the owner of `activation_root`, under that lock. Entries changed before
// an error stay changed; the counts so far come with the error.
std::pair<OwnershipCorrection, base::Error> CorrectServiceWorkingCopyOwnership(
    const std::string& activation_root, const std::string& working_copy);

}  // namespace torvex::repoworker
