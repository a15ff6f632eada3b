// Finishing an interrupted generation swap: the entry point every rotation
// and load calls first, and that other programs call on their own.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "internal/svnrotate/journal.hpp"

namespace torvex::svnrotate {

extern const base::Error ErrRecoveryPaths;     // "invalid recovery paths"
extern const base::Error ErrForeignOperation;  // "prepared swap belongs to another operation"
extern const base::Error ErrStagingNotPlain;   // "swap staging directory is not plain"
// "swap generation identities conflict; no recovery mutation performed"
extern const base::Error ErrIdentitiesConflict;
extern const base::Error ErrArchiveArtifactChanged;  // "archive artifact changed"

// The finished swap's metadata, or nothing when no journal exists for the
// pair. A journal that is refused stays where it is; every later call fails
// the same way. A non-empty `reason` must be the journal's own. Looks for
// the journal before it takes the rotate lock, so a pair with nothing to
// recover never touches the lock.
base::Result<std::optional<Meta>> Recover(const std::string& repo, const std::string& archive,
                                          const std::string& reason);

// Recover for a caller that already holds the rotate lock.
base::Result<std::optional<Meta>> recoverSwap(const std::string& repo, const std::string& archive,
                                              const std::string& reason);

}  // namespace torvex::svnrotate
