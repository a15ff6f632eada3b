/*
 * Rebuilds the repository tree revision by revision and lists the files standing at the head, each
 * with the id, revision and author of the object it holds. Prepare first checks the whole log and
 * orders it, so the replay loop can rely on contiguous revisions, canonical paths and copies that
 * point backwards. The loop then edits one current tree, reading copy sources from earlier trees
 * that Retained holds until their last use. RevisionIndex answers, for each copied path, whether
 * the copy continues an object or creates a new one.
 */
#include "pkg/pathownership/replay.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.hpp"
#include "base/path.hpp"
#include "pkg/pathownership/path_tree.hpp"
#include "pkg/pathownership/replay_internal.hpp"

namespace torvex::pathownership {

const base::Error ErrInvalidScope = base::Error::New("invalid ownership history scope");
const base::Error ErrIncompleteHistory = base::Error::New("incomplete ownership history");
const base::Error ErrNonContiguousHistory = base::Error::New("non-contiguous ownership history");
const base::Error ErrInvalidChange = base::Error::New("invalid SVN ownership change");
const base::Error ErrInvalidCopyAncestry = base::Error::New("invalid copy ancestry");
const base::Error ErrUnknownNodeKind = base::Error::New("unknown added node kind");
const base::Error ErrCopyRevisionUnavailable = base::Error::New("copy revision unavailable");
const base::Error ErrCopySourceUnavailable = base::Error::New("copy source unavailable");
const base::Error ErrAmbiguousContinuation = base::Error::New("ambiguous object continuation");
const base::Error ErrNodeBudget =
    base::Error::New("ownership ancestry cache exceeds node budget");

namespace internal {

bool canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // The explicit length 4 keeps the leading NUL in the set; built from a bare literal the view
  // would be empty and nothing would be refused.
  if (path.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string_view::npos) return false;
  return base::CleanPath(path) == path;
}

bool under(std::string_view value, std::string_view parent) {
  if (value == parent || parent == "/") return true;
  // The byte after the prefix must be a slash, so "/a/b" is under "/a" while "/a-b" and "/ab" are
  // not.
  return value.size() > parent.size() && value.starts_with(parent) && value[parent.size()] == '/';
}

Object new_object(std::string_view scope, std::int64_t revision, const std::string& author,
                  std::string_view path, const std::string& kind) {
  return Object{ObjectID(scope, revision, path), revision, author, kind};
}

std::string copy_destination(const Change& c, std::string_view p) {
  // A root source has no name to cut off: with "/" copied to "/x", cutting one byte from "/t"
  // would give "/xt". Joining with a slash and cleaning gives "/x/t", and "/x" for the root
  // itself. Other sources just swap the prefix: "/a/b" copied to "/x" takes "/a/b/c" to "/x/c".
  if (c.CopyFrom == "/") return base::CleanPath(c.Path + "/" + std::string(p));
  return c.Path + std::string(p.substr(c.CopyFrom.size()));
}

bool removes(const Change& c) { return c.Action == "D" || c.Action == "R"; }
bool adds(const Change& c) { return c.Action == "A" || c.Action == "R"; }

// The returned History points into the caller's revisions, which must outlive it. An empty log
// with head 0 is valid.
base::Result<History> Prepare(const base::Context& ctx, std::string_view scope,
                              std::int64_t head, const std::vector<Revision>& revisions) {
  if (scope.empty() || head < 0) return tl::unexpected(ErrInvalidScope);
  History h;
  h.sorted.reserve(revisions.size());
  for (const Revision& rev : revisions) h.sorted.push_back(&rev);
  std::stable_sort(h.sorted.begin(), h.sorted.end(),
                   [](const Revision* a, const Revision* b) { return a->Number < b->Number; });
  if (static_cast<std::int64_t>(h.sorted.size()) != head) {
    return tl::unexpected(ErrIncompleteHistory);
  }
  for (std::size_t i = 0; i < h.sorted.size(); ++i) {
    if (base::Error err = ctx.err()) return tl::unexpected(err);
    const Revision& rev = *h.sorted[i];
    // With the count already equal to head, this one test catches gaps and duplicates alike: 1, 1,
    // 3 passes the count for head 3 and fails at the second element.
    if (rev.Number != static_cast<std::int64_t>(i) + 1) {
      return tl::unexpected(ErrNonContiguousHistory);
    }
    for (const Change& c : rev.Changes) {
      const bool known = adds(c) || removes(c) || c.Action == "M";
      // The root can only be modified: an addition, replacement or deletion
      // of "/" would list the root as a file or leave the tree rootless.
      if (!canonical(c.Path) || !known || (c.Path == "/" && c.Action != "M")) {
        return tl::unexpected(ErrInvalidChange);
      }
      if (c.CopyFrom.empty()) continue;
      // A copy may only read a revision older than its own, since that tree must be finished when
      // the copy is applied. Revision 0, the initial tree holding only the root, is allowed.
      if (!canonical(c.CopyFrom) || c.CopyRevision < 0 || c.CopyRevision >= rev.Number ||
          !adds(c)) {
        return tl::unexpected(ErrInvalidCopyAncestry);
      }
      h.copy_sources.insert(c.CopyRevision);
      // Revisions are visited in ascending order, so the last write leaves the latest user.
      h.last_use[c.CopyRevision] = rev.Number;
    }
  }
  return h;
}

std::vector<const Change*> SortedChanges(const Revision& rev) {
  std::vector<const Change*> changes;
  changes.reserve(rev.Changes.size());
  for (const Change& c : rev.Changes) changes.push_back(&c);
  // A parent sorts before everything below it, so a copy onto "/b" is applied before a deletion of
  // "/b/x" inside it. Changes to the same path keep their given order.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change* a, const Change* b) { return a->Path < b->Path; });
  return changes;
}

Entry FileEntry(std::string_view path, const Object& object) {
  Entry e;
  static_cast<Object&>(e) = object;
  e.Path = path.substr(1);
  return e;
}

namespace {

// Calls `visit` with `p` and every path `p` is below, "/" included.
template <class Visit>
void for_each_ancestor(std::string_view p, Visit&& visit) {
  visit(p);
  // For "/a/b" this yields "/a/b", then "/a", then "/". The loop stops before index 0, which would
  // yield an empty prefix, and the root is added separately, once.
  for (std::size_t i = p.size(); i-- > 1;) {
    if (p[i] == '/') visit(p.substr(0, i));
  }
  if (p != "/") visit(std::string_view("/"));
}

// What one revision's continuation tests look up, indexed by path so that
// each copied path costs its depth rather than the revision's size.
class RevisionIndex {
 public:
  explicit RevisionIndex(const Revision& rev) {
    for (const Change& c : rev.Changes) {
      if (removes(c)) removed_.insert(c.Path);
      if (!c.CopyFrom.empty()) copies_[c.CopyFrom].push_back(c.CopyRevision);
    }
  }

