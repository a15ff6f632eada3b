// The one way the stores replace a file: a temporary file in the target's
// directory, written and fsynced, renamed over the target, then the
// directory flushed. A reader or a crash sees the old file or the new one,
// never a mix; a crash may leave a temporary name behind, which readers of
// the target never look at.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::durable {

struct ReplaceOptions {
  // Temporary names are <prefix><random><suffix>; each store has its own
  // prefix so that its leftovers are recognisable.
  std::string temp_prefix = ".publish-";
  std::string temp_suffix = ".tmp";
  // Set explicitly on the temporary file, whatever the creation mask.
  mode_t mode = 0600;
  // Missing directories of the target are made with this mode; without it
  // the directory must exist.
  std::optional<mode_t> parent_mode = 0700;
  // Runs on the new, still empty temporary file (owner alignment, say); a
  // failure ends the replacement.
  std::function<base::Error(int fd)> prepare;
  // Flush the directory after the rename.
  bool sync_directory = true;
};

// Replaces `target` with exactly `bytes`. Every failure is returned and the
// temporary name removed; a failure of the final directory flush is returned
// although the new file is already in place.
base::Error ReplaceFile(const std::string& target, std::string_view bytes,
                        const ReplaceOptions& options = {});

// The same replacement of `name` (a plain file name) inside the directory
// open as `dir_fd`: the temporary file is created, renamed and removed and
// the directory flushed through that handle, so that nothing on the way to
// the directory is looked up again and a link swapped in meanwhile cannot
// redirect the write. `dir_label` names the directory in errors;
// `parent_mode` is not used.
base::Error ReplaceFileAt(int dir_fd, const std::string& dir_label, const std::string& name,
                          std::string_view bytes, const ReplaceOptions& options = {});

}  // namespace torvex::durable
