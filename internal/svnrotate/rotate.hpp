// Repository rotation: the trigger test and the rotation that replaces a hot
// repository by a new generation whose r1 is its HEAD, archiving the old
// generation with its whole history.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/error.hpp"
#include "internal/svnrotate/config.hpp"
#include "internal/svnrotate/journal.hpp"

namespace torvex::svnrotate {

struct Trigger {
  bool due = false;
  std::string reason;  // why it is due; empty when it is not
};

// Whether the evaluation may pack the repository first. Packing writes the
// repository, so it belongs inside the write gate; a dry run only measures.
enum class PackStep { kPack, kMeasureOnly };

// Packs the repository (unless told to only measure), then tells whether its
// size or the age of r1 calls for a rotation. Writes nothing to `log`.
base::Result<Trigger> ShouldRotate(const Config& config, std::ostream& log,
                                   PackStep pack = PackStep::kPack);

// The bytes of every entry below `path` that is not a directory, links
// counted as themselves.
base::Result<std::int64_t> diskSize(const std::string& path);

// What a successful Rotate did.
enum class RotateAction {
  kRotated,          // a new generation is in place; meta describes it
  kNothingToRotate,  // the repository is at r0
  kSwapFinished,     // only an interrupted swap was finished; meta is that swap's
};

struct RotateOutcome {
  RotateAction action = RotateAction::kNothingToRotate;
  Meta meta;
};

// Rotates the repository with `reason` recorded, writing progress lines
// ("torvex-rotate: ...") to `log`. Commits are blocked from before HEAD is
// read for the new generation until the swap; a failure before the journal
// leaves the repository as it was.
base::Result<RotateOutcome> Rotate(const Config& config, const std::string& reason,
                                   std::ostream& log);

}  // namespace torvex::svnrotate
