// The value rules of release documents: identifiers, digests, repository
// paths and installation targets.
#pragma once

#include <string>
#include <string_view>

namespace torvex::serverinstall::manifest {

// After trimming: 1 to 128 ASCII characters, a letter or digit first, then
// letters, digits, ".", "_" or "-". Release IDs, platforms, channel names.
bool ValidIdentifier(std::string_view text);

// After trimming: 64 hexadecimal digits of either case.
bool ValidSHA256(std::string_view text);

// After trimming: not empty, no "\", relative, already lexically clean and
// not reaching above the repository root.
bool ValidRepositoryPath(std::string_view path);

// After trimming: absolute, or a directory variable ("{sbin_dir}" and its
// five siblings) right at the start followed by "/"; the rest holds no "{",
// "}" or "\" and no ".." element.
bool ValidTarget(std::string_view target);

// The values of the directory variables.
struct Dirs {
  std::string SbinDir;
  std::string LibexecDir;
  std::string SysconfDir;
  std::string SSHDConfDir;
  std::string SSHKeysDir;
  std::string LoginConfDir;
};

// The target trimmed, every directory variable replaced by its directory
// and the result cleaned lexically. Nothing is checked: a relative result is
// for the caller to refuse.
std::string ResolveTarget(std::string_view target, const Dirs& dirs);

}  // namespace torvex::serverinstall::manifest
