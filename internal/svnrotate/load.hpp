// Loading a supplied dump as a repository's next generation: the new
// generation is built from the dump beside the archive, verified, handed to
// the caller to finish, and swapped in through the swap journal, with the
// carrier repository archived and frozen.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "base/error.hpp"
#include "internal/svnrotate/journal.hpp"

namespace torvex::svnrotate {

struct LoadConfig {
  std::string RepoPath;    // the carrier, absolute
  std::string ArchiveDir;  // absolute; on the file system of the carrier's parent
  std::string SVNAdmin;    // absolute
  bool BreakLocks = false;  // load even while the carrier holds Subversion locks
  // Writes into the staged generation before it is swapped in; may be empty.
  std::function<base::Error(const std::string& staged, const Meta& meta)> Prepare;
  // The svnlook and svn of the same installation; empty: beside SVNAdmin.
  std::string SVNLook;
  std::string SVN;

  // Checks the settings, stores the cleaned paths back and fills in the
  // tools beside svnadmin.
  base::Error Validate();
};

// Loads the dump read from `dump_fd` as the carrier's next generation, with
// `reason` (the caller's operation) recorded; a swap of the same reason that
// was interrupted is finished instead and its metadata returned without
// reading the dump. Progress lines ("torvex-load-dump: ...") go to `log`.
base::Result<Meta> LoadGeneration(const LoadConfig& config, int dump_fd, const std::string& reason,
                                  std::ostream& log);

}  // namespace torvex::svnrotate
