// The frame every swapping operation (a rotation, a dump load) shares: the
// archive directory made ready and locked with any interrupted swap finished
// first, and the hot repository blocked while its next generation is staged
// in a work directory, with everything put back should the operation fail
// before its journal exists.
//
//   base::Result<swapEntry> entry = enterSwap(repo, archive, reason);
//   if (entry->finished) ...                        // an earlier swap was completed
//   base::Result<pendingGeneration> gen = pendingGeneration::block(repo);
//   if (base::Error err = gen->makeWork(archive, kLoadWorkPrefix)) return gen->abandon(err);
//   ... build <gen->work>/new.svn, prepareSwap ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "internal/svnrotate/guard.hpp"
#include "internal/svnrotate/journal.hpp"

namespace torvex::svnrotate {

// The rotate lock held for the caller, and the metadata of a swap that the
// look under the lock found and finished (the caller then stops).
struct swapEntry {
  heldLock lock;
  std::optional<Meta> finished;
};

// For validated, cleaned paths: creates the archive directory (0750, with
// parents; "archive dir: ..."), requires one file system for it and the
// repository's parent, takes the rotate lock and finishes any swap of the
// pair under it (a non-empty `reason` must match).
base::Result<swapEntry> enterSwap(const std::string& repo, const std::string& archive,
                                  const std::string& reason);

// A hot repository with commits blocked and, once made, its work directory.
struct pendingGeneration {
  std::string repo;
  std::string saved_hook;  // empty when the repository had no pre-commit
  std::string work;        // empty until makeWork

  // Installs the blocking hook ("block hook: ...").
  static base::Result<pendingGeneration> block(const std::string& repo);

  // A fresh private work directory <archive>/<prefix><random>.
  base::Error makeWork(const std::string& archive, const std::string& prefix);

  // Before the journal exists: removes the work directory, then restores the
  // hook, and returns `cause` with any failure of either joined to it.
  base::Error abandon(const base::Error& cause);

  // A failure of staging: abandoned while no journal of the pair exists;
  // once it exists (or might) only finish may touch the generations, and
  // `cause` is returned as it is.
  base::Error settle(const std::string& archive, const base::Error& cause);
};

// The metadata of swapping `staged` in for `repo` (whose HEAD was `head`)
// under `tag`, taken now; the archived generation's path must be free.
base::Result<Meta> describeSwap(const std::string& repo, const std::string& staged,
                                const std::string& archive, const std::string& tag,
                                std::int64_t head, const std::string& reason);

// Whether anything is at `path` (a link is not followed).
base::Result<bool> pathExists(const std::string& path);

}  // namespace torvex::svnrotate
