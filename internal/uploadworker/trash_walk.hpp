// Walking the rejection storage below its owned handle: names in byte
// order, depth first, links never followed.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/confined_dir.hpp"
#include "base/error.hpp"

namespace torvex::uploadworker {

struct WalkItem {
  std::string rel;  // below the root
  struct stat st;   // the entry itself, not what a link points to
};

// Visits every entry below the root (the root itself not), a directory
// before what it holds; the first error of a visit or of the walk ends it.
// With `skip_vanished`, an entry removed while the walk runs is passed over.
[[nodiscard]] base::Error walkTrash(const base::ConfinedDir& root, bool skip_vanished,
                                    const std::function<base::Error(const WalkItem&)>& visit);

// `rel` and its missing parents below the root, mode 0700.
[[nodiscard]] base::Error makeEntryDirectory(const base::ConfinedDir& root, const std::string& rel);

}  // namespace torvex::uploadworker
