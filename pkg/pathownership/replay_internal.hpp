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
#include "pkg/pathownership/replay.hpp"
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
base::Result<History> Prepare(const base::Context& ctx, std::string_view scope, std::int64_t head,
                              const std::vector<Revision>& revisions);

// The trees kept as they stood after a revision that later revisions copy
// from, each until the last of them, within a budget of paths held by all
// together.
template <class Tree>
class Retained {
 public:
  Retained(const Tree& initial, std::size_t budget) : trees_{{0, initial}}, budget_(budget) {}

  // Null when that revision's tree is not kept.
  const Tree* find(std::int64_t revision) const {
    auto it = trees_.find(revision);
    return it == trees_.end() ? nullptr : &it->second;
  }

  // After revision `number` (its changes sorted as applied) left `current`.
  base::Error after(const History& history, std::int64_t number,
                    const std::vector<const Change*>& changes, const Tree& current);

 private:
  std::map<std::int64_t, Tree> trees_;
  std::size_t nodes_ = 1;
  std::size_t budget_;
};

// A revision's changes sorted by path (stable), as the replay applies them.
std::vector<const Change*> SortedChanges(const Revision& rev);

// The head entry of a file standing at `path`.
Entry FileEntry(std::string_view path, const Object& object);

// Replay with the retained-node budget as a parameter, so that tests can
// reach its edge with small histories.
base::Result<Snapshot> ReplayWithBudget(const base::Context& ctx, std::string_view scope,
                                        std::int64_t head, const std::vector<Revision>& revisions,
                                        std::size_t budget);

template <class Tree>
base::Error Retained<Tree>::after(const History& history, std::int64_t number,
                                  const std::vector<const Change*>& changes, const Tree& current) {
  if (history.copy_sources.contains(number)) {
    if (nodes_ + current.size() > budget_) return ErrNodeBudget;
    trees_[number] = current;
    nodes_ += current.size();
  }
  for (const Change* c : changes) {
    if (c->CopyFrom.empty() || history.last_use.at(c->CopyRevision) != number) continue;
    auto kept = trees_.find(c->CopyRevision);
    if (kept == trees_.end()) continue;
    nodes_ -= kept->second.size();
    trees_.erase(kept);
  }
  return {};
}

}  // namespace torvex::pathownership::internal
