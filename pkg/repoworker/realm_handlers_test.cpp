#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "pkg/control/v1/realm.hpp"
#include "pkg/repoworker/ticket_testing.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;

// kRealm is the session's own realm and kOther the realm that receives grants. The table in
// UnboundAnswers spells out the values of kOther and kRepo again, so a change here has to be made
// there too.
constexpr const char* kClient = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOther = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kRepo = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";

using testing::kTicketRequest;
using testing::MakeTicket;

// Answers as configured and counts the calls.
struct StandIn : RealmGrantAuthority,
                 RealmPublicBrandingAuthority,
                 RepositoryEditingPolicyAuthority,
                 RealmAliasStore {
  // Mutable because the overrides are const and still have to count.
  mutable int calls = 0;
  base::Error next;  // the refusal of the next call, once

  // Runs first in each override, so refused calls are counted as well. It hands out next and
  // empties it; an empty error tests false, and the override then goes on to its success value.
  // The const_cast is allowed because the object itself is created non-const.
  base::Error take() const {
    ++calls;
    base::Error e = next;
    const_cast<StandIn*>(this)->next = {};
    return e;
  }
  // Echoes its arguments, so a test can see which recipient, repository and access the handler
  // passed on.
  base::Result<RealmGrantRecord> Grant(const base::Context&, const std::string& owner,
                                       const std::string& recipient, const std::string& repo,
                                       const std::string& access) const override {
    if (base::Error e = take()) return base::Fail(e);
    RealmGrantRecord g;
    g.repo_id = repo;
    g.owner_realm_id = owner;
    g.recipient_realm_id = recipient;
    g.access = access;
    g.state = "active";
    return g;
  }
  base::Result<RealmGrantRecord> RevokeGrant(const base::Context&, const std::string& owner,
                                             const std::string& recipient,
                                             const std::string& repo) const override {
    if (base::Error e = take()) return base::Fail(e);
    RealmGrantRecord g;
    g.repo_id = repo;
    g.owner_realm_id = owner;
    g.recipient_realm_id = recipient;
    g.access = "rw";  // the handler must not pass it on
    g.state = "revoked";
    return g;
  }
  base::Result<std::vector<RealmGrantRecipient>> ListGrantRecipients(
      const base::Context&, const std::string&, const std::string&) const override {
    if (base::Error e = take()) return base::Fail(e);
    // One fixed row whatever the arguments, so an empty list in a test proves that this was not
    // called.
    return std::vector<RealmGrantRecipient>{{kOther, "other", "r", "active"}};
  }
  base::Result<std::string> SetRealmDirectoryVisibility(const base::Context&, const std::string&,
                                                        const std::string& v) const override {
    if (base::Error e = take()) return base::Fail(e);
    return v;
  }
  base::Result<realmbranding::Branding> RealmPublicBranding(const base::Context&,
                                                            const std::string&) const override {
    if (base::Error e = take()) return base::Fail(e);
    realmbranding::Branding b;
    b.leading_color = "#FF6A00";
    return b;
  }
  base::Result<realmbranding::Branding> SetRealmPublicBranding(
      const base::Context&, const std::string&, const realmbranding::Branding& b) const override {
    if (base::Error e = take()) return base::Fail(e);
    return b;
  }
  base::Result<std::string> SetRepositoryEditingPolicy(const base::Context&, const std::string&,
                                                       const std::string&,
                                                       const std::string& p) const override {
    if (base::Error e = take()) return base::Fail(e);
    // Returns something other than the request for "free", which shows whether the handler answers
    // with the authority's value or merely repeats the payload.
    return p == "free" ? "" : p;
  }
  base::Result<std::string> Claim(const base::Context&, const std::string&,
                                  const std::string& alias) const override {
    if (base::Error e = take()) return base::Fail(e);
    return alias;
  }
  base::Result<std::map<std::string, std::string>> Resolve(
      const base::Context&, const std::vector<std::string>&) const override {
    if (base::Error e = take()) return base::Fail(e);
    return std::map<std::string, std::string>{};
  }
};

class RealmHandlersTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on a working
  // store and worker.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("realm-handlers-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto store = NewFileStore(dir_ + "/results");
    ASSERT_TRUE(store);
    worker_.Store = std::shared_ptr<ResultStore>(std::move(*store));
    // A fixed clock keeps the times in the results the same from run to run.
    worker_.Now = [] { return base::Time::FromUnix(1767225600); };
    stand_in_ = std::make_shared<StandIn>();
    // The same object fills all four slots, so a single next and a single calls cover whichever
    // authority a ticket reaches.
    worker_.Grants = stand_in_;
    worker_.Branding = stand_in_;
    worker_.EditingPolicies = stand_in_;
    worker_.Aliases = stand_in_;
    session_.ClientID = kClient;
    session_.RealmID = kRealm;
    session_.CanCreateRepositories = true;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A refusal is a normal Result with an error status, so the error half of the pair must be empty
  // even in tests that expect a refusal.
  v1::Result Answer(const v1::Ticket& t) {
    auto [result, err] = worker_.Handle(base::Background(), session_, t);
    EXPECT_FALSE(err) << err.text();
    return result;
  }
  // Looks up the saved answer by operation id and type. nullopt means that none was saved; a load
  // that fails also returns it, but marks the test as failed first.
  std::optional<v1::Result> Stored(const v1::Ticket& t) {
    auto r = worker_.Store->Load(t.operation_id, t.type);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  std::string dir_;
  Worker worker_;
  Session session_;
  std::shared_ptr<StandIn> stand_in_;
};

const std::string kGrant = std::string(R"({"repo_id":")") + kRepo + R"(","recipient_realm_id":")" +
                           kOther + R"(","access":"rw"})";
const std::string kRevoke =
    std::string(R"({"repo_id":")") + kRepo + R"(","recipient_realm_id":")" + kOther + R"("})";

TEST_F(RealmHandlersTest, GrantIsStoredAndReplayed) {
  v1::Ticket t = MakeTicket("GRANT_ACCESS", kGrant);
  v1::Result first = Answer(t);
  ASSERT_EQ(first.status, v1::kStatusOk);
  v1::RealmGrantResult body;
  // Decode returns an error, so false is the good outcome.
  ASSERT_FALSE(base::json::Decode(first.result.text, body));
  EXPECT_EQ(body.repo_id, kRepo);
  EXPECT_EQ(body.recipient_realm_id, kOther);
  EXPECT_EQ(body.access, "rw");
  EXPECT_EQ(body.state, "active");
  v1::RealmGrantResult replayed;
  ASSERT_FALSE(base::json::Decode(Answer(t).result.text, replayed));
  EXPECT_EQ(replayed, body);
  // Two answers but one call: the second came from the store.
  EXPECT_EQ(stand_in_->calls, 1);
}

TEST_F(RealmHandlersTest, RevokeHasNoAccessAndBarrierFailuresStayRepeatable) {
  v1::Ticket t = MakeTicket("REVOKE_ACCESS", kRevoke);
  // The typed error is what marks this as a session barrier failure; the text alone is just passed
  // through to the answer.
  stand_in_->next = base::Error::Typed(SessionBarrierFailure{},
                                       "policy unchanged: session shutdown not acknowledged: x");
  v1::Result refused = Answer(t);
  ASSERT_EQ(refused.status, v1::kStatusError);
  EXPECT_EQ(refused.error->code, "REALM_GRANT_REJECTED");
  EXPECT_EQ(refused.error->message, "policy unchanged: session shutdown not acknowledged: x");
  EXPECT_FALSE(Stored(t));
  // The same ticket again. next was emptied by the refused call, so the authority now succeeds,
  // which it could not show if the refusal had been saved.
  v1::Result done = Answer(t);
  ASSERT_EQ(done.status, v1::kStatusOk);
  // Searches the raw JSON, so the key itself must be missing, not just its value.
  EXPECT_EQ(done.result.text.find("access"), std::string::npos);
  EXPECT_TRUE(Stored(t));

  // Other refusals are the operation's final answer.
  v1::Ticket other =
      MakeTicket("REVOKE_ACCESS", kRevoke, kTicketRequest, "77777777-2222-4333-8444-555555555555");
  // This ticket has an operation id of its own; with that of t it would meet the answer already
  // saved above.
  stand_in_->next = base::Error::New("authenticated realm does not own repository");
  EXPECT_EQ(Answer(other).error->message, "authenticated realm does not own repository");
  EXPECT_TRUE(Stored(other));
  // next is empty by now, so a fresh call would succeed. Getting the refusal again shows that it
  // was replayed.
  EXPECT_EQ(Answer(other).error->message, "authenticated realm does not own repository");
  // The barrier refusal, the revoke that worked and the first refusal of other make three; the
  // replay adds none.
  EXPECT_EQ(stand_in_->calls, 3);
}

TEST_F(RealmHandlersTest, DemoPolicy) {
  worker_.Demo = true;
  const struct {
    const char* type;
    std::string payload;
    const char* code;  // empty: success
  } cases[] = {
      {"GRANT_ACCESS", kGrant, "DEMO_POLICY"},
      {"REVOKE_ACCESS", kRevoke, ""},
      {"LIST_GRANT_RECIPIENTS", "{}", ""},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"listed"})", "DEMO_POLICY"},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"hidden"})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.payload);
    // The counter gives each case its own operation id, 99999990 for the first and 99999994 for
    // the fifth, so no case meets another's saved answer. The first group keeps its eight digits
    // for up to ten cases.
    const std::string op = "9999999" + std::to_string(n++) + "-2222-4333-8444-555555555555";
    v1::Result r = Answer(MakeTicket(c.type, c.payload, kTicketRequest, op));
    // Tests the first character, which is the terminating zero for an empty code.
    if (*c.code) {
      ASSERT_EQ(r.status, v1::kStatusError);
      EXPECT_EQ(r.error->code, c.code);
    } else {
      EXPECT_EQ(r.status, v1::kStatusOk);
    }
  }
  // The loop checked just the status of this type; here the text must show an empty list and not a
  // missing field.
  EXPECT_EQ(Answer(MakeTicket("LIST_GRANT_RECIPIENTS", "{}", kTicketRequest,
                              "66666666-2222-4333-8444-555555555555"))
                .result.text,
            R"({"recipients":[]})");
  EXPECT_EQ(stand_in_->calls, 2);  // revoke and hidden; the directory is not read
}

