// The file rules of the configuration: private secret files and files that
// nobody but their owner may change.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace torvex::serverconfig {

inline constexpr std::size_t kMaxSecretBytes = 4096;

// "secret file is empty, oversized or contains NUL"
extern const base::Error ErrSecretContent;

// The path itself (a link is not followed) must be a regular file with no
// permission bit for group or others: "secret file <path> must be regular
// and mode 0600". The owner is not examined. A failed lstat is returned
// unchanged.
base::Error requirePrivate(const std::string& path);

// The path itself must be a regular file that group and others cannot
// write: "config file <path> must not be writable by group or others". A
// failed lstat is returned unchanged.
base::Error requireRegularNotWritable(const std::string& path);

// A private secret file's content: requirePrivate, then the file read
// without following links; one trailing line feed and then one trailing
// carriage return dropped; 1 to 4096 bytes without NUL remain, else
// ErrSecretContent.
base::Result<std::string> readPrivateSecret(const std::string& path);

// The check on a file's status that a reader repeats on what it opened.
using StatCheck = base::Error (*)(const std::string& path, const struct stat& st);
base::Error CheckPrivate(const std::string& path, const struct stat& st);
base::Error CheckRegularNotWritable(const std::string& path, const struct stat& st);

// Opens `path` without following a link (and without blocking on a FIFO
// put there since it was examined), applies `check` to the opened file and
// reads up to `limit` bytes: pass one more than a size limit to learn
// whether the file exceeds it. Open and read failures are the system's.
base::Result<std::string> ReadCheckedFile(const std::string& path, std::size_t limit,
                                          StatCheck check);

}  // namespace torvex::serverconfig
