// The tree pack of a folder upload: a ZIP archive marked by its comment,
// unpacked into a private directory under strict path rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/mobileworker/svn_appender.hpp"
#include "internal/mobileworker/temp_paths.hpp"

struct zip;

namespace torvex::mobileworker {

inline constexpr std::string_view kTreePackComment = "torvex.tree/v1";
// 2 GiB plus 16 MiB of archive structure.
inline constexpr std::int64_t kMaxTreePackBytes = 0x81000000;

struct UnpackedTree {
  std::vector<TreeFile> files;  // RelPath, SpoolPath and Sha set
  TempDir dir;                  // holds every extracted file
};

// "zip central directory unreadable"
extern const base::Error errCentralDirectory;

// The entry names of the tree pack at `pack_path` exactly as its central
// directory stores them (ZIP64 included), in order.
base::Result<std::vector<std::string>> rawZipNames(const std::string& pack_path);

// Unpacks every file entry of the pack at `spool_path` in central-directory
// order into a new directory beside it. On failure nothing is left behind.
base::Result<UnpackedTree> unpackTreePack(const std::string& spool_path);

// The relative path of an archive entry: backslashes read as "/", one
// leading "/" dropped, cleaned; refused when it leaves the archive, keeps
// an empty segment or holds a control byte.
base::Result<std::string> sanitizeZipPath(std::string_view name);

// Hidden files (own name beginning with ".") and macOS resource forks
// ("__MACOSX/...") are not part of the tree.
bool skipZipName(std::string_view rel_path);

// Writes entry `index` of `archive` to the new file `destination` (0600),
// checking its declared size; the lower-case hex SHA-256 of its bytes.
base::Result<std::string> extractZipFile(zip* archive, std::uint64_t index,
                                         const std::string& destination);

}  // namespace torvex::mobileworker
