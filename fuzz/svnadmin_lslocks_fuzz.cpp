// Feeds arbitrary `svnadmin lslocks` output to the lock parsers: a parsed
// lock has a path, an owner and a valid token, and its comment has at most
// the largest line count a header may name; the reader of a whole listing
// gives every lock the same way, the first as the one-lock reader does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pkg/repoworker/lock_authority.hpp"
#include "pkg/repoworker/lock_release_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex;
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  auto valid = [](const repoworker::svnAdminLock& l) {
    fuzz::check(!l.Path.empty() && !l.Owner.empty(), "path and owner present");
    fuzz::check(!repoworker::validateObservedLockID(l.Token), "token passes its rule");
    fuzz::check(std::count(l.Comment.begin(), l.Comment.end(), '\n') < 1024, "comment bounded");
  };
  auto all = repoworker::parseSVNAdminLocks(out);
  if (all) {
    for (const repoworker::svnAdminLock& l : *all) valid(l);
  }
  auto lock = repoworker::parseSVNAdminLock(out);
  if (all && lock && *lock && !all->empty()) {
    fuzz::check(all->front().Path == (*lock)->Path && all->front().Token == (*lock)->Token,
                "first of a listing is the one lock");
  }
  if (!lock || !*lock) return 0;
  valid(**lock);
  auto count = repoworker::parseSVNAdminCommentLineCount(out.substr(0, out.find('\n')));
  if (count) fuzz::check(*count >= 0 && *count <= 1024, "line count in range");
  return 0;
}
