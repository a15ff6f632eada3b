/*
 * Drives Change, Validate and Decode on in-memory snapshots and compares the resulting state or
 * the error text. Tests that need several changes feed the snapshot from one call of Change into
 * the next, since Change leaves its receiver alone. Must unwraps a success and checks its changed
 * flag, while ErrorOf turns a result into text to compare. Times are passed in through At, so the
 * system clock plays no part. Ids and epochs are random, so they are checked for form or against
 * each other, not against fixed values.
 */
#include "pkg/alertchannel/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace torvex::alertchannel {
namespace {

constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Offset 0 must stay at 2026-01-01T00:00:00Z, because the decode test searches the JSON for
// exactly that changed_at.
base::Time At(std::int64_t seconds) { return base::Time::FromUnix(1767225600 + seconds); }

// Uses EXPECT because ASSERT works only in functions returning void. After an error the caller
// goes on with an empty snapshot and the failure is already recorded.
Snapshot Must(const base::Result<Snapshot::Changed>& r, bool want_changed = true) {
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r) return {};
  EXPECT_EQ(r->changed, want_changed);
  return r->snapshot;
}

// An unexpected success becomes a text no case expects, so it shows up as a readable mismatch.
std::string ErrorOf(const base::Result<Snapshot::Changed>& r) {
  return r ? std::string("<no error>") : r.error().text();
}

TEST(AlertSnapshot, FirstChangeCreatesTheSnapshot) {
  Snapshot s =
      Must(Snapshot{}.Change(kRealm, "capacity.fs.801", "warning", "active", "low", At(0)));
  EXPECT_EQ(s.schema, kSchema);
  EXPECT_EQ(s.realm_id, kRealm);
  EXPECT_TRUE(base::IsCanonicalUuid(s.epoch));
  // The first change already gives generation 2, while the incident itself starts at version 1.
  EXPECT_EQ(s.generation, 2);
  ASSERT_EQ(s.incidents.size(), 1u);
  const Incident& i = s.incidents[0];
  EXPECT_TRUE(base::IsCanonicalUuid(i.id));
  EXPECT_EQ(i.version, 1);
  EXPECT_EQ(i.first_seen, At(0));
  EXPECT_EQ(i.changed_at, At(0));
  // Validate returns an error value that tests false when no rule fails.
  EXPECT_FALSE(s.Validate(kRealm));
}

// One incident walked through its life: each step names the change and what
// the incident and the snapshot must look like afterwards.
TEST(AlertSnapshot, IncidentLifecycle) {
  struct Step {
    const char* what;
    const char* severity;
    const char* status;
    const char* text;
    std::int64_t at;
    bool changed;
    bool same_id;  // as before this step
    std::int64_t version;
    std::int64_t generation;
  };
  // Real changes raise both counters: five of them on the first id lead to version 5 and
  // generation 6, counting creation. Reactivation then restarts the version at 1 under a new id
  // while the generation goes on to 7. The repetition at 50 is followed by a change at 10, which
  // passes only if the repetition left the stored time alone.
  const Step steps[] = {
      {"created", "warning", "active", "low", 0, true, false, 1, 2},
      {"exact repetition, later", "warning", "active", "low", 50, false, true, 1, 2},
      {"text only", "warning", "active", "lower", 10, true, true, 2, 3},
      {"severity rises", "error", "active", "lower", 20, true, true, 3, 4},
      {"resolved", "error", "resolved", "ok", 30, true, true, 4, 5},
      {"resolved again, same", "error", "resolved", "ok", 31, false, true, 4, 5},
      {"resolved text changes", "error", "resolved", "ok now", 32, true, true, 5, 6},
      {"active again", "warning", "active", "low", 40, true, false, 1, 7},
  };
  Snapshot s;
  std::string id;
  base::Time first_seen;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The result replaces s even for a repetition, so a later step would notice if an unchanged
    // result had altered anything.
    s = Must(s.Change(kRealm, "k", step.severity, step.status, step.text, At(step.at)),
             step.changed);
    ASSERT_EQ(s.incidents.size(), 1u);
    const Incident& i = s.incidents[0];
    // The id starts out empty, so the creating step counts as a new id without a special case.
    EXPECT_EQ(i.id == id, step.same_id);
    // A new id begins a new life of the key, so first_seen moves with it and is otherwise kept
    // from the earlier step.
    if (!step.same_id) {
      first_seen = At(step.at);
    }
    EXPECT_EQ(i.first_seen, first_seen);
    EXPECT_EQ(i.version, step.version);
    EXPECT_EQ(i.severity, step.severity);
    EXPECT_EQ(i.status, step.status);
    EXPECT_EQ(i.text, step.text);
    EXPECT_EQ(s.generation, step.generation);
    id = i.id;
  }
}

