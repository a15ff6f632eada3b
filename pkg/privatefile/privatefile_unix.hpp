// Whether a file or directory is private to the user running the program.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.hpp"

namespace torvex::privatefile {

// "path is not private to the current user"; every refusal of Verify wraps it.
extern const base::Error ErrNotPrivate;

// The effective user id; tests replace it.
extern std::function<uid_t()> effectiveUID;

// No error when `path` itself (a symbolic link is not followed, and is
// refused) has no group or other permission bit and belongs to the
// effective user; the superuser accepts any owner. Refusals:
//   path is not private to the current user: <path> has mode 0640
//   path is not private to the current user: <path> is owned by uid 65534
base::Error Verify(const std::string& path);

}  // namespace torvex::privatefile
