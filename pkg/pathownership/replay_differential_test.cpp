// The sharing replay against the reference replay on generated histories:
// both must give the same snapshot, or the same error, after every revision.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pkg/pathownership/replay.hpp"
#include "pkg/pathownership/replay_internal.hpp"
#include "pkg/pathownership/replay_reference_testing.hpp"

namespace torvex::pathownership {
namespace {

constexpr const char* kScope = "repo:uuid";

// Generates histories that mostly make sense to Subversion, with the odd
// one that does not: adds, modifications (the root's and directories'
// property changes included), deletions, copies from older revisions, moves,
// replacements with and without copy, deletions inside fresh copies,
// ambiguous continuations, unknown kinds, absent copy sources, and names
// that sort around "/" ("a-b", "a.b", "a0").
class HistoryGenerator {
 public:
  explicit HistoryGenerator(std::uint32_t seed, int names = 6) : rng_(seed), names_(names) {
    states_.push_back({{"/", "dir"}});
  }

  std::vector<Revision> Make(int revisions) {
    std::vector<Revision> log;
    for (int r = 1; r <= revisions; ++r) log.push_back(Next(r));
    return log;
  }

 private:
  using State = std::map<std::string, std::string>;  // path -> kind

  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }

  std::string Name() {
    static const char* const kNames[] = {"a", "b", "a-b", "a.b", "a0", "ab", "B", "c", "d", "e"};
    return kNames[Pick(std::min<std::size_t>(names_, std::size(kNames)))];
  }

  static std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  }

  // A path of `state` (of the given kind, when not empty), or "" if none.
  std::string Any(const State& state, const std::string& kind = "", bool root = true) {
    std::vector<std::string> paths;
    for (const auto& [p, k] : state) {
      if ((kind.empty() || k == kind) && (root || p != "/")) paths.push_back(p);
    }
    return paths.empty() ? "" : paths[Pick(paths.size())];
  }

  static void RemoveUnder(State& state, const std::string& parent) {
    std::erase_if(state, [&](const auto& item) { return internal::under(item.first, parent); });
  }

  static void CopyInto(State& state, const State& from, const std::string& source,
                       const std::string& dest) {
    Change c{dest, "A", "", source, 0};
    for (const auto& [p, k] : from) {
      if (internal::under(p, source)) state[internal::copy_destination(c, p)] = k;
    }
  }

