// The commit-blocking pre-commit hook that guards a hot repository while its
// next generation is built, and the copy of hooks into that generation.
//
// The repository's own pre-commit stays reachable at every instant: it is
// kept as "pre-commit.pre-rotate" by a hard link and the blocking hook is
// renamed over it, and restoring renames the saved hook back over the
// blocking one, so no commit ever meets a repository without a pre-commit.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::svnrotate {

inline constexpr std::string_view kBlockHook =
    "#!/bin/sh\n"
    "echo \"Torvex: repository rotation in progress; commits are blocked\" >&2\n"
    "exit 1\n";
inline constexpr const char* kPreCommit = "pre-commit";
inline constexpr const char* kSavedPreCommit = "pre-commit.pre-rotate";

// Blocks commits. Returns the saved hook's path, empty when the repository
// had no pre-commit. Refused, changing nothing, while a saved hook exists or
// when the pre-commit already is a blocking hook: both are what a rotation
// that died before its journal leaves behind.
base::Result<std::string> installBlockHook(const std::string& repo);

// Puts the saved hook back over the blocking one, or removes the blocking
// hook when there was none.
base::Error removeBlockHook(const std::string& repo, const std::string& saved);

// Carries a hot repository's hooks into a new generation: links as links,
// files with their permission bits, the saved hook as "pre-commit"; the
// blocking hook stays behind.
base::Error copyHooks(const std::string& src, const std::string& dst);

}  // namespace torvex::svnrotate
