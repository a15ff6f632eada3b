#include "pkg/pathownership/replay.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/hash.hpp"
#include "base/path.hpp"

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

namespace {

using Tree = std::map<std::string, Object>;

bool canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string_view::npos) return false;
  return base::CleanPath(path) == path;
}

bool under(std::string_view value, std::string_view parent) {
  if (value == parent || parent == "/") return true;
  return value.size() > parent.size() && value.starts_with(parent) && value[parent.size()] == '/';
}

Object new_object(std::string_view scope, std::int64_t revision, const std::string& author,
                  std::string_view path, const std::string& kind) {
  return Object{ObjectID(scope, revision, path), revision, author, kind};
}

void remove_under(Tree& tree, std::string_view parent) {
  std::erase_if(tree, [&](const auto& item) { return under(item.first, parent); });
}

base::Error validate(const base::Context& ctx, const std::vector<Revision>& sorted,
                     std::set<std::int64_t>& copy_sources,
                     std::map<std::int64_t, std::int64_t>& last_use) {
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (base::Error err = ctx.err()) return err;
    const Revision& rev = sorted[i];
    if (rev.Number != static_cast<std::int64_t>(i) + 1) return ErrNonContiguousHistory;
    for (const Change& c : rev.Changes) {
      const bool known =
          c.Action == "A" || c.Action == "M" || c.Action == "D" || c.Action == "R";
      // The root can only be modified: an addition, replacement or deletion
      // of "/" would list the root as a file or leave the tree rootless.
      if (!canonical(c.Path) || !known || (c.Path == "/" && c.Action != "M")) {
        return ErrInvalidChange;
      }
      if (c.CopyFrom.empty()) continue;
      if (!canonical(c.CopyFrom) || c.CopyRevision < 0 || c.CopyRevision >= rev.Number ||
          (c.Action != "A" && c.Action != "R")) {
        return ErrInvalidCopyAncestry;
      }
      copy_sources.insert(c.CopyRevision);
      last_use[c.CopyRevision] = rev.Number;
    }
  }
  return {};
}

std::string copy_destination(const Change& c, const std::string& p) {
  if (c.CopyFrom == "/") return base::CleanPath(c.Path + "/" + p);
  return c.Path + p.substr(c.CopyFrom.size());
}

}  // namespace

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
  if (scope.empty() || head < 0) return tl::unexpected(ErrInvalidScope);
  std::vector<Revision> sorted = revisions;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Revision& a, const Revision& b) { return a.Number < b.Number; });
  if (static_cast<std::int64_t>(sorted.size()) != head) {
    return tl::unexpected(ErrIncompleteHistory);
  }

  std::set<std::int64_t> copy_sources;
  std::map<std::int64_t, std::int64_t> last_use;
  if (base::Error err = validate(ctx, sorted, copy_sources, last_use)) {
    return tl::unexpected(err);
  }

  Tree current{{"/", new_object(scope, 0, "", "/", "dir")}};
  std::map<std::int64_t, Tree> retained{{0, current}};
  std::size_t retained_nodes = 1;

  for (const Revision& rev : sorted) {
    if (base::Error err = ctx.err()) return tl::unexpected(err);
    const Tree before = current;
    for (const Change& c : rev.Changes) {
      if (c.Action == "D" || c.Action == "R") remove_under(current, c.Path);
    }
    std::vector<Change> changes = rev.Changes;
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.Path < b.Path; });

    // True when `p`, standing as `old` before this revision, leaves its path
    // in this revision: the copy of it continues the object.
    auto moved = [&](const std::string& p, const Object& old) {
      for (const Change& d : rev.Changes) {
        if ((d.Action != "D" && d.Action != "R") || !under(p, d.Path)) continue;
        auto it = before.find(p);
        if (it != before.end() && it->second.ID == old.ID) return true;
      }
      return false;
    };
    auto continuation_uses = [&](const std::string& p, const Object& old) {
      int uses = 0;
      for (const Change& u : rev.Changes) {
        if (u.CopyFrom.empty() || !under(p, u.CopyFrom)) continue;
        auto snap = retained.find(u.CopyRevision);
        if (snap == retained.end()) continue;
        auto it = snap->second.find(p);
        if (it != snap->second.end() && it->second.ID == old.ID) ++uses;
      }
      return uses;
    };

    for (const Change& c : changes) {
      if (c.Action == "D" || c.Action == "R") remove_under(current, c.Path);
      if (c.Action != "A" && c.Action != "R") continue;
      if (c.CopyFrom.empty()) {
        if (c.Kind != "file" && c.Kind != "dir") return tl::unexpected(ErrUnknownNodeKind);
        current[c.Path] = new_object(scope, rev.Number, rev.Author, c.Path, c.Kind);
        continue;
      }
      auto snap = retained.find(c.CopyRevision);
      if (snap == retained.end()) return tl::unexpected(ErrCopyRevisionUnavailable);
      const Tree& source = snap->second;
      if (!source.contains(c.CopyFrom)) return tl::unexpected(ErrCopySourceUnavailable);
      for (const auto& [p, old] : source) {
        if (base::Error err = ctx.err()) return tl::unexpected(err);
        if (!under(p, c.CopyFrom)) continue;
        const std::string dest = copy_destination(c, p);
        if (moved(p, old)) {
          if (continuation_uses(p, old) != 1) return tl::unexpected(ErrAmbiguousContinuation);
          current[dest] = old;
        } else {
          current[dest] = new_object(scope, rev.Number, rev.Author, dest, old.Kind);
        }
      }
    }

    if (copy_sources.contains(rev.Number)) {
      if (retained_nodes + current.size() > kRetainedNodeBudget) {
        return tl::unexpected(ErrNodeBudget);
      }
      retained[rev.Number] = current;
      retained_nodes += current.size();
    }
    for (const Change& c : changes) {
      if (c.CopyFrom.empty() || last_use[c.CopyRevision] != rev.Number) continue;
      auto snap = retained.find(c.CopyRevision);
      if (snap == retained.end()) continue;
      retained_nodes -= snap->second.size();
      retained.erase(snap);
    }
  }

  Snapshot out;
  out.Revision = head;
  for (const auto& [path, obj] : current) {
    if (obj.Kind != "file") continue;
    Entry e;
    static_cast<Object&>(e) = obj;
    e.Path = path.substr(1);
    out.Entries.push_back(std::move(e));
  }
  // The tree is ordered by absolute path, which orders the entries too.
  return out;
}

}  // namespace torvex::pathownership
