// The error values by which the mobile operations report known conditions.
// Each is one sentinel with a fixed text; handlers may wrap it, and every
// test for it looks through the wrapping (`err.is(...)`).
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace torvex::mobileworker {

// "mobile: automatic upload into a repository shared with another realm"
extern const base::Error ErrAutomaticShared;
extern const base::Error ErrAccessDenied;        // "mobile: access denied"
extern const base::Error ErrDirectoryTooLarge;   // "mobile: directory listing exceeds limit"
extern const base::Error ErrDrawersUnavailable;  // "mobile: drawer projection is unavailable"
extern const base::Error ErrNotDirectory;        // "mobile: path is not a directory"
extern const base::Error ErrReadLimit;           // "mobile: download exceeds size limit"
extern const base::Error ErrReadStorage;         // "mobile: download storage unavailable"
extern const base::Error ErrStorageFull;         // "server storage is full"

// Package-internal conditions, public for the dispatcher and the operator's
// settlement of uploads.
extern const base::Error errFrameHeaderTooLarge;  // "mobile frame header too large"
extern const base::Error errNotTreePack;          // "not a torvex tree pack"
extern const base::Error errOperationUncertain;   // "operation commit is not yet confirmed"
extern const base::Error errTreeIncomplete;       // "tree file count does not match the header"
extern const base::Error errTreePayloadCorrupt;   // "tree payload corrupt: sha256 or size mismatch"
extern const base::Error errUploadLimit;          // "upload exceeds file count or size limit"

// True when the error is or wraps ErrStorageFull, or a failed system call
// with ENOSPC or EDQUOT, anywhere in its chain.
bool IsStorageFull(const base::Error& err);

// True when a line of a Subversion command's standard error, trimmed,
// begins with "svn: E000028:", Subversion's report of a full disk.
bool svnStorageFull(std::string_view stderr_text);

}  // namespace torvex::mobileworker