// Covers answers that are success-unsaved or carry a refusal, one authority call per row. The row
// refused with "secret" expects the fixed directory text, so the authority's wording must not show
// through, while the branding row expects it word for word.
TEST_F(RealmHandlersTest, UnboundAnswers) {
  const struct {
    const char* type;
    const char* payload;
    base::Error refusal;
    const char* want;  // result text, or code and message
  } cases[] = {
      {"LIST_GRANT_RECIPIENTS",
       "{}",
       {},
       R"({"recipients":[{"realm_id":"bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee","alias":"other","access":"r","state":"active"}]})"},
      {"LIST_GRANT_RECIPIENTS", "{}", base::Error::New("secret"),
       "REALM_DIRECTORY_UNAVAILABLE realm directory is unavailable"},
      {"GET_REALM_PUBLIC_BRANDING", "{}", {}, R"({"branding":{"leading_color":"#FF6A00"}})"},
      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_color":"#00AA00"}})",
       base::Error::New("leading color must use #RRGGBB"),
       "REALM_BRANDING_REJECTED leading color must use #RRGGBB"},
      {"SET_REPOSITORY_EDITING_POLICY",
       R"({"repo_id":"cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee","policy":"free"})",
       {},
       R"({"repo_id":"cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee","policy":""})"},
      {"CLAIM_REALM_ALIAS", R"({"alias":"taken"})", base::Error::New("realm alias is unavailable"),
       "REALM_ALIAS_REJECTED realm alias cannot be assigned"},
      {"RESOLVE_OWNER_LABELS",
       R"({"owner_ids":["dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee"]})",
       {},
       R"({"labels":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.want);
    // Assigned in each round, also when empty, so a refusal cannot carry over from the row before.
    stand_in_->next = c.refusal;
    v1::Result r = Answer(MakeTicket(c.type, c.payload));
    if (r.status == v1::kStatusOk) {
      std::string compact = r.result.text;
      // Makes the comparison independent of how the JSON is laid out. Spaces inside values go too,
      // so a want for a success must be written without any.
      std::erase_if(compact, [](char ch) { return ch == ' ' || ch == '\n'; });
      EXPECT_EQ(compact, c.want);
    } else {
      EXPECT_EQ(r.error->code + " " + r.error->message, c.want);
    }
    // The rows do not choose an operation id, and the first two share a type. Starting again with
    // an empty store keeps an answer saved in one round from being replayed in the next.
    fs::remove_all(dir_ + "/results");
    auto store = NewFileStore(dir_ + "/results");
    ASSERT_TRUE(store);
    worker_.Store = std::shared_ptr<ResultStore>(std::move(*store));
  }
}

TEST_F(RealmHandlersTest, EditingPolicyRefusalIsNotStored) {
  v1::Ticket t =
      MakeTicket("SET_REPOSITORY_EDITING_POLICY",
                 R"({"repo_id":"cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee","policy":"lock_required"})");
  stand_in_->next = base::Error::New("requester is not the active repository owner");
  EXPECT_EQ(Answer(t).error->code, "EDITING_POLICY_REJECTED");
  // With the authority gone, the same ticket must now give the other code; a replay of the first
  // refusal would still say REJECTED.
  worker_.EditingPolicies = nullptr;
  EXPECT_EQ(Answer(t).error->code, "EDITING_POLICY_UNAVAILABLE");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/results")) {
    // Adds one for each regular file whose path contains "EDITING". Neither of the two refusals
    // may leave such a file.
    files += e.is_regular_file() && e.path().string().find("EDITING") != std::string::npos;
  }
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace torvex::repoworker
