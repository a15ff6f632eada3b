// Modes and digests of installed files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::serverinstall::updater {

// Permission bits with the set-user-ID, set-group-ID and sticky flags.
inline constexpr mode_t kModeBits = 07777;

// A manifest mode: trimmed octal text from 0 to 7777, or, when empty, 0755
// for kind "binary" and 0644 otherwise. Else "bad mode %q".
base::Result<mode_t> parseMode(std::string_view text, std::string_view kind);

// At least four octal digits: "0644", "4755".
std::string formatMode(mode_t mode);

struct FileDigest {
  // Lower-case hex SHA-256; empty when the file does not exist.
  std::string sha256;
  bool exists = false;
};

// Copies every byte left in `from` into `to` (none when `to` is negative),
// returning the lower-case hex SHA-256 of what was read.
base::Result<std::string> copyHashing(int from, int to, const std::string& label);
// The lower-case hex SHA-256 of everything left to read from `fd`.
inline base::Result<std::string> hashDescriptor(int fd, const std::string& label) {
  return copyHashing(fd, -1, label);
}

// The digest of the file at `path`, a link followed; absence is no error.
base::Result<FileDigest> fileSHA256(const std::string& path);

}  // namespace torvex::serverinstall::updater
