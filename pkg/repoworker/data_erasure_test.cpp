/*
 * Drives the erasure request store against a real temporary directory and compares results, stored
 * JSON and exact error texts. The fixture supplies a root and a clock that tests move by assigning
 * a member. A typical test accepts a confirmed removal, marks or rewrites the stored record, then
 * calls again to see what a repeat returns. Some tests write the record file directly, so its path
 * and layout are part of what is checked. The record rules are also checked without a store, by a
 * table of small changes to one valid record.
 */
#include "pkg/repoworker/data_erasure.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

// Two different well-formed UUIDs, so kRealm can also stand in as an operation ID that parses but
// does not match.
constexpr const char* kOp = "6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr const char* kRealm = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b";

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
base::Time at(const char* text) { return *base::ParseRFC3339(text); }

// The address carries padding and capitals and the time a fraction, so the accept test can see
// that blanks are trimmed, that the domain alone is lowercased and that the quarter second is
// kept.
RealmRemovalRecord confirmedRemoval(const char* confirmed = "2026-01-31T08:00:00.25Z") {
  RealmRemovalRecord r;
  r.operation_id = kOp;
  r.realm_id = kRealm;
  r.request.erasure_requested = true;
  r.request.notification_email = "  Owner@Example.COM ";
  r.confirmed_at = at(confirmed);
  return r;
}

class DataErasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("data-erasure-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // The directory is named but not created here, which lets the refusal test show that a refused
    // request writes nothing.
    store_.Root = dir_ + "/data-erasure";
    // Reads now_ at call time, so a later assignment in a test moves the store's clock.
    store_.Now = [this] { return now_; };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  base::Time now_ = at("2026-02-01T00:00:00Z");
  DataErasureStore store_;
};

TEST_F(DataErasureTest, AcceptRecordsOnceAndRepeatsReturnTheStoredRequest) {
  base::Result<DataErasureRecord> first = store_.Accept(confirmedRemoval(), 30);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->notification_email, "Owner@example.com");
  EXPECT_EQ(first->state, "requested");
  // The request time is the confirmation time, not the store's clock, which already stands at 1
  // February.
  EXPECT_EQ(first->requested_at, at("2026-01-31T08:00:00.25Z"));
  // February 2026 has 28 days, so 30 days after 31 January is 2 March.
  EXPECT_EQ(first->completion_due_at, at("2026-03-02T08:00:00.25Z"));
  // Compares the whole file, so key order, indentation and the final newline count, and the times
  // that are still unset must be absent.
  EXPECT_EQ(testing::ReadText(store_.Root + "/" + kOp + ".json"),
            std::string("{\n  \"schema\": \"torvex.data-erasure-request/v1\",\n"
                        "  \"operation_id\": \"") +
                kOp + "\",\n  \"realm_id\": \"" + kRealm +
                "\",\n  \"notification_email\": \"Owner@example.com\",\n"
                "  \"state\": \"requested\",\n"
                "  \"requested_at\": \"2026-01-31T08:00:00.25Z\",\n"
                "  \"completion_due_at\": \"2026-03-02T08:00:00.25Z\"\n}\n");

  base::Result<DataErasureRecord> marked = store_.MarkActiveDataDeleted(kOp);
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_EQ(marked->state, "awaiting_backup_retention");
  EXPECT_EQ(marked->active_data_deleted_at, now_);
  // A second mark on a later day must keep the first deletion time.
  now_ = at("2026-02-02T00:00:00Z");
  EXPECT_EQ(store_.MarkActiveDataDeleted(kOp)->active_data_deleted_at, at("2026-02-01T00:00:00Z"));

  // After the operator completed it and the mail went, a repeat still gets
  // the stored request.
  DataErasureRecord done = *marked;
  done.state = "completed";
  done.completed_at = now_;
  done.notification_email.clear();
  // atomicJSON returns an error, so a false value means the record was written.
  ASSERT_FALSE(atomicJSON(store_.Root + "/" + kOp + ".json", done));
  base::Result<DataErasureRecord> repeat = store_.Accept(confirmedRemoval(), 30);
  ASSERT_TRUE(repeat) << repeat.error().text();
  EXPECT_EQ(*repeat, done);
  EXPECT_EQ(store_.MarkActiveDataDeleted(kOp)->state, "completed");

  // Only the window differs: 31 days would end on 3 March, while the stored record says 2 March.
  EXPECT_EQ(store_.Accept(confirmedRemoval(), 31).error().text(),
            "data erasure request conflicts with existing record");
  RealmRemovalRecord moved = confirmedRemoval();
  moved.realm_id = "4c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b";
  EXPECT_EQ(store_.Accept(moved, 30).error().text(),
            "data erasure request conflicts with existing record");
}

