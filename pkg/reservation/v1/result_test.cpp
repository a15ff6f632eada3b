/*
 * Feeds ParseResult with results that are built in memory, changed in some detail and encoded,
 * then compares the verdict with an expected error text. The builders give valid starting points
 * for an active repository, a server selector, a deleted repository and an unknown reading, and
 * With applies a case's change to one of them. A case with no error text must also read back equal
 * to what was encoded. Two further tests pin the exact encoded text and the rules for relative
 * paths.
 */
#include "pkg/reservation/v1/result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.hpp"
#include "pkg/reservation/v1/testing.hpp"

namespace torvex::reservation::v1 {
namespace {

using testing::ActiveV3;
using testing::Encode;
using testing::kOtherRealm;
using testing::kRealm;
using testing::kRepo;

// One row of the table. The make function is called inside the loop, so every row starts from its
// own newly built result and no change carries over to the next one.
struct ResultCase {
  const char* name;
  std::function<Result()> make;
  std::string error;  // empty: accepted
};

// Takes the result by value, so the change works on this copy and the copy is returned.
Result With(Result r, const std::function<void(Result&)>& change) {
  change(r);
  return r;
}

// A valid v2 result that describes a server instead of a repository. It sets no repo id, while the
// server cases below show that the id must be free of spaces and that the view time is needed.
Result ServerSelector() {
  Result r;
  r.schema = "torvex.reservation/v2";
  r.server_id = "srv-1";
  r.server_display_name = "Office server";
  // Makes the list present but empty. This differs from an unset list, which is encoded as null,
  // and the difference has to survive the round trip.
  r.reservations.emplace();
  r.view_generation = 3;
  r.view_generated_at = base::Time::FromUnix(1700000000);
  return r;
}

// A valid result for a deleted repository. The schema is a parameter because the v2 and v3 cases
// share this shape; as_of and generation stay at their defaults, which the terminal state requires
// for as_of.
Result Deleted(const char* schema) {
  Result r;
  r.schema = schema;
  r.repo_id = kRepo;
  r.repository_state = "deleted";
  r.reservations.emplace();
  r.view_generation = 3;
  r.view_generated_at = base::Time::FromUnix(1700000000);
  return r;
}

// Turns the active result into one without data. Lock list, snapshot, as_of and generation must
// all go, since unknown may not carry them, while the view fields and the repository state stay.
Result Unknown() {
  return With(ActiveV3(), [](Result& r) {
    r.path_ownership.reset();
    // Takes the place of the snapshot dropped above: a v3 result for an active repository needs
    // either a snapshot or a detail, and is refused with both or with neither.
    r.ownership_detail = "live reservations unavailable";
    r.reservations.reset();
    r.unknown = true;
    r.as_of = base::Time();
    r.generation.clear();
    r.detail = "lock index unreadable";
  });
}

// Lies 100 seconds after the view time of 1700000000 that the builders use.
const base::Time kMeasured = base::Time::FromUnix(1700000100);

TEST(ParseResult, Table) {
  // The parser answers many different ownership faults with this one text. A row that expects it
  // shows that the result was refused for its ownership data, but not which rule refused it, so
  // each row should break a single rule.
  const char* own = "invalid authoritative path ownership";
  const ResultCase cases[] = {
      {"active v3", ActiveV3, ""},
      {"v3 stale with snapshot", [] { return With(ActiveV3(), [](Result& r) { r.stale = true; }); },
       own},
      {"v3 duplicate reservation path",
       [] {
         // The copy is identical in every field, and the repeated path is enough for refusal.
         return With(ActiveV3(), [](Result& r) { r.reservations->push_back(r.reservations->at(0)); });
       },
       own},
      {"v3 path with ..",
       [] { return With(ActiveV3(), [](Result& r) { r.reservations->at(0).path = "a/../b"; }); },
       own},
      {"v3 path is ..",
       [] { return With(ActiveV3(), [](Result& r) { r.reservations->at(0).path = ".."; }); }, own},
      {"v3 leading slash",
       [] { return With(ActiveV3(), [](Result& r) { r.reservations->at(0).path = "/a"; }); }, own},
      {"v3 trailing slash",
       [] { return With(ActiveV3(), [](Result& r) { r.reservations->at(0).path = "a/"; }); }, own},
      {"v3 empty token",
       [] { return With(ActiveV3(), [](Result& r) { r.reservations->at(0).token.clear(); }); },
       own},
      {"v3 owner realm not a UUID",
       [] {
         return With(ActiveV3(), [](Result& r) { r.reservations->at(0).owner_realm_id = "x"; });
       },
       own},
      {"v3 without snapshot or detail",
       [] {
         return With(ActiveV3(), [](Result& r) {
           r.path_ownership.reset();
           // A detail made only of blanks does not count as one, so with the snapshot gone this
           // result has neither.
           r.ownership_detail = " \t";
         });
       },
       own},
      {"v3 snapshot and detail",
       [] { return With(ActiveV3(), [](Result& r) { r.ownership_detail = "why"; }); }, own},
      {"v3 entry above head revision",
       [] {
         return With(ActiveV3(), [](Result& r) {
           // The snapshot is at revision 4, so the entry claims revision 5. Equality is allowed:
           // the fixture's second entry was created at revision 4 and is accepted.
           r.path_ownership->entries[0].created_revision = r.path_ownership->revision + 1;
         });
       },
       own},
      {"v3 entry upper-case object id accepted",
       [] {
         return With(ActiveV3(), [](Result& r) {
           // Upper-case digits are accepted, and the equality check in the loop also shows that
           // they are not folded to lower case.
           r.path_ownership->entries[0].object_id = std::string(64, 'A');
         });
       },
       ""},
      {"v3 entry kind",
       [] {
         return With(ActiveV3(), [](Result& r) { r.path_ownership->entries[0].kind = "link"; });
       },
       own},
      {"v3 duplicate entry",
       [] {
         return With(ActiveV3(), [](Result& r) {
           r.path_ownership->entries.push_back(r.path_ownership->entries[0]);
         });
       },
       own},
      {"v2 with ownership detail",
       [] {
         return With(ActiveV3(), [](Result& r) {
           // Moving the v3 fixture back to v2 means removing the snapshot and the owner realm as
           // well. The detail is then the only v3 field left, so it is what gets refused.
           r.schema = "torvex.reservation/v2";
           r.path_ownership.reset();
           r.reservations->at(0).owner_realm_id.clear();
           r.ownership_detail = "x";
         });
       },
       own},
      {"v2 owner realm in reservation",
       [] {
         return With(ActiveV3(), [](Result& r) {
           // The owner realm set by the fixture is deliberately left in place here, as the one
           // field that v2 does not allow.
           r.schema = "torvex.reservation/v2";
           r.path_ownership.reset();
         });
       },
       own},
      {"v2 without state",
       [] {
         return With(ActiveV3(), [](Result& r) {
           r.schema = "torvex.reservation/v2";
           r.path_ownership.reset();
           r.reservations->at(0).owner_realm_id.clear();
           r.repository_state.clear();
         });
       },
       "invalid repository state"},
      {"v1 with state",
       [] {
         return With(ActiveV3(), [](Result& r) {
           // The repository state stays "active", which v1 may not carry. The next row clears it
           // too and is accepted.
           r.schema = "torvex.reservation/v1";
           r.path_ownership.reset();
           r.reservations->at(0).owner_realm_id.clear();
         });
       },
       "legacy reservation result carries lifecycle state"},
      {"v1 fresh",
       [] {
         return With(ActiveV3(), [](Result& r) {
           r.schema = "torvex.reservation/v1";
           r.path_ownership.reset();
           r.reservations->at(0).owner_realm_id.clear();
           r.repository_state.clear();
         });
       },
       ""},
      {"schema missing", [] { return With(ActiveV3(), [](Result& r) { r.schema.clear(); }); },
       "reservation result schema or repo id missing"},
      {"v3 repo id not a UUID",
       [] { return With(ActiveV3(), [](Result& r) { r.repo_id = "nope"; }); },
       "state result repo id must be UUID"},
      {"server id outside selector",
       [] { return With(ActiveV3(), [](Result& r) { r.server_id = "srv"; }); },
       "server metadata outside v2 server selector"},
      {"server selector", ServerSelector, ""},
      {"server selector with space in id",
       [] { return With(ServerSelector(), [](Result& r) { r.server_id = "srv 1"; }); },
       "invalid server metadata state"},
      {"server selector without view time",
       [] { return With(ServerSelector(), [](Result& r) { r.view_generated_at.reset(); }); },
       "invalid server metadata state"},
      {"server selector with capacity",
       [] {
         return With(ServerSelector(), [](Result& r) {
           // The final 0 is accepted for an observed capacity, while the same 0 in an available
           // StorageWrite is refused further down.
           r.storage_capacity = StorageCapacity{"observed", 100, 40, kMeasured, 0};
         });
       },
       ""},
      {"capacity available above total",
       [] {
         return With(ServerSelector(), [](Result& r) {
           // One byte more available than the total of 100; the row above has 40 of 100 and
           // passes.
           r.storage_capacity = StorageCapacity{"observed", 100, 101, kMeasured, 180};
         });
       },
       "invalid server storage capacity"},
      {"capacity total above 2^53-1",
       [] {
         return With(ServerSelector(), [](Result& r) {
           r.storage_capacity = StorageCapacity{"observed", kMaxTotalBytes + 1, 1, kMeasured, 1};
         });
       },
       "invalid server storage capacity"},
      {"capacity on repository",
       [] {
         return With(ActiveV3(), [](Result& r) {
           // Even a capacity without figures or time is refused here, because the result names a
           // repository and not a server.
           r.storage_capacity = StorageCapacity{"unknown", 0, 0, std::nullopt, 0};
         });
       },
       "invalid server storage capacity"},
      {"write available",
       [] {
         return With(ActiveV3(),
                     [](Result& r) { r.storage_write = StorageWrite{"available", kMeasured, 180}; });
       },
       ""},
      {"write available with no validity",
       [] {
         return With(ActiveV3(),
                     [](Result& r) { r.storage_write = StorageWrite{"available", kMeasured, 0}; });
       },
       "invalid storage write observation"},
      {"write unknown with time",
       [] {
         // An unknown write state has nothing that was measured, so a time next to it is a
         // contradiction.
         return With(ActiveV3(),
                     [](Result& r) { r.storage_write = StorageWrite{"unknown", kMeasured, 0}; });
       },
       "invalid storage write observation"},
      {"write on deleted",
       [] {
         // The error speaks of the selector and not of the observation: a deleted repository may
         // not carry a write state at all.
         return With(Deleted("torvex.reservation/v3"), [](Result& r) {
           r.storage_write = StorageWrite{"unknown", std::nullopt, 0};
         });
       },
       "storage write state outside active repository selector"},
      {"deleted v3", [] { return Deleted("torvex.reservation/v3"); }, ""},
      {"deleted v2 with as_of",
       [] {
         // One second after the epoch is already a set time, and a deleted repository must leave
         // as_of unset.
         return With(Deleted("torvex.reservation/v2"),
                     [](Result& r) { r.as_of = base::Time::FromUnix(1); });
       },
       "invalid terminal repository state"},
      {"deleted v3 with detail",
       [] {
         return With(Deleted("torvex.reservation/v3"), [](Result& r) { r.ownership_detail = "x"; });
       },
       own},
      {"unknown", Unknown, ""},
      {"unknown and stale", [] { return With(Unknown(), [](Result& r) { r.stale = true; }); },
       "reservation result unknown must carry no data and not also be stale"},
      {"unknown with generation",
       [] { return With(Unknown(), [](Result& r) { r.generation = "4"; }); },
       "reservation result unknown must not carry as_of/generation"},
      {"fresh without generation",
       [] { return With(ActiveV3(), [](Result& r) { r.generation.clear(); }); },
       "reservation result fresh/stale must carry a non-zero as_of and generation"},
  };
  for (const ResultCase& c : cases) {
    // Adds the row's name to failure messages, which would otherwise all point at the same few
    // lines.
    SCOPED_TRACE(c.name);
    const Result made = c.make();
    base::Result<Result> got = ParseResult(Encode(made));
    if (c.error.empty()) {
      // ASSERT leaves the whole test on a wrong verdict, so later rows do not run. It has to come
      // before the value is read on the next line.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, made);  // what is written reads back unchanged
    } else {
      ASSERT_FALSE(got.has_value());
      // Compares the full text, so rewording a parser message means changing this table as well.
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Pins the member order and the difference between members that are left out when unset, such as
// the snapshot and the server fields, and the lock list, which is written as null.
TEST(ParseResult, EncodingKeepsOrderOmissionsAndEscapes) {
  Result r = ActiveV3();
  r.path_ownership.reset();
  r.ownership_detail = "<none>";
  r.reservations.reset();
  r.generation = "7";
  // Half a second, given as 500000000 nanoseconds, is written as ".5" without trailing zeros. The
  // view time has no fraction and is written without a decimal point.
  r.as_of = base::Time::FromUnix(1700000000, 500000000);
  const std::string text = Encode(r);
  EXPECT_EQ(text,
            R"({"ownership_detail":"\u003cnone\u003e","repository_state":"active",)"
            R"("schema":"torvex.reservation/v3","repo_id":")" +
                std::string(kRepo) +
                R"(","reservations":null,"stale":false,"unknown":false,)"
                R"("as_of":"2023-11-14T22:13:20.5Z","generation":"7","view_generation":3,)"
                R"("view_generated_at":"2023-11-14T22:13:20Z"})");
  EXPECT_TRUE(ParseResult(text).has_value());
  // A final newline is tolerated, but a second JSON value after the first is not.
  EXPECT_EQ(ParseResult(text + "\n").has_value(), true);
  ASSERT_FALSE(ParseResult(text + "{}").has_value());
  (void)kRealm;
  (void)kOtherRealm;
}

// Segments are compared whole: "..a" is a valid name although it begins with two dots, while "."
// and ".." are refused anywhere in the path. Empty segments, backslashes and line breaks are
// refused too.
TEST(ValidRelativePath, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"a", true},      {"a/b.txt", true}, {"..a", true},  {"", false},   {".", false},
      {"..", false},    {"../a", false},   {"a//b", false}, {"a/./b", false}, {"a\\b", false},
      {"a\nb", false},  {"a\rb", false},   {"/a", false},  {"a/", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(validRelativePath(path), ok) << path;
  // Needs the explicit length of 3. As a plain C string in the table above it would end at the
  // zero byte and be tested as "a", which is valid.
  EXPECT_FALSE(validRelativePath(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace torvex::reservation::v1