TEST(AlertSnapshot, ReactivationKeepsThePlaceInTheList) {
  Snapshot s;
  for (const char* key : {"a", "b", "c"}) {
    s = Must(s.Change(kRealm, key, "warning", "active", "t", At(0)));
  }
  s = Must(s.Change(kRealm, "b", "warning", "resolved", "t", At(1)));
  // Resolving keeps the id, as the lifecycle test shows, so this is still the id from before the
  // reactivation.
  const std::string old_id = s.incidents[1].id;
  s = Must(s.Change(kRealm, "b", "error", "active", "t", At(2)));
  ASSERT_EQ(s.incidents.size(), 3u);
  EXPECT_EQ(s.incidents[1].key, "b");
  EXPECT_NE(s.incidents[1].id, old_id);
  EXPECT_EQ(s.incidents[1].version, 1);
  EXPECT_EQ(s.incidents[1].first_seen, At(2));
}

TEST(AlertSnapshot, RefusedChangesLeaveTheSnapshot) {
  Snapshot s = Must(Snapshot{}.Change(kRealm, "k", "warning", "active", "t", At(10)));
  const Snapshot before = s;
  // The incident stands at time 10, so 9 is refused for its clock, and the malformed inputs use 11
  // to rule the clock out. The bytes C2 85 are valid UTF-8 for a control character and FF is never
  // valid UTF-8, so the two cases reach different rules.
  struct Case {
    const char* what;
    std::string key;
    std::string severity;
    std::string status;
    std::string text;
    std::int64_t at;
    const char* error;
  } cases[] = {
      {"resolve unknown", "other", "warning", "resolved", "t", 10,
       "cannot resolve unknown incident"},
      {"clock backwards", "k", "error", "active", "t", 9, "alert clock moved backwards"},
      {"bad severity", "k", "fatal", "active", "t", 11, "invalid alert severity"},
      {"bad status", "k", "warning", "open", "t", 11, "invalid alert status"},
      {"key of 129", std::string(129, 'k'), "warning", "active", "t", 11,
       "invalid alert key or text"},
      {"key with leading dot", ".k", "warning", "active", "t", 11, "invalid alert key or text"},
      {"key with blank", "k k", "warning", "active", "t", 11, "invalid alert key or text"},
      {"key not ASCII", "k\xc3\xa9", "warning", "active", "t", 11, "invalid alert key or text"},
      {"text with line feed", "k", "warning", "active", "a\nb", 11, "invalid alert key or text"},
      {"text with tab", "k", "warning", "active", "a\tb", 11, "invalid alert key or text"},
      {"text with C1 control", "k", "warning", "active", "a\xc2\x85", 11,
       "invalid alert key or text"},
      {"text not UTF-8", "k", "warning", "active", "a\xff", 11, "invalid alert key or text"},
      {"text of 4097", "k", "warning", "active", std::string(4097, 'x'), 11,
       "invalid alert key or text"},
      {"empty text", "k", "warning", "active", "", 11, "invalid alert key or text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf(s.Change(kRealm, c.key, c.severity, c.status, c.text, At(c.at))), c.error);
    EXPECT_EQ(s, before);
  }
  // Edges that pass.
  Must(s.Change(kRealm, std::string(128, 'k'), "info", "active", std::string(4096, 'x'), At(11)));
  // An exact repetition reports no change before the clock is looked at.
  Must(s.Change(kRealm, "k", "warning", "active", "t", At(0)), false);
}

TEST(AlertSnapshot, FullSnapshotEvictsTheOldestResolved) {
  Snapshot s;
  for (std::size_t n = 0; n < MaxRecords; ++n) {
    s = Must(s.Change(kRealm, "k" + std::to_string(n), "warning", "active", "t", At(0)));
  }
  // With all 128 places held by active incidents there is nothing to evict, so a new key is
  // refused.
  EXPECT_EQ(ErrorOf(s.Change(kRealm, "new", "warning", "active", "t", At(1))),
            "alert channel full of active incidents");
  s = Must(s.Change(kRealm, "k7", "warning", "resolved", "t", At(5)));
  // k3 stands before k7 in the list but is resolved later, so evicting by position alone would
  // remove the wrong one.
  s = Must(s.Change(kRealm, "k3", "warning", "resolved", "t", At(6)));
  // Time 5 after k3's 6 is accepted: the clock rule looks at the incident being changed, not at
  // the latest time in the snapshot.
  s = Must(s.Change(kRealm, "k9", "warning", "resolved", "t", At(5)));
  s = Must(s.Change(kRealm, "new", "warning", "active", "t", At(7)));
  ASSERT_EQ(s.incidents.size(), MaxRecords);
  // k7 and k9 resolved at the same time; the first of them in the list goes.
  for (const Incident& i : s.incidents) EXPECT_NE(i.key, "k7");
  // Removing index 7 leaves k6 in place, moves k8 from 8 to 7 and puts the new incident at the
  // end.
  EXPECT_EQ(s.incidents[6].key, "k6");
  EXPECT_EQ(s.incidents[7].key, "k8");
  EXPECT_EQ(s.incidents.back().key, "new");
}

TEST(AlertSnapshot, ChangeRefusesAResultOverTheSizeLimit) {
  Snapshot s;
  const std::string text(4096, 'x');
  // Declared outside the loop so that the failing result is still there after the break.
  base::Result<Snapshot::Changed> r = Snapshot::Changed{};
  std::size_t n = 0;
  // 64 texts of 4096 bytes alone make 262144, and the other members come on top, so the size limit
  // stops this by the 64th change, far below MaxRecords.
  for (; n < MaxRecords; ++n) {
    r = s.Change(kRealm, "k" + std::to_string(n), "warning", "active", text, At(0));
    if (!r) break;
    // Advanced only on success, so s ends as the last accepted snapshot, whose encoding must fit.
    s = r->snapshot;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "alert snapshot exceeds 262144 bytes");
  base::Result<std::string> encoded = base::json::EncodeCompact(s);
  ASSERT_TRUE(encoded);
  EXPECT_LE(encoded->size(), MaxBytes);
}

// Compact output matters to the decode test, whose replacements search for text without blanks,
// such as "generation":2.
std::string Encode(const Snapshot& s) {
  base::Result<std::string> text = base::json::EncodeCompact(s);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

TEST(AlertSnapshot, DecodeReadsBackAndRefuses) {
  Snapshot s = Must(Snapshot{}.Change(kRealm, "k", "warning", "active", "t", At(0)));
  // Trailing white space is accepted; the "trailing" case below shows that a second value is not.
  base::Result<Snapshot> back = Decode(Encode(s) + " \n", kRealm);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);

  const std::string good = Encode(s);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    // Only the first match is replaced, and `from` must occur: otherwise find gives npos and
    // replace throws std::out_of_range.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case spoils one thing in a good encoding or asks for another realm. "nope" has four
  // characters, hence the length 4 in its error, and the last case moves changed_at a year before
  // the untouched first_seen.
  struct Case {
    const char* what;
    std::string text;
    std::string realm;
    std::string error;  // prefix
  } cases[] = {
      {"other realm", good, "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff", "invalid alert snapshot"},
      {"trailing", good + "{}", kRealm, "trailing alert data"},
      {"unknown member", replaced("\"epoch\"", "\"extra\":1,\"epoch\""), kRealm,
       "json: unknown field \"extra\""},
      {"generation 0", replaced("\"generation\":2", "\"generation\":0"), kRealm,
       "invalid alert snapshot"},
      {"version 0", replaced("\"version\":1", "\"version\":0"), kRealm, "invalid alert incident"},
      {"epoch not UUID", replaced(s.epoch, "nope"), kRealm, "invalid UUID length: 4"},
      {"status", replaced("\"active\"", "\"gone\""), kRealm, "invalid alert status"},
      {"changed before first seen",
       replaced("\"changed_at\":\"2026-01-01T00:00:00Z\"",
                "\"changed_at\":\"2025-01-01T00:00:00Z\""),
       kRealm, "invalid alert incident"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<Snapshot> r = Decode(c.text, c.realm);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
  }

  // Exactly MaxBytes is decoded; one byte more is refused unread.
  std::string padded = good + std::string(MaxBytes - good.size(), ' ');
  EXPECT_TRUE(Decode(padded, kRealm));
  base::Result<Snapshot> over = Decode(padded + " ", kRealm);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "alert snapshot too large");
}

TEST(AlertSnapshot, DuplicateIdOrKeyIsInvalid) {
  Snapshot s;
  s = Must(s.Change(kRealm, "a", "warning", "active", "t", At(0)));
  s = Must(s.Change(kRealm, "b", "warning", "active", "t", At(0)));
  // The duplicate is written straight into a copy, because Change with a known key updates that
  // incident and adds no second one.
  Snapshot dup_key = s;
  dup_key.incidents[1].key = "a";
  EXPECT_EQ(dup_key.Validate(kRealm).text(), "invalid alert incident");
  Snapshot dup_id = s;
  // The keys still differ here, so the repeated id alone must make the snapshot invalid.
  dup_id.incidents[1].id = s.incidents[0].id;
  EXPECT_EQ(dup_id.Validate(kRealm).text(), "invalid alert incident");
}

TEST(AlertSnapshot, EmptySnapshotIsWrittenWithEmptyMembers) {
  // Compares the whole text, so the order of json_members is fixed here as well.
  EXPECT_EQ(Encode(Snapshot{}),
            R"({"schema":"","realm_id":"","epoch":"","generation":0,"incidents":null})");
}

}  // namespace
}  // namespace torvex::alertchannel
