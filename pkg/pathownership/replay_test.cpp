/*
 * Checks Replay on small histories written as literal change lists. The short builder functions
 * make single changes, and `Origin` states where and when an expected object was created, from
 * which ExpectEntries recomputes its ID; that is how a moved object is told from a copied one.
 * Further tests cover input order, what enters an ID, the error for each kind of bad history,
 * cancellation and the exact edge of the node budget.
 */
#include "pkg/pathownership/replay.hpp"

#include <gtest/gtest.h>

#include <map>

namespace torvex::pathownership {
namespace {

constexpr const char* kScope = "repo:uuid";

Change A(std::string path, std::string kind = "file") {
  return {std::move(path), "A", std::move(kind), "", 0};
}
Change M(std::string path) { return {std::move(path), "M", "file", "", 0}; }
Change D(std::string path) { return {std::move(path), "D", "", "", 0}; }
Change R(std::string path, std::string kind = "file") {
  return {std::move(path), "R", std::move(kind), "", 0};
}
// The kind stays empty, since a copied node takes its kind from the source. `action` is open so
// that a case can ask for a replacement by copy, or for a copy on "M" or "D", which has to be
// refused.
Change Cp(std::string path, std::string from, std::int64_t rev, std::string action = "A") {
  return {std::move(path), std::move(action), "", std::move(from), rev};
}

// What a test expects of one entry: where the object came from.
struct Origin {
  std::string created_at;  // absolute path of creation
  std::int64_t revision;
  std::string committer;
};

// Compares by path without the leading slash, the form that `Entry::Path` has. A failed ASSERT
// leaves only this helper, so the calling test carries on after it.
void ExpectEntries(const Snapshot& snap, const std::map<std::string, Origin>& want) {
  std::map<std::string, Origin> seen;
  ASSERT_EQ(snap.Entries.size(), want.size());
  for (const Entry& e : snap.Entries) {
    auto it = want.find(e.Path);
    ASSERT_NE(it, want.end()) << "unexpected entry " << e.Path;
    // The creation path goes into the ID, not the present one: for a file moved from /a to /b,
    // entry "b" must have the ID of /a at revision 1.
    EXPECT_EQ(e.ID, ObjectID(kScope, it->second.revision, it->second.created_at)) << e.Path;
    EXPECT_EQ(e.CreatedRevision, it->second.revision) << e.Path;
    EXPECT_EQ(e.FirstCommitter, it->second.committer) << e.Path;
    EXPECT_EQ(e.Kind, "file");
    EXPECT_TRUE(e.OwnerRealmID.empty());
  }
}

TEST(Replay, EmptyHistory) {
  base::Result<Snapshot> got = Replay(base::Background(), kScope, 0, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Revision, 0);
  EXPECT_TRUE(got->Entries.empty());
  // The unset repository UUID is left out by kOmitEmpty, while revision 0 and the empty list are
  // still written.
  EXPECT_EQ(*base::json::EncodeCompact(*got), R"({"revision":0,"entries":[]})");
}

// Each log is replayed to its last revision. In the case of a copy from an older revision, /a is
// replaced in revision 2, so the object of revision 1 is already gone when revision 3 copies it,
// and /b becomes a new object of revision 3. In the directory copy with a deletion inside, d2/z is
// new in revision 2, d2/x/y never shows up, and the files under /d keep their objects.
TEST(Replay, ObjectIdentities) {
  const struct {
    const char* name;
    std::vector<Revision> log;
    std::map<std::string, Origin> want;
  } cases[] = {
      {"modify keeps the object",
       {{1, "x", {A("/a")}}, {2, "y", {M("/a")}}},
       {{"a", {"/a", 1, "x"}}}},
      {"move keeps the object",
       {{1, "x", {A("/a")}}, {2, "y", {Cp("/b", "/a", 1), D("/a")}}},
       {{"b", {"/a", 1, "x"}}}},
      {"copy that keeps its source makes a new object",
       {{1, "x", {A("/a")}}, {2, "y", {Cp("/b", "/a", 1)}}},
       {{"a", {"/a", 1, "x"}}, {"b", {"/b", 2, "y"}}}},
      {"copy from an older revision is no move",
       {{1, "x", {A("/a")}}, {2, "y", {R("/a")}}, {3, "z", {Cp("/b", "/a", 1), D("/a")}}},
       {{"b", {"/b", 3, "z"}}}},
      {"replace without copy makes a new object",
       {{1, "x", {A("/a")}}, {2, "y", {R("/a")}}},
       {{"a", {"/a", 2, "y"}}}},
      {"directory move keeps every object below",
       {{1, "x", {A("/d", "dir"), A("/d/f"), A("/d/e", "dir"), A("/d/e/g")}},
        {2, "y", {Cp("/n", "/d", 1), D("/d")}}},
       {{"n/f", {"/d/f", 1, "x"}}, {"n/e/g", {"/d/e/g", 1, "x"}}}},
      {"directory copy with a deletion inside",
       {{1, "x", {A("/d", "dir"), A("/d/x", "dir"), A("/d/x/y"), A("/d/z")}},
        {2, "y", {Cp("/d2", "/d", 1), D("/d2/x")}}},
       {{"d/x/y", {"/d/x/y", 1, "x"}}, {"d/z", {"/d/z", 1, "x"}}, {"d2/z", {"/d2/z", 2, "y"}}}},
      {"copy of the root",
       {{1, "x", {A("/t", "dir"), A("/t/f")}}, {2, "y", {Cp("/branch", "/", 1)}}},
       {{"t/f", {"/t/f", 1, "x"}}, {"branch/t/f", {"/branch/t/f", 2, "y"}}}},
      {"replace by a copy of the moved source",
       {{1, "x", {A("/a"), A("/b")}}, {2, "y", {Cp("/b", "/a", 1, "R"), D("/a")}}},
       {{"b", {"/a", 1, "x"}}}},
      {"root modified",
       {{1, "x", {A("/a")}}, {2, "y", {{"/", "M", "dir", "", 0}}}},
       {{"a", {"/a", 1, "x"}}}},
      {"paths sorted bytewise",
       {{1, "x", {A("/b"), A("/B"), A("/a")}}},
       {{"B", {"/B", 1, "x"}}, {"a", {"/a", 1, "x"}}, {"b", {"/b", 1, "x"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Revisions are numbered from 1 without gaps, so the length of the log is also its head.
    base::Result<Snapshot> got =
        Replay(base::Background(), kScope, static_cast<std::int64_t>(c.log.size()), c.log);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Revision, static_cast<std::int64_t>(c.log.size()));
    ExpectEntries(*got, c.want);
    // Strictly less also rules out a path listed twice. Strings compare byte by byte, which puts
    // "B" before "a".
    for (std::size_t i = 1; i < got->Entries.size(); ++i) {
      EXPECT_LT(got->Entries[i - 1].Path, got->Entries[i].Path);
    }
  }
}

// Revision 2 stands first but copies from revision 1, so replaying in the given order would find
// no source for the copy.
TEST(Replay, OrderOfInputDoesNotMatterAndIsNotChanged) {
  const std::vector<Revision> log = {{2, "y", {Cp("/b", "/a", 1), D("/a")}},
                                     {1, "x", {A("/a")}}};
  base::Result<Snapshot> got = Replay(base::Background(), kScope, 2, log);
  ASSERT_TRUE(got) << got.error().text();
  ExpectEntries(*got, {{"b", {"/a", 1, "x"}}});
  EXPECT_EQ(log[0].Number, 2);
}

// Path and revision are the same in all three runs. Changing the author leaves the ID alone, while
// changing the scope gives another one, so equal paths in two repositories stay apart.
TEST(Replay, AuthorDoesNotEnterTheID) {
  base::Result<Snapshot> one = Replay(base::Background(), kScope, 1, {{1, "x", {A("/a")}}});
  base::Result<Snapshot> two = Replay(base::Background(), kScope, 1, {{1, "y", {A("/a")}}});
  base::Result<Snapshot> other = Replay(base::Background(), "other", 1, {{1, "x", {A("/a")}}});
  ASSERT_TRUE(one && two && other);
  EXPECT_EQ(one->Entries[0].ID, two->Entries[0].ID);
  EXPECT_NE(one->Entries[0].ID, other->Entries[0].ID);
  EXPECT_EQ(one->Entries[0].ID.size(), 64u);
}

// Errors are matched by identity, not by text. The logs with a missing and a repeated revision
// hold two revisions for head 2, so the count is right and only the numbering can be refused. The
// copy from its own revision takes "/", which exists from the start, so the fault lies in the
// revision number and not in an absent source.
TEST(Replay, Refusals) {
  const struct {
    const char* name;
    const char* scope;
    std::int64_t head;
    std::vector<Revision> log;
    base::Error want;
  } cases[] = {
      {"empty scope", "", 0, {}, ErrInvalidScope},
      {"negative head", kScope, -1, {}, ErrInvalidScope},
      {"count differs from head", kScope, 2, {{1, "x", {A("/a")}}}, ErrIncompleteHistory},
      {"missing revision", kScope, 2, {{1, "x", {}}, {3, "x", {}}}, ErrNonContiguousHistory},
      {"repeated revision", kScope, 2, {{1, "x", {}}, {1, "x", {}}}, ErrNonContiguousHistory},
      {"relative path", kScope, 1, {{1, "x", {A("a")}}}, ErrInvalidChange},
      {"trailing slash", kScope, 1, {{1, "x", {A("/a/")}}}, ErrInvalidChange},
      {"dot segment", kScope, 1, {{1, "x", {A("/a/./b")}}}, ErrInvalidChange},
      {"backslash", kScope, 1, {{1, "x", {A("/a\\b")}}}, ErrInvalidChange},
      {"root added as a file", kScope, 1, {{1, "x", {A("/")}}}, ErrInvalidChange},
      {"root deleted", kScope, 1, {{1, "x", {D("/")}}}, ErrInvalidChange},
      {"unknown action", kScope, 1, {{1, "x", {{"/a", "X", "file", "", 0}}}}, ErrInvalidChange},
      {"copy on a modify", kScope, 2,
       {{1, "x", {A("/a")}}, {2, "x", {Cp("/a", "/a", 1, "M")}}}, ErrInvalidCopyAncestry},
      {"copy on a delete", kScope, 2,
       {{1, "x", {A("/a")}}, {2, "x", {Cp("/a", "/a", 1, "D")}}}, ErrInvalidCopyAncestry},
      {"copy from its own revision", kScope, 1, {{1, "x", {Cp("/b", "/", 1)}}},
       ErrInvalidCopyAncestry},
      {"copy from a negative revision", kScope, 1, {{1, "x", {Cp("/b", "/", -1)}}},
       ErrInvalidCopyAncestry},
      {"copy source not canonical", kScope, 2,
       {{1, "x", {A("/a")}}, {2, "x", {Cp("/b", "a", 1)}}}, ErrInvalidCopyAncestry},
      {"unknown node kind", kScope, 1, {{1, "x", {A("/a", "symlink")}}}, ErrUnknownNodeKind},
      {"copy source absent", kScope, 2,
       {{1, "x", {A("/a")}}, {2, "x", {Cp("/b", "/zz", 1)}}}, ErrCopySourceUnavailable},
      {"two copies of one moved source", kScope, 2,
       {{1, "x", {A("/a")}}, {2, "x", {Cp("/b", "/a", 1), Cp("/c", "/a", 1), D("/a")}}},
       ErrAmbiguousContinuation},
  };
  for (const auto& c : cases) {
    base::Result<Snapshot> got = Replay(base::Background(), c.scope, c.head, c.log);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(c.want)) << c.name << ": " << got.error().text();
  }
}

// The context is canceled before the call, so even a history of one small revision has to notice
// it and return the cancellation as its error.
TEST(Replay, CanceledContextEndsIt) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Result<Snapshot> got = Replay(ctx, kScope, 1, {{1, "x", {A("/a")}}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrCanceled));
}

// Revision 1 adds `files` files; revision 2 copies one of them, so revision 1
// is retained beside the initial tree: 1 + (1 + files) nodes.
base::Result<Snapshot> ReplayRetaining(std::size_t files) {
  Revision r1{1, "x", {}};
  r1.Changes.reserve(files);
  for (std::size_t i = 0; i < files; ++i) r1.Changes.push_back(A("/f" + std::to_string(i)));
  return Replay(base::Background(), kScope, 2, {r1, {2, "x", {Cp("/copy", "/f0", 1)}}});
}

// With budget - 2 files the retained nodes come to 1 + (1 + budget - 2), exactly the budget, which
// is still accepted. One file more goes over it by one node.
TEST(Replay, NodeBudget) {
  base::Result<Snapshot> at = ReplayRetaining(kRetainedNodeBudget - 2);
  ASSERT_TRUE(at) << at.error().text();
  // The head holds the budget - 2 added files and the one copy, hence budget - 1 entries;
  // directories are not listed.
  EXPECT_EQ(at->Entries.size(), kRetainedNodeBudget - 1);
  base::Result<Snapshot> over = ReplayRetaining(kRetainedNodeBudget - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrNodeBudget));
}

}  // namespace
}  // namespace torvex::pathownership
