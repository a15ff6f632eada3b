// The files a maintained root's users create and sweep: temporary names
// with a random decimal number, their recognition, and removal of regular
// files only. Every name is resolved through the root's confined handle.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined_dir.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "public-shares/storage/sweep_result.hpp"

namespace torvex::publicshares::storage {

// True exactly for `prefix`, one or more ASCII digits, then ".tmp".
bool TempName(std::string_view name, std::string_view prefix);

// Removes `name` in `dir` when it is a regular file, counting it with its
// size. A missing name is a zero result; anything else (a directory, a
// link, a device) is refused with "refuse non-regular maintenance file %q"
// and left alone.
base::Result<SweepResult> RemoveRegular(const base::ConfinedDir& dir, const std::string& name);

struct TempFile {
  base::Fd file;
  std::string name;  // the base name in the directory
};

// Creates "<prefix><random decimal>.tmp" in `dir`, exclusively with mode
// 0600, drawing a new number while the name exists.
base::Result<TempFile> CreateTemp(const base::ConfinedDir& dir, std::string_view prefix,
                                  const base::RandomSource& random = base::RandomBytes);

// Removes the files of `root` named `prefix`<digits>.tmp with
// RemoveRegular, in directory order, except those `in_use` claims (counted
// as active). Failures are collected and the sweep goes on; once the
// context has ended it stops with the context's error.
SweepOutcome SweepTempFiles(const base::Context& ctx, const std::string& root,
                            std::string_view prefix,
                            const std::function<bool(const std::string&)>& in_use = {});

// The names in `dir` but "." and "..", sorted.
base::Result<std::vector<std::string>> ListNames(const base::ConfinedDir& dir);

}  // namespace torvex::publicshares::storage
