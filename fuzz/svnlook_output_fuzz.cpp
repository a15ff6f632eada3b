// Feeds arbitrary bytes to the readers of svnlook's output (youngest, date,
// tree and file size) as the authority's content source meets them. A
// canonical first line is also a tree listing's source root, and the lines
// after it the listing below that root; otherwise the root is "." and the
// listing all of the input. What a reader accepts must keep the rules the
// share resolver relies on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "public-shares/authority/svnlook_output.hpp"

namespace {

namespace authority = torvex::publicshares::authority;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "svnlook_output_fuzz: %s\n", what);
    std::abort();
  }
}

// The time again as svnlook prints it, in UTC.
std::string AsSvnlookDate(torvex::base::Time t) {
  std::string rfc = torvex::base::FormatRFC3339(t);  // 2024-01-02T12:45:00Z
  return rfc.substr(0, 10) + " " + rfc.substr(11, 8) + " +0000 (a weekday)";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (torvex::base::Result<std::int64_t> rev = authority::ParseYoungest(bytes)) {
    Check(*rev >= 0, "a negative youngest revision");
  }
  if (torvex::base::Result<std::int64_t> n = authority::ParseFileSize("p", bytes)) {
    Check(*n >= 0, "a negative file size");
  }
  if (torvex::base::Result<torvex::base::Time> t = authority::ParseRevisionDate(bytes)) {
    torvex::base::Result<torvex::base::Time> again = authority::ParseRevisionDate(AsSvnlookDate(*t));
    Check(again.has_value() && *again == *t, "a date does not read back in UTC");
    Check(t->nanos() == 0, "a date with a fraction of a second");
  }

  const std::size_t nl = bytes.find('\n');
  const std::string_view first = bytes.substr(0, nl);
  if (authority::canonicalRepoPath(first)) {
    Check(first.find("//") == std::string_view::npos && first.front() != '/' &&
              first.back() != '/',
          "a canonical path with an empty part");
  }
  // The root's own line would never lie below the root: the listing starts
  // after it.
  const bool rooted = nl != std::string_view::npos && authority::canonicalRepoPath(first);
  const std::string_view root = rooted ? first : ".";
  const std::string_view listing = rooted ? bytes.substr(nl + 1) : bytes;
  const std::string prefix = root == "." ? "" : std::string(root) + "/";
  torvex::base::Result<authority::TreeListing> files = authority::ParseTreeListing(listing, root);
  if (files) {
    Check(files->Files.size() <= authority::kTreeFileLimit, "more than 4096 files");
    Check(listing.size() <= authority::kTreeOutputLimit, "a listing over the byte limit");
    for (const std::string& refused : files->Refused) {
      Check(!authority::canonicalRepoPath(refused), "a canonical path set aside");
      Check(refused.starts_with(prefix), "a path set aside from outside the source root");
    }
    for (const authority::TreeObject& f : files->Files) {
      Check(authority::canonicalRepoPath(f.RepoPath), "a listed path that is not canonical");
      Check(f.RepoPath.starts_with(prefix), "a listed path outside the source root");
      Check(f.DisplayName == f.RepoPath.substr(prefix.size()), "a display name off its path");
      Check(!f.DisplayName.empty(), "an empty display name");
      Check(!f.Size.has_value(), "a size before the size queries");
    }
  }
  return 0;
}