  Revision Next(int r) {
    Revision rev{r, Chance(50) ? "admin" : "c" + std::to_string(Pick(3)), {}};
    State state = states_.back();
    const int ops = 1 + static_cast<int>(Pick(3));
    // Copies of one revision take disjoint sources, so that a continuation
    // is ambiguous only where that is meant.
    std::vector<std::string> sources;
    auto take = [&](const std::string& source) {
      for (const std::string& s : sources) {
        if (internal::under(source, s) || internal::under(s, source)) return false;
      }
      sources.push_back(source);
      return true;
    };
    for (int i = 0; i < ops; ++i) {
      const std::string dir = Any(state, "dir");
      const std::string path = Any(state, "", false);
      const std::int64_t from = static_cast<std::int64_t>(Pick(states_.size()));
      const std::string source = Any(states_[from]);
      const std::string fresh = Join(dir, Name());
      const std::string prev = Any(states_.back(), "", false);
      switch (Pick(14)) {
        case 0:
        case 1:  // add a file or a directory
          rev.Changes.push_back({fresh, Chance(25) && state.contains(fresh) ? "R" : "A",
                                 Chance(60) ? "file" : "dir", "", 0});
          RemoveUnder(state, fresh);
          state[fresh] = rev.Changes.back().Kind;
          break;
        case 2:  // a modification, of text or of properties only
          rev.Changes.push_back(
              {Chance(20) ? "/" : Any(state), "M", Chance(50) ? "file" : "dir", "", 0});
          if (rev.Changes.back().Path.empty()) rev.Changes.pop_back();
          break;
        case 3:  // a deletion
          if (path.empty()) break;
          rev.Changes.push_back({path, "D", "", "", 0});
          RemoveUnder(state, path);
          break;
        case 4:
        case 5:  // a copy with history, maybe from long ago
          if (source.empty() || fresh == "/" || !take(source)) break;
          rev.Changes.push_back({fresh, state.contains(fresh) ? "R" : "A", "", source, from});
          RemoveUnder(state, fresh);
          CopyInto(state, states_[from], source, fresh);
          break;
        case 6:
        case 7: {  // a move of what stood before this revision
          if (prev.empty() || internal::under(fresh, prev) || !take(prev)) break;
          const std::int64_t last = static_cast<std::int64_t>(states_.size()) - 1;
          rev.Changes.push_back({fresh, state.contains(fresh) ? "R" : "A", "", prev, last});
          rev.Changes.push_back({prev, Chance(30) ? "R" : "D", "file", "", 0});
          RemoveUnder(state, fresh);
          CopyInto(state, states_.back(), prev, fresh);
          RemoveUnder(state, prev);
          if (rev.Changes.back().Action == "R") state[prev] = "file";
          break;
        }
        case 8:  // a replacement without copy
          if (path.empty()) break;
          rev.Changes.push_back({path, "R", Chance(50) ? "file" : "dir", "", 0});
          RemoveUnder(state, path);
          state[path] = rev.Changes.back().Kind;
          break;
        case 9: {  // a copy with a deletion inside it
          const std::string src = Any(states_[from], "dir", false);
          if (src.empty() || fresh == "/" || !take(src)) break;
          State copied;
          CopyInto(copied, states_[from], src, fresh);
          std::string inside = Any(copied, "", true);
          rev.Changes.push_back({fresh, "A", "", src, from});
          RemoveUnder(state, fresh);
          CopyInto(state, states_[from], src, fresh);
          if (inside != fresh) {
            rev.Changes.push_back({inside, "D", "", "", 0});
            RemoveUnder(state, inside);
          }
          break;
        }
        case 10: {  // a move from an older revision, which is no move
          if (source.empty() || source == "/" || internal::under(fresh, source) || !take(source)) {
            break;
          }
          rev.Changes.push_back({fresh, "A", "", source, from});
          rev.Changes.push_back({source, "D", "", "", 0});
          RemoveUnder(state, fresh);
          CopyInto(state, states_[from], source, fresh);
          RemoveUnder(state, source);
          break;
        }
        case 11:  // an addition onto a path that stands
          if (path.empty()) break;
          rev.Changes.push_back({path, "A", "file", "", 0});
          state[path] = "file";
          break;
        case 12: {  // two copies of one moved source
          if (prev.empty() || !Chance(4)) break;
          const std::int64_t last = static_cast<std::int64_t>(states_.size()) - 1;
          rev.Changes.push_back({Join(dir, "x1"), "A", "", prev, last});
          rev.Changes.push_back({Join(dir, "x2"), "A", "", prev, last});
          rev.Changes.push_back({prev, "D", "", "", 0});
          break;
        }
        case 13:  // nonsense that must fail alike
          if (!Chance(4)) break;
          if (Chance(50)) {
            rev.Changes.push_back({fresh, "A", "symlink", "", 0});
          } else {
            rev.Changes.push_back({Join(fresh, "zz"), "A", "", "/nowhere", from});
          }
          break;
      }
    }
    if (Chance(30)) std::shuffle(rev.Changes.begin(), rev.Changes.end(), rng_);
    states_.push_back(std::move(state));
    return rev;
  }

  std::mt19937 rng_;
  int names_;
  std::vector<State> states_;
};

