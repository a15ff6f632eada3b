/*
 * Rebuilds the tree of paths at the head revision by applying the revisions in the order of
 * `history->sorted`, starting from a lone root directory. Each revision works with three kinds of
 * tree: `before`, the state it started from; `current`, which it edits; and the retained trees
 * that its copies read from. A copy carries the old object to the new path when the same revision
 * removes that object, and otherwise makes a new one. `retained.after` must see each finished
 * revision, as later copies look their source up there.
 */
#include "pkg/pathownership/replay_reference_testing.hpp"

#include <map>
#include <string>

#include "pkg/pathownership/replay.hpp"
#include "pkg/pathownership/replay_internal.hpp"

namespace torvex::pathownership {
namespace {

using internal::under;
using Tree = std::map<std::string, Object>;

void remove_under(Tree& tree, std::string_view parent) {
  std::erase_if(tree, [&](const auto& item) { return under(item.first, parent); });
}

}  // namespace

base::Result<Snapshot> ReferenceReplay(const base::Context& ctx, std::string_view scope,
                                       std::int64_t head, const std::vector<Revision>& revisions,
                                       std::size_t budget) {
  base::Result<internal::History> history = internal::Prepare(ctx, scope, head, revisions);
  if (!history) return tl::unexpected(history.error());

  Tree current{{"/", internal::new_object(scope, 0, "", "/", "dir")}};
  internal::Retained<Tree> retained(current, budget);

  for (const Revision* rp : history->sorted) {
    const Revision& rev = *rp;
    if (base::Error err = ctx.err()) return tl::unexpected(err);
    // Taken ahead of the removals, because `moved` has to see objects that `current` is about to
    // lose.
    const Tree before = current;
    for (const Change& c : rev.Changes) {
      if (internal::removes(c)) remove_under(current, c.Path);
    }

    // An object is moved when a removal in this revision covers its path and that path held the
    // same ID just before. If /a was replaced in revision 2, a copy of /a from revision 1 meets
    // another ID here and is no move.
    auto moved = [&](const std::string& p, const Object& old) {
      for (const Change& d : rev.Changes) {
        if (!internal::removes(d) || !under(p, d.Path)) continue;
        auto it = before.find(p);
        if (it != before.end() && it->second.ID == old.ID) return true;
      }
      return false;
    };
    // Counts the copies in this revision that would carry this same object on. Two copies of a
    // removed /a give 2, which the caller refuses, since one object cannot continue at two paths.
    auto continuation_uses = [&](const std::string& p, const Object& old) {
      int uses = 0;
      for (const Change& u : rev.Changes) {
        if (u.CopyFrom.empty() || !under(p, u.CopyFrom)) continue;
        const Tree* snap = retained.find(u.CopyRevision);
        if (!snap) continue;
        auto it = snap->find(p);
        if (it != snap->end() && it->second.ID == old.ID) ++uses;
      }
      return uses;
    };

    const std::vector<const Change*> changes = internal::SortedChanges(rev);
    for (const Change* cp : changes) {
      const Change& c = *cp;
      // Needed again after the first pass: once /d is copied to /d2, a deletion of /d2/x must take
      // out what the copy just brought in.
      if (internal::removes(c)) remove_under(current, c.Path);
      if (!internal::adds(c)) continue;
      if (c.CopyFrom.empty()) {
        if (c.Kind != "file" && c.Kind != "dir") return tl::unexpected(ErrUnknownNodeKind);
        current[c.Path] = internal::new_object(scope, rev.Number, rev.Author, c.Path, c.Kind);
        continue;
      }
      const Tree* snap = retained.find(c.CopyRevision);
      if (!snap) return tl::unexpected(ErrCopyRevisionUnavailable);
      const Tree& source = *snap;
      if (!source.contains(c.CopyFrom)) return tl::unexpected(ErrCopySourceUnavailable);
      for (const auto& [p, old] : source) {
        if (base::Error err = ctx.err()) return tl::unexpected(err);
        if (!under(p, c.CopyFrom)) continue;
        const std::string dest = internal::copy_destination(c, p);
        if (moved(p, old)) {
          if (continuation_uses(p, old) != 1) return tl::unexpected(ErrAmbiguousContinuation);
          current[dest] = old;
        } else {
          current[dest] = internal::new_object(scope, rev.Number, rev.Author, dest, old.Kind);
        }
      }
    }

    if (base::Error err = retained.after(*history, rev.Number, changes, current)) {
      return tl::unexpected(err);
    }
  }

  Snapshot out;
  out.Revision = head;
  for (const auto& [path, obj] : current) {
    if (obj.Kind == "file") out.Entries.push_back(internal::FileEntry(path, obj));
  }
  return out;
}

}  // namespace torvex::pathownership