  // Some deletion or replacement of the revision has `p` below it.
  bool removed_below(std::string_view p) const {
    if (removed_.empty()) return false;
    bool found = false;
    for_each_ancestor(p, [&](std::string_view a) { found = found || removed_.contains(a); });
    return found;
  }

  // The copy revisions of the revision's copies whose source has `p` below
  // it, one per copy.
  template <class Visit>
  void copies_of(std::string_view p, Visit&& visit) const {
    for_each_ancestor(p, [&](std::string_view a) {
      auto it = copies_.find(a);
      if (it == copies_.end()) return;
      for (std::int64_t rev : it->second) visit(rev);
    });
  }

 private:
  std::unordered_set<std::string_view> removed_;
  std::unordered_map<std::string_view, std::vector<std::int64_t>> copies_;
};

}  // namespace

base::Result<Snapshot> ReplayWithBudget(const base::Context& ctx, std::string_view scope,
                                        std::int64_t head, const std::vector<Revision>& revisions,
                                        std::size_t budget) {
  base::Result<History> history = Prepare(ctx, scope, head, revisions);
  if (!history) return tl::unexpected(history.error());

  // Trees kept after a revision share their nodes with the current one, so
  // keeping one is free; the budget still counts the paths each holds.
  PathTree current;
  current.assign("/", new_object(scope, 0, "", "/", "dir"));
  Retained<PathTree> retained(current, budget);

  for (const Revision* rp : history->sorted) {
    if (base::Error err = ctx.err()) return tl::unexpected(err);
    const Revision& rev = *rp;
    // Deletions are applied to the current tree before the copies are examined, so the
    // continuation test needs the tree as it stood earlier.
    const PathTree before = current;
    const RevisionIndex index(rev);
    for (const Change& c : rev.Changes) {
      if (removes(c)) current.erase_under(c.Path);
    }
    const std::vector<const Change*> changes = SortedChanges(rev);

    // True when `p`, standing as `old` before this revision, leaves its path
    // in this revision: the copy of it continues the object.
    auto moved = [&](std::string_view p, const Object& old) {
      if (!index.removed_below(p)) return false;
      const Object* was = before.find(p);
      // The ids must match because the copy may come from an older revision, and the path may have
      // been given a different object since; such a copy creates new objects.
      return was && was->ID == old.ID;
    };
    // Counts this revision's copies that would carry the same object on, the copy being applied
    // included, so 1 means unique. Copying "/a" to both "/x" and "/y" while deleting "/a" gives 2,
    // and the replay fails rather than pick one.
    auto continuation_uses = [&](std::string_view p, const Object& old) {
      int uses = 0;
      index.copies_of(p, [&](std::int64_t from) {
        const PathTree* snap = retained.find(from);
        if (!snap) return;
        const Object* there = snap->find(p);
        if (there && there->ID == old.ID) ++uses;
      });
      return uses;
    };

    for (const Change* cp : changes) {
      const Change& c = *cp;
      // Repeated here because a copy onto a parent, applied just before, may have brought the path
      // in again.
      if (removes(c)) current.erase_under(c.Path);
      // A modification ends here: the object keeps its id, revision and author.
      if (!adds(c)) continue;
      if (c.CopyFrom.empty()) {
        if (c.Kind != "file" && c.Kind != "dir") return tl::unexpected(ErrUnknownNodeKind);
        current.assign(c.Path, new_object(scope, rev.Number, rev.Author, c.Path, c.Kind));
        continue;
      }
      const PathTree* snap = retained.find(c.CopyRevision);
      if (!snap) return tl::unexpected(ErrCopyRevisionUnavailable);
      const PathTree& source = *snap;
      if (!source.find(c.CopyFrom)) return tl::unexpected(ErrCopySourceUnavailable);
      // The source is a separate tree value, so assigning to the current one does not disturb the
      // walk, even when a directory is copied into itself.
      base::Error err = source.for_each_under(
          c.CopyFrom, [&](std::string_view p, const Object& old) -> base::Error {
            // Checked for each path because a single copy can cover the whole tree.
            if (base::Error err = ctx.err()) return err;
            const std::string dest = copy_destination(c, p);
            if (moved(p, old)) {
              if (continuation_uses(p, old) != 1) return ErrAmbiguousContinuation;
              current.assign(dest, old);
            } else {
              // The kind comes from the source object; the change's own kind is not consulted for
              // copies.
              current.assign(dest, new_object(scope, rev.Number, rev.Author, dest, old.Kind));
            }
            return {};
          });
      if (err) return tl::unexpected(err);
    }

    // Runs once all changes are applied, so that the kept tree is the finished one and no source
    // is dropped while a copy still reads it. The new tree is counted before expired ones are
    // released, so both must fit the budget together.
    if (base::Error err = retained.after(*history, rev.Number, changes, current)) {
      return tl::unexpected(err);
    }
  }

  Snapshot out;
  out.Revision = head;
  // The tree is ordered by absolute path, which orders the entries too.
  current.for_each([&](std::string_view path, const Object& obj) {
    // Directories, the root among them, shape the replay but are not listed.
    if (obj.Kind == "file") out.Entries.push_back(FileEntry(path, obj));
  });
  return out;
}

}  // namespace internal

// The NUL separators keep the fields apart: without them scope "r" at revision 12 and scope "r1"
// at revision 2 would hash the same input for the same path. Changing this layout changes every
// object id.
std::string ObjectID(std::string_view scope, std::int64_t revision, std::string_view path) {
  std::string input(scope);
  input.push_back('\0');
  input += std::to_string(revision);
  input.push_back('\0');
  input += path;
  return base::Sha256Hex(input);
}

base::Result<Snapshot> Replay(const base::Context& ctx, std::string_view scope,
                              std::int64_t head, const std::vector<Revision>& revisions) {
  return internal::ReplayWithBudget(ctx, scope, head, revisions, kRetainedNodeBudget);
}

}  // namespace torvex::pathownership