// The same snapshot, byte for byte as stored, or the same error.
void ExpectSame(const base::Result<Snapshot>& got, const base::Result<Snapshot>& want) {
  ASSERT_EQ(got.has_value(), want.has_value())
      << (got ? "only the reference failed: " + want.error().text()
              : "only the sharing replay failed: " + got.error().text());
  if (!want) {
    EXPECT_EQ(got.error().text(), want.error().text());
    return;
  }
  EXPECT_EQ(*got, *want);
  // The reply's form and the history cache's stored form.
  EXPECT_EQ(*base::json::EncodeCompact(*got), *base::json::EncodeCompact(*want));
  EXPECT_EQ(*base::json::EncodeIndented(*got), *base::json::EncodeIndented(*want));
}

std::vector<Revision> Prefix(const std::vector<Revision>& log, std::size_t head) {
  return {log.begin(), log.begin() + static_cast<std::ptrdiff_t>(head)};
}

TEST(ReplayDifferential, EveryRevisionOfGeneratedHistories) {
  int failures = 0, files = 0, continued = 0;  // continued: objects kept across a move
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Revision> log = HistoryGenerator(seed).Make(25);
    for (std::size_t head = 0; head <= log.size(); ++head) {
      SCOPED_TRACE("head " + std::to_string(head));
      const std::vector<Revision> prefix = Prefix(log, head);
      base::Result<Snapshot> want = ReferenceReplay(
          base::Background(), kScope, static_cast<std::int64_t>(head), prefix, kRetainedNodeBudget);
      base::Result<Snapshot> got =
          Replay(base::Background(), kScope, static_cast<std::int64_t>(head), prefix);
      ExpectSame(got, want);
      if (HasFatalFailure()) return;
      if (!want) {
        ++failures;
        break;  // later revisions fail alike
      }
      files += static_cast<int>(want->Entries.size());
      for (const Entry& e : want->Entries) {
        if (e.ID != ObjectID(kScope, e.CreatedRevision, "/" + e.Path)) ++continued;
      }
    }
  }
  // The histories reach both outcomes often enough to mean something.
  EXPECT_GT(failures, 40);
  EXPECT_GT(files, 20000);
  EXPECT_GT(continued, 2000);
}

TEST(ReplayDifferential, LargerTrees) {
  for (std::uint32_t seed = 1000; seed < 1010; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Revision> log = HistoryGenerator(seed, 10).Make(300);
    for (std::size_t head = 0; head <= log.size(); head += 37) {
      const std::vector<Revision> prefix = Prefix(log, head);
      ExpectSame(Replay(base::Background(), kScope, static_cast<std::int64_t>(head), prefix),
                 ReferenceReplay(base::Background(), kScope, static_cast<std::int64_t>(head),
                                 prefix, kRetainedNodeBudget));
      if (HasFatalFailure()) return;
    }
  }
}

// Around the smallest budget each history needs: accepted at it, refused one
// below, by both.
TEST(ReplayDifferential, NodeBudgetEdge) {
  int edges = 0;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Revision> log = HistoryGenerator(seed).Make(25);
    const auto head = static_cast<std::int64_t>(log.size());
    auto replay = [&](std::size_t budget) {
      return internal::ReplayWithBudget(base::Background(), kScope, head, log, budget);
    };
    if (!replay(kRetainedNodeBudget)) continue;
    std::size_t lo = 0, hi = kRetainedNodeBudget;  // refused at lo (or lo is 0), accepted at hi
    if (replay(0)) continue;                       // nothing retained beyond the initial tree
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      (replay(mid) ? hi : lo) = mid;
    }
    for (std::size_t budget : {hi - 1, hi, hi + 1}) {
      SCOPED_TRACE("budget " + std::to_string(budget));
      ExpectSame(replay(budget), ReferenceReplay(base::Background(), kScope, head, log, budget));
      if (HasFatalFailure()) return;
    }
    base::Result<Snapshot> below = replay(hi - 1);
    ASSERT_FALSE(below);
    EXPECT_TRUE(below.error().is(ErrNodeBudget));
    ++edges;
  }
  EXPECT_GT(edges, 50);
}

}  // namespace
}  // namespace torvex::pathownership
