// What svnlook prints, read: the youngest revision, a revision's date, a
// tree listing and a file size. Each reader takes the tool's whole output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "public-shares/authority/source.hpp"

namespace torvex::publicshares::authority {

// The most a listing may print, and the most files it may hold.
inline constexpr std::size_t kTreeOutputLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kTreeFileLimit = 4096;

// A repository path: not empty, no white space at either end, no "/" at
// either end, no backslash or NUL, and no empty, "." or ".." part.
bool canonicalRepoPath(std::string_view path);

// `svnlook youngest`: a revision, 0 or more.
base::Result<std::int64_t> ParseYoungest(std::string_view output);

// `svnlook date`: "2024-01-02 13:45:00 +0100 (Tue, 02 Jan 2024)", in UTC.
base::Result<base::Time> ParseRevisionDate(std::string_view output);

// `svnlook tree --full-paths` below `source_root` ("." or a repository
// path): the files in the tool's order, directories skipped, sizes unset.
// A line below the source root that the path rule refuses is set aside in
// Refused; a line that is not below it fails the whole listing.
base::Result<TreeListing> ParseTreeListing(std::string_view output, std::string_view source_root);

// `svnlook filesize` of `path`: a size, 0 or more.
base::Result<std::int64_t> ParseFileSize(std::string_view path, std::string_view output);

}  // namespace torvex::publicshares::authority
