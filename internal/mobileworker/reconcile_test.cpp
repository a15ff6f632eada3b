/*
 * Drives Appender::Reconcile, which settles a stored upload record by asking the commit log
 * whether some revision carries its request id. The fixture joins an Appender to a scratch ledger
 * directory, a fake log that also finds revisions, and an authority that knows one client and one
 * repository. The tests store a record, reconcile it, then compare the returned record, the record
 * file on disk and the audit files beside it. The fake log is shared with the appender, so a test
 * changes its answer by assigning to the map between calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/json.hpp"
#include "internal/mobileworker/appender.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_testing.hpp"

namespace torvex::mobileworker {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::Scratch;
using testing::WriteText;

// The id doubles as the record's file name in the ledger. Its lower-case spelling matters: the
// same digits in upper case are refused further down.
constexpr std::string_view kRequest = "6f1d2c3b-4a59-4e8f-9b7a-0c1d2e3f4a5b";

// A log whose request revisions are given per request id.
class Log : public testing::StubReader, public RequestFinder {
 public:
  // The transparent comparator lets a string_view be looked up without building a string first.
  std::map<std::string, std::int64_t, std::less<>> revisions;
  // These three are mutable because the search that fills them in is const.
  mutable int searches = 0;
  mutable std::string searched_repo;
  mutable std::int64_t searched_after = -1;
  base::Result<std::int64_t> FindRequestRevision(const base::Context&, const std::string& repo,
                                                 std::string_view request_id,
                                                 std::int64_t after) const override {
    ++searches;
    searched_repo = repo;
    searched_after = after;
    auto it = revisions.find(request_id);
    // Zero stands for "no such revision", so an id missing from the map and an id mapped to 0 give
    // the same answer.
    return it == revisions.end() ? 0 : it->second;
  }
};

// One client reaching one repository.
class OneRepository : public Authority {
 public:
  base::Result<Projection> List(const base::Context&, std::string_view) const override {
    return Projection{};
  }
  base::Result<View> Resolve(const base::Context&, std::string_view client,
                             std::string_view repo) const override {
    // A record that names another client or repository is turned away here, which the foreign
    // record in RefusalsBeforeAnyDecision depends on.
    if (client != "client-1" || repo != "repo-1") return base::Fail(ErrAccessDenied);
    return View{"/srv/repos/repo-1", 3, "rw", false};
  }
};

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<Log>();
    appender_.Reader = log_;
    appender_.Authority = std::make_shared<OneRepository>();
    appender_.Ledger.Dir = scratch_ / "ledger";
    fs::create_directories(appender_.Ledger.Dir);
  }
  // Files a record under kRequest, replacing an earlier one, and hands back the record as it
  // stands after Put, so that it can be compared with what an audit kept as Before.
  Record Stored(std::string_view state, bool no_changes = false) {
    Record r;
    r.operation = "UPLOAD_OBJECT";
    r.size = 5;
    r.request_id = std::string(kRequest);
    r.client_id = "client-1";
    r.repo_id = "repo-1";
    r.path = "mobile-uploads/a.jpg";
    r.payload_hash = std::string(64, 'b');
    r.state = std::string(state);
    r.recovery_fenced = true;
    r.no_changes = no_changes;
    // The case with nothing to commit settles at this revision, 17, instead of one found in the
    // log.
    r.before_revision = 17;
    // Put returns an error that reads as false on success, hence EXPECT_FALSE.
    EXPECT_FALSE(appender_.Ledger.Put(r));
    return r;
  }
  std::string File() const { return appender_.Ledger.Dir + "/" + std::string(kRequest) + ".json"; }
  // Collects the audits of kRequest and checks their form on the way: mode exactly 0600, a line
  // feed at the end, and text that decodes in strict mode.
  std::vector<RecoveryAudit> Audits() const {
    std::vector<RecoveryAudit> out;
    for (const auto& e : fs::directory_iterator(appender_.Ledger.Dir)) {
      const std::string name = e.path().filename();
      // The record's own file is named by the bare id and carries no "recovery-" prefix, so it is
      // passed over.
      if (!name.starts_with("recovery-" + std::string(kRequest) + "-") ||
          !name.ends_with(".json")) {
        continue;
      }
      EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      RecoveryAudit a;
      const std::string text = ReadText(e.path());
      EXPECT_EQ(text.back(), '\n');
      EXPECT_FALSE(base::json::Decode(text, a, base::json::Mode::kStrict)) << text;
      out.push_back(a);
    }
    return out;
  }

  Scratch scratch_;
  std::shared_ptr<Log> log_;
  Appender appender_;
};

TEST_F(ReconcileTest, Decisions) {
  struct Case {
    const char* name;
    std::string_view state;
    bool no_changes;
    std::int64_t found;  // the log's revision of the request; 0: none
    bool retry;
    std::string reason;
    std::string_view want_state;
    std::int64_t want_revision;
    bool want_fenced;
    std::string want_error;  // nothing written
  };
  // With 42 in the log a committing record becomes committed at 42, whatever the retry flag says.
  // With 0 in the log it stays undecided unless retry comes with a usable reason, which turns it
  // into rejected. The lengths 512 and 513 sit on both sides of the reason's limit.
  const Case cases[] = {
      {"found", kStateCommitting, false, 42, false, "", kStateCommitted, 42, true, ""},
      {"found, retry allowed", kStateCommitting, false, 42, true, "checked", kStateCommitted, 42,
       true, ""},
      {"rejection found later", kStateRejected, false, 43, false, "", kStateCommitted, 43, true,
       ""},
      {"nothing to commit", kStateCommitting, true, 0, false, "", kStateCommitted, 17, true, ""},
      {"undecided", kStateCommitting, false, 0, false, "", kStateCommitting, 0, true,
       "operation commit is not yet confirmed"},
      {"retry", kStateCommitting, false, 0, true, "sessions off, children gone", kStateRejected, 0,
       true, ""},
      {"reason with a line feed", kStateCommitting, false, 0, true, "two\nlines", kStateCommitting,
       0, true, "a single-line operator reason is required (max 512 bytes)"},
      {"reason with a carriage return", kStateCommitting, false, 0, true, "a\rb",
       kStateCommitting, 0, true, "a single-line operator reason is required (max 512 bytes)"},
      {"blank reason", kStateCommitting, false, 0, true, "  ", kStateCommitting, 0, true,
       "a single-line operator reason is required (max 512 bytes)"},
      {"reason too long", kStateCommitting, false, 0, true, std::string(513, 'r'),
       kStateCommitting, 0, true, "a single-line operator reason is required (max 512 bytes)"},
      {"longest reason", kStateCommitting, false, 0, true, std::string(512, 'r'), kStateRejected,
       0, true, ""},
      {"other state", "RECEIVING", false, 42, false, "", "RECEIVING", 0, true,
       "operation state cannot be reconciled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the directory drops the last case's record and audits, so the count of one audit
    // holds for each settled case. Stored then relies on Put to bring the directory back.
    fs::remove_all(appender_.Ledger.Dir);
    const Record before = Stored(c.state, c.no_changes);
    const std::string before_text = ReadText(File());
    log_->revisions = {{std::string(kRequest), c.found}};
    log_->searches = 0;
    base::Result<Record> settled =
        appender_.Reconcile(base::Background(), kRequest, c.retry, c.reason);
    base::Result<std::optional<Record>> stored = appender_.Ledger.Lookup(kRequest);
    ASSERT_TRUE(stored && stored->has_value());
    // A refused case must leave the record file byte for byte as it was and write no audit.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().text(), c.want_error);
      EXPECT_EQ(ReadText(File()), before_text);
      EXPECT_TRUE(Audits().empty());
      continue;
    }
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(settled->state, c.want_state);
    EXPECT_EQ(settled->revision, c.want_revision);
    EXPECT_EQ(settled->recovery_fenced, c.want_fenced);
    // Only a committed record gains a final path; the rejected ones keep it empty.
    EXPECT_EQ(settled->final_path, c.want_state == kStateCommitted ? before.path : "");
    EXPECT_EQ(log_->searched_repo, "/srv/repos/repo-1");
    // The search starts after revision 0 although the record has before_revision 17.
    EXPECT_EQ(log_->searched_after, 0);
    // updated_at is the one field in which the stored record may differ from the returned one, so
    // it is levelled before the comparison.
    Record planned = *settled;
    planned.updated_at = (*stored)->updated_at;
    EXPECT_EQ(**stored, planned);
    const std::vector<RecoveryAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].UID, static_cast<std::int64_t>(::geteuid()));
    EXPECT_EQ(audits[0].Reason, c.reason);
    // The audit holds both sides of the change: the record as stored before and the settled one.
    EXPECT_EQ(audits[0].Before, before);
    EXPECT_EQ(audits[0].Planned, *settled);
  }
}

TEST_F(ReconcileTest, RefusalsBeforeAnyDecision) {
  const Record committed = [&] {
    Record r = Stored(kStateCommitted);
    return r;
  }();
  const std::string text = ReadText(File());
  // An already committed record comes back unchanged, and the log is not searched at all.
  base::Result<Record> same = appender_.Reconcile(base::Background(), kRequest, false, "");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, committed);
  EXPECT_EQ(log_->searches, 0);

  // Success is turned into the word "settled", so a call that wrongly succeeds shows up as a text
  // mismatch.
  auto error_of = [&](std::string_view id) {
    base::Result<Record> r = appender_.Reconcile(base::Background(), id, false, "");
    return r ? std::string("settled") : r.error().text();
  };
  EXPECT_EQ(error_of("6F1D2C3B-4A59-4E8F-9B7A-0C1D2E3F4A5B"), "canonical request UUID required");
  EXPECT_EQ(error_of("../x"), "canonical request UUID required");
  // Well formed but differing in its last digit, so the id passes the format check and fails at
  // the lookup.
  EXPECT_EQ(error_of("6f1d2c3b-4a59-4e8f-9b7a-0c1d2e3f4a5c"), "operation not found");
  // A record filed under another request's name.
  const std::string other = "6f1d2c3b-4a59-4e8f-9b7a-0c1d2e3f4a5d";
  // The file name says one id while the content still says kRequest.
  WriteText(appender_.Ledger.Dir + "/" + other + ".json", text);
  EXPECT_EQ(error_of(other), "record identity mismatch");

  Stored(kStateCommitting);
  {
    // The lock lasts as long as this block; if it outlived it, the checks below would stop at
    // "operation busy" too.
    base::Result<base::Fd> held = appender_.Ledger.lockOperation(kRequest);
    ASSERT_TRUE(held);
    const std::string busy = error_of(kRequest);
    EXPECT_TRUE(busy.starts_with("operation busy or lock unavailable: ")) << busy;
  }
  appender_.Authority = std::make_shared<OneRepository>();
  Record foreign = Stored(kStateCommitting);
  foreign.repo_id = "repo-2";
  ASSERT_FALSE(appender_.Ledger.Put(foreign));
  EXPECT_EQ(error_of(kRequest), "mobile: access denied");
  Stored(kStateCommitting);
  // Log adds RequestFinder to the stub reader; the plain stub offers no such search.
  appender_.Reader = std::make_shared<testing::StubReader>();
  EXPECT_EQ(error_of(kRequest), "recovery reader unavailable");
  EXPECT_TRUE(Audits().empty());
}

// The ledger refuses the settled record after its audit was written: the
// audit stays, the record is as it was, and a repeat writes a new audit.
TEST_F(ReconcileTest, StoreFailingAfterTheAudit) {
  Stored(kStateCommitting);
  const std::string before = ReadText(File());
  log_->revisions = {{std::string(kRequest), 42}};
  // The hook takes the place of the ledger's store and fails; setting it to null further down
  // brings the ordinary store back.
  appender_.StoreSettled = [](Record&) { return base::Error::New("disk gone"); };
  base::Result<Record> failed = appender_.Reconcile(base::Background(), kRequest, false, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk gone");
  EXPECT_EQ(ReadText(File()), before);
  ASSERT_EQ(Audits().size(), 1u);
  appender_.StoreSettled = nullptr;
  base::Result<Record> settled = appender_.Reconcile(base::Background(), kRequest, false, "");
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(settled->revision, 42);
  // The second audit has a file name of its own and does not overwrite the one left by the failed
  // attempt.
  EXPECT_EQ(Audits().size(), 2u);
}

}  // namespace
}  // namespace torvex::mobileworker
