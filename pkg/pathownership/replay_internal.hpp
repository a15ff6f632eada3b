// Steps of the replay shared with the reference replay the tests compare it
// with; not for use outside the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/pathownership/history.hpp"
#include "pkg/pathownership/snapshot.hpp"

namespace torvex::pathownership::internal {

bool canonical(std::string_view path);
// True when `value` is `parent` or below it.
bool under(std::string_view value, std::string_view parent);
Object new_object(std::string_view scope, std::int64_t revision, const std::string& author,
                  std::string_view path, const std::string& kind);
// Where the copy change `c` places the source path `p`.
std::string copy_destination(const Change& c, std::string_view p);
bool removes(const Change& c);  // "D" or "R"
bool adds(const Change& c);     // "A" or "R"

// The checked history, in revision order, with what the replay needs to
// know ahead: the revisions copied from and the last revision copying from
// each.
struct History {
  std::vector<const Revision*> sorted;
  std::set<std::int64_t> copy_sources;
  std::map<std::int64_t, std::int64_t> last_use;
};
base::Result<History> Prepare(const base::Context& ctx, std::string_view scope,
                              std::int64_t head, const std::vector<Revision>& revisions);

// A revision's changes sorted by path (stable), as the replay applies them.
std::vector<const Change*> SortedChanges(const Revision& rev);

// The head entry of a file standing at `path`.
Entry FileEntry(std::string_view path, const Object& object);

// Replay with the retained-node budget as a parameter, so that tests can
// reach its edge with small histories.
base::Result<Snapshot> ReplayWithBudget(const base::Context& ctx, std::string_view scope,
                                        std::int64_t head, const std::vector<Revision>& revisions,
                                        std::size_t budget);

}  // namespace torvex::pathownership::internal
