// Durable file helpers of a generation swap: artefact hashing and exclusive
// publication, directory flushes, and the copies that carry a repository's
// configuration into a new generation.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::svnrotate {

extern const base::Error ErrArtifactNotRegular;        // "artifact is not a regular file"
extern const base::Error ErrArtifactTargetNotRegular;  // "artifact target is not a regular file"
extern const base::Error ErrArtifactDiffers;           // "existing artifact differs"
extern const base::Error ErrArtifactMissing;           // "swap artifact is missing"
extern const base::Error ErrArtifactHashMismatch;      // "swap artifact hash mismatch"

// Where a tool's output or an artefact's content is written.
using Writer = std::function<base::Error(std::string_view bytes)>;
// Writes one artefact's content through the writer it is given.
using Producer = std::function<base::Error(const Writer& out)>;

// Lower-case hex SHA-256 of a regular file (a symbolic link is refused).
base::Result<std::string> artifactHash(const std::string& path);

// The artefact `name` as found first in `work`, else in `archive`, must hash
// to `expected`.
base::Error checkArtifactSource(const std::string& work, const std::string& archive,
                                const std::string& name, const std::string& expected);

// Puts exactly `bytes` at `target` without ever replacing anything: an
// existing regular file with these bytes is success, other bytes fail. The
// new file appears complete (hard link of a flushed temporary file). The
// directory is not flushed.
base::Error publishBytes(const std::string& target, std::string_view bytes, mode_t mode);

// Flushes the hot repository's parent, the archive and the work directory,
// trying all three.
base::Error syncSwapDirs(const std::string& repo, const std::string& archive,
                         const std::string& work);

// Creates `path` (which must not exist) with exactly `mode`, writes and
// flushes it.
base::Error writeFileExcl(const std::string& path, std::string_view bytes, mode_t mode);

// fsync of a directory; "fsync <dir>: <reason>" when that fails.
base::Error fsyncDir(const std::string& dir);

// Copies the directories (with their permission bits) and regular files of
// `src` below `dst`, replacing files there; links and other entries are
// skipped. A missing `src` copies nothing.
base::Error copyTree(const std::string& src, const std::string& dst);

// Copies one file's bytes to `dst` (created or truncated), flushes it and
// leaves it with exactly `perm`.
base::Error copyFileTo(const std::string& src, const std::string& dst, mode_t perm);

// Creates `path` exclusively with mode 0640, lets `producer` fill it and
// flushes it. A producer failure leaves the partial file for the caller to
// remove.
base::Error writeArtifact(const std::string& path, const Producer& producer);

// A Writer appending to an open descriptor.
Writer FdWriter(int fd);

// 16 lower-case hex digits of fresh randomness for temporary names.
base::Result<std::string> randomSuffix();

}  // namespace torvex::svnrotate
