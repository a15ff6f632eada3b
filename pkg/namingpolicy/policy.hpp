// Safe target names for files uploaded by strangers.
//
// The name becomes ASCII letters, digits, "_" and "-" in the base, a short
// lower-case extension, Polish letters transliterated; a folder path can
// neither leave the target folder nor hide characters. The upload intake and
// the upload reaper both use this, so both reach the same target.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::namingpolicy {

extern const base::Error ErrEmpty;        // "filename is empty"
extern const base::Error ErrPath;         // "filename contains a path separator or parent sequence"
extern const base::Error ErrNoExtension;  // "filename has no extension"
extern const base::Error ErrEmptyBase;    // "filename has an empty basename"
extern const base::Error ErrEmptyExt;     // "filename has an empty extension"
extern const base::Error ErrInvalidExt;   // "filename extension is not a safe token"
extern const base::Error ErrEmptyAfter;   // "basename is empty after normalization"

// The safe name for an uploaded file name: "<base>.<ext>". The errors are the
// sentinels above, unwrapped.
[[nodiscard]] base::Result<std::string> TargetName(std::string_view name);

// The safe relative path for an uploaded file whose uploader gave
// `relative_path` (folders, then exactly `name`); an empty relative path gives
// the safe name alone.
[[nodiscard]] base::Result<std::string> TargetPath(std::string_view name,
                                                   std::string_view relative_path);

}  // namespace torvex::namingpolicy