TEST_F(DataErasureTest, WindowsAndTheCalendar) {
  struct Case {
    const char* confirmed;
    std::int64_t days;
    const char* due;  // empty: refused
  };
  // The first two rows differ by the leap day: 30 days after 31 January is 2 March in 2025 but 1
  // March in 2024. The 3650-day row spans 29 February of 2028 and 2032, so it ends two days short
  // of ten calendar years. The last two rows sit just outside the accepted range of 1 to 3650
  // days.
  const Case cases[] = {
      {"2025-01-31T12:00:00Z", 30, "2025-03-02T12:00:00Z"},
      {"2024-01-31T12:00:00Z", 30, "2024-03-01T12:00:00Z"},
      {"2025-12-31T23:59:59.999Z", 1, "2026-01-01T23:59:59.999Z"},
      {"2026-01-01T00:00:00Z", 3650, "2035-12-30T00:00:00Z"},
      {"2026-01-01T00:00:00Z", 0, ""},
      {"2026-01-01T00:00:00Z", 3651, ""},
  };
  for (const Case& c : cases) {
    // All rows share one operation ID, so a record left from the previous row would be compared
    // with this one instead of a new one being made.
    std::filesystem::remove_all(store_.Root);
    base::Result<DataErasureRecord> got = store_.Accept(confirmedRemoval(c.confirmed), c.days);
    if (*c.due == '\0') {
      ASSERT_FALSE(got) << c.days;
      EXPECT_EQ(got.error().text(), "data erasure completion window is invalid");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(base::FormatRFC3339(got->completion_due_at), c.due) << c.confirmed << " " << c.days;
  }
}

TEST_F(DataErasureTest, RefusalsOfAcceptAndUpdate) {
  RealmRemovalRecord unconfirmed = confirmedRemoval();
  unconfirmed.confirmed_at.reset();
  RealmRemovalRecord unrequested = confirmedRemoval();
  unrequested.request.erasure_requested = false;
  RealmRemovalRecord bad_mail = confirmedRemoval();
  bad_mail.request.notification_email = "a@b@c";
  EXPECT_EQ(store_.Accept(unconfirmed, 30).error().text(),
            "data erasure requires a confirmed user request");
  EXPECT_EQ(store_.Accept(unrequested, 30).error().text(),
            "data erasure requires a confirmed user request");
  EXPECT_EQ(store_.Accept(bad_mail, 30).error().text(), "data erasure notification email is invalid");
  // Holds because each of the three refusals comes before the store creates its directory.
  EXPECT_FALSE(std::filesystem::exists(store_.Root));

  EXPECT_TRUE(store_.MarkActiveDataDeleted(kOp).error().is(base::ErrNotExist));
  EXPECT_EQ(store_.MarkActiveDataDeleted("x").error().text(), "data erasure operation_id must be UUID");
  // The operation ID becomes part of a file name, so a valid UUID wrapped in slashes must be
  // refused too.
  EXPECT_EQ(store_.MarkActiveDataDeleted(std::string("/") + kOp + "/").error().text(),
            "data erasure operation_id must be UUID");
  // The clock is empty here; both calls must stop at the root check.
  DataErasureStore relative{"data-erasure", nullptr};
  EXPECT_EQ(relative.Accept(confirmedRemoval(), 30).error().text(),
            "data erasure store root must be absolute");
  EXPECT_EQ(relative.MarkActiveDataDeleted(kOp).error().text(),
            "data erasure store root must be absolute");

  // A record has to exist first, otherwise update would have nothing to hand to the callback whose
  // error is expected back unchanged.
  ASSERT_TRUE(store_.Accept(confirmedRemoval(), 30));
  base::Result<DataErasureRecord> refused =
      store_.update(kOp, [](DataErasureRecord&) { return base::Error::New("no"); });
  EXPECT_EQ(refused.error().text(), "no");
}

// Each row changes a fresh copy of one valid record, and the first row changes nothing, which
// proves the base itself passes. A failing row therefore fails because of its own change.
TEST(DataErasureRecordTest, ValidityRules) {
  DataErasureRecord base;
  base.schema = "torvex.data-erasure-request/v1";
  base.operation_id = kOp;
  base.realm_id = kRealm;
  base.notification_email = "owner@example.com";
  base.state = "requested";
  base.requested_at = at("2026-01-01T00:00:00Z");
  base.completion_due_at = at("2026-02-01T00:00:00Z");
  struct Case {
    const char* name;
    std::function<void(DataErasureRecord&)> change;
    bool valid;
  };
  const base::Time done = at("2026-01-20T00:00:00Z");
  const std::vector<Case> cases = {
      {"requested", [](DataErasureRecord&) {}, true},
      {"schema", [](DataErasureRecord& r) { r.schema = "x"; }, false},
      {"other operation", [](DataErasureRecord& r) { r.operation_id = kRealm; }, false},
      {"realm", [](DataErasureRecord& r) { r.realm_id = ""; }, false},
      {"requested without mail", [](DataErasureRecord& r) { r.notification_email = ""; }, false},
      {"requested with completion", [&](DataErasureRecord& r) { r.completed_at = done; }, false},
      {"completed without completion", [](DataErasureRecord& r) { r.state = "completed"; }, false},
      {"completed without mail",
       [&](DataErasureRecord& r) {
         // A finished request may lose its address, but a completion time is required.
         r.state = "completed";
         r.completed_at = done;
         r.notification_email = "";
       },
       true},
      {"partially retained without mail",
       [&](DataErasureRecord& r) {
         r.state = "partially_retained";
         r.completed_at = done;
         r.notification_email = "";
       },
       true},
      {"awaiting without mail",
       [](DataErasureRecord& r) {
         // This state is not final, so the address must still be there.
         r.state = "awaiting_backup_retention";
         r.notification_email = "";
       },
       false},
      {"unknown state", [](DataErasureRecord& r) { r.state = "erased"; }, false},
      {"zero request time", [](DataErasureRecord& r) { r.requested_at = base::Time(); }, false},
      {"due at request", [](DataErasureRecord& r) { r.completion_due_at = r.requested_at; }, false},
  };
  for (const Case& c : cases) {
    DataErasureRecord r = base;
    c.change(r);
    EXPECT_EQ(validateDataErasureRecord(r, kOp).ok(), c.valid) << c.name;
  }
}

TEST_F(DataErasureTest, AStoredRecordThatFailsTheRulesIsRefused) {
  ASSERT_TRUE(store_.Accept(confirmedRemoval(), 30));
  // Well-formed JSON with required fields missing. Both entry points must refuse it rather than
  // repair or replace it.
  testing::WriteText(store_.Root + "/" + kOp + ".json",
                     std::string("{\"schema\":\"torvex.data-erasure-request/v1\",\"operation_id\":\"") +
                         kOp + "\",\"state\":\"completed\"}");
  EXPECT_EQ(store_.MarkActiveDataDeleted(kOp).error().text(), "data erasure record is invalid");
  EXPECT_EQ(store_.Accept(confirmedRemoval(), 30).error().text(), "data erasure record is invalid");
  // Text that does not parse gives the same message as a record that breaks the rules.
  testing::WriteText(store_.Root + "/" + kOp + ".json", "{");
  EXPECT_EQ(store_.load(kOp).error().text(), "data erasure record is invalid");
}

}  // namespace
}  // namespace torvex::repoworker
