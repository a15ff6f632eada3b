/*
 * Drives tickets for listing, creating, updating, revoking and deleting public shares through the
 * worker and checks what comes back. A service double stands behind `worker_.PublicShares`: it
 * logs the call it receives and answers from fields the test sets beforehand. The tests then look
 * at three places: that call log, the result or error handed back, and whether an answer was
 * stored for the ticket type. Stored answers matter because a repeated request is served from them
 * without reaching the service, so tests that send several tickets of one type either rely on that
 * replay or give the tickets different operation ids.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "pkg/control/v1/public_shares.hpp"
#include "pkg/repoworker/channel_handler_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace v1 = control::v1;
using testing::ChannelHandlerTest;
using testing::kHandlerRealm;
using testing::MakeTicket;

constexpr const char* kRepo = testing::kHandlerRepo;
constexpr const char* kChannel = testing::kHandlerChannel;

// Fills both the invitation message and the public URL, so that a listing which drops one of them
// can be told apart from a share that had none.
v1::PublicShareSummary Summary(const std::string& channel) {
  v1::PublicShareSummary s;
  s.invitation_message = "for the team";
  s.public_url = "https://files.example.org/acme/photos";
  s.channel_id = channel;
  s.repo_id = kRepo;
  s.alias = "acme";
  s.slug = "photos";
  s.state = "active";
  s.source_root = ".";
  s.updated_at = "2026-01-01T00:00:00Z";
  return s;
}

// Remembers each call as one line and answers what it is told.
class StandInShares final : public PublicShareService {
 public:
  base::Result<v1::PublicShareResult> Create(const base::Context&, const std::string& op,
                                             const std::string& realm,
                                             const v1::PublicShareDeclaration& d) const override {
    // `include_state` is logged as the last word, so a create ticket that asks for the receipt
    // ends in "true".
    calls.push_back(fmt::format("Create {} {} {} {}", op, realm, d.slug, d.include_state));
    return mutation();
  }
  base::Result<v1::PublicShareResult> Delete(const base::Context&, const std::string& realm,
                                             const std::string& channel) const override {
    calls.push_back(fmt::format("Delete {} {}", realm, channel));
    return mutation("deleted");
  }
  base::Result<std::vector<v1::PublicShareSummary>> List(const base::Context&,
                                                         const std::string& realm,
                                                         const std::string& repo) const override {
    calls.push_back(fmt::format("List {} {}", realm, repo));
    // The call is logged before the failure is returned, so a test can see that the service was
    // reached even when it failed.
    if (fail) return base::Fail(fail);
    return listed;
  }
  base::Result<v1::PublicShareResult> Revoke(const base::Context&, const std::string& realm,
                                             const std::string& channel) const override {
    calls.push_back(fmt::format("Revoke {} {}", realm, channel));
    return mutation("revoked");
  }
  base::Result<v1::PublicShareResult> Update(const base::Context&, const std::string& op,
                                             const std::string& realm, const std::string& channel,
                                             const v1::PublicShareDeclaration& d,
                                             bool keep) const override {
    // The last word here is `keep`, the ticket's `keep_password`, not `include_state` as in
    // Create.
    calls.push_back(fmt::format("Update {} {} {} {} {}", op, realm, channel, d.slug, keep));
    return mutation();
  }
  bool CanManageInvitations() const override { return can_manage; }

  // Builds the answer of the four changing operations from the `result` template. Create and
  // Update keep "active", while Revoke and Delete pass their own state. `result` must already hold
  // a receipt with a share, because both are dereferenced unchecked; SetUp provides them.
  base::Result<v1::PublicShareResult> mutation(const std::string& state = "active") const {
    if (fail) return base::Fail(fail);
    // Changes go to a copy, so a Delete that drops the share leaves the template whole for the
    // next call.
    v1::PublicShareResult r = result;
    r.state = state;
    // A deleted share has nothing left to describe, so the receipt stays but its share is emptied.
    // With "revoked" the share remains and carries the same state as the outer result.
    if (state == "deleted") {
      r.state_receipt->share.reset();
    } else {
      r.state_receipt->share->state = state;
    }
    return r;
  }

  // Mutable because the service interface is const, yet each override has to append to the log.
  mutable std::vector<std::string> calls;
  // Tests false while unset, which means success. Once set, the listing and the four changing
  // operations return it until a test replaces it.
  base::Error fail;
  bool can_manage = true;
  std::vector<v1::PublicShareSummary> listed;
  // Template for `mutation()`; its own `state` is overwritten there.
  v1::PublicShareResult result;
};

// Gives each test a worker wired to a fresh double and a session view with known repositories. The
// base SetUp runs first because `worker_` and `session_` are adjusted on top of it.
class PublicShareHandlerTest : public ChannelHandlerTest {
 protected:
  void SetUp() override {
    ChannelHandlerTest::SetUp();
    shares_ = std::make_shared<StandInShares>();
    v1::PublicShareResult& r = shares_->result;
    r.channel_id = kChannel;
    r.alias = "acme";
    r.slug = "photos";
    r.state = "active";
    r.recipient_deliveries = 2;
    v1::PublicShareSummary share = Summary(kChannel);
    // The share inside the receipt has no message or URL, unlike the ones tests put into `listed`.
    share.invitation_message.clear();
    share.public_url.clear();
    // The receipt does not contain "Photos", so a test that reads that name back proves it was
    // filled in from the session's repositories.
    r.state_receipt = v1::PublicShareStateReceipt{kHandlerRealm, kRepo, "", share};
    worker_.PublicShares = shares_;
    clientview::Repository other;
    other.repo_id = "7b7b7b7b-2222-4333-8444-555555555555";
    other.display_name = "Other";
    clientview::Repository mine;
    mine.repo_id = kRepo;
    mine.display_name = "Photos";
    // The wanted repository is neither first nor unique: taking the first entry would give
    // "Other", and the duplicate must not disturb the lookup.
    session_.Repositories = {other, mine, mine};
  }
  // The same object the worker holds, so a test can change `fail`, `listed` or `can_manage`
  // between tickets and read `calls` afterwards.
  std::shared_ptr<StandInShares> shares_;
};

// Doubled braces are fmt's escape for literal ones. `include_state` is true, which is why the
// create ticket logs "true" and gets a receipt back.
const std::string kCreate = fmt::format(
    R"({{"include_state":true,"repo_id":"{}","source_root":".","slug":"photos","object_map":[]}})",
    kRepo);

// Pairs each ticket type with the exact log line it must cause. The create and update lines also
// contain the ticket's operation id; the other three calls take none.
TEST_F(PublicShareHandlerTest, EachTypeCallsItsOperation) {
  const struct {
    std::string type, payload, call;
  } cases[] = {
      {"LIST_PUBLIC_SHARES", fmt::format(R"({{"repo_id":"{}"}})", kRepo),
       fmt::format("List {} {}", kHandlerRealm, kRepo)},
      {"CREATE_PUBLIC_SHARE", kCreate,
       fmt::format("Create {} {} photos true", testing::kTicketOperation, kHandlerRealm)},
      {"UPDATE_PUBLIC_SHARE",
       fmt::format(R"({{"channel_id":"{}","keep_password":true,"repo_id":"{}",)"
                   R"("source_root":".","slug":"photos","object_map":[]}})",
                   kChannel, kRepo),
       fmt::format("Update {} {} {} photos true", testing::kTicketOperation, kHandlerRealm,
                   kChannel)},
      {"REVOKE_PUBLIC_SHARE", fmt::format(R"({{"channel_id":"{}"}})", kChannel),
       fmt::format("Revoke {} {}", kHandlerRealm, kChannel)},
      {"DELETE_PUBLIC_SHARE", fmt::format(R"({{"channel_id":"{}"}})", kChannel),
       fmt::format("Delete {} {}", kHandlerRealm, kChannel)},
  };
  for (const auto& c : cases) {
    shares_->calls.clear();
    auto [result, err] = Handle(MakeTicket(c.type, c.payload));
    ASSERT_FALSE(err) << c.type << ": " << err.text();
    EXPECT_EQ(result.status, "ok") << c.type;
    // Comparing the whole log with a one-element vector fails on a second call as well as on a
    // wrong one, which is why the log is cleared at the start of each round.
    EXPECT_EQ(shares_->calls, std::vector<std::string>{c.call});
    // Every success is the operation's final answer.
    ASSERT_TRUE(Stored(c.type).has_value()) << c.type;
    EXPECT_EQ(Stored(c.type)->status, "ok");
  }
}

// Separates two kinds of service failure. One that wraps `ErrPublicShareRejected` is final and
// gets stored; another kind is reported as a retry and leaves nothing stored. In both cases `err`
// stays empty and the failure travels in `result.error`.
TEST_F(PublicShareHandlerTest, RefusalsAreStoredAndOtherFailuresRetried) {
  shares_->fail = base::Error::Wrapping(ErrPublicShareRejected,
                                        "public share request rejected: "
                                        "slug taken, secretly");
  auto [rejected, err] = Handle(MakeTicket("CREATE_PUBLIC_SHARE", kCreate));
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(rejected.error);
  EXPECT_EQ(rejected.error->code, "PUBLIC_SHARE_REJECTED");
  // The reason stays on the server.
  EXPECT_EQ(rejected.error->message, "public share request was rejected");
  ASSERT_TRUE(Stored("CREATE_PUBLIC_SHARE"));
  // The same request again is answered from the store, the service untouched.
  shares_->calls.clear();
  // `fail` is still set here, so the code alone would not prove a replay; the empty call log below
  // does.
  auto [replayed, replay_err] = Handle(MakeTicket("CREATE_PUBLIC_SHARE", kCreate));
  ASSERT_FALSE(replay_err);
  EXPECT_EQ(replayed.error->code, "PUBLIC_SHARE_REJECTED");
  EXPECT_TRUE(shares_->calls.empty());

  // This error does not wrap the rejection sentinel, so it maps to the retry code and, unlike a
  // rejection, its text is passed on unchanged.
  shares_->fail = base::Error::New("queue invitation: disk full");
  auto [retry, retry_err] =
      Handle(MakeTicket("REVOKE_PUBLIC_SHARE", fmt::format(R"({{"channel_id":"{}"}})", kChannel)));
  ASSERT_FALSE(retry_err);
  EXPECT_EQ(retry.error->code, "PUBLIC_SHARE_RETRY");
  EXPECT_EQ(retry.error->message, "queue invitation: disk full");
  EXPECT_FALSE(Stored("REVOKE_PUBLIC_SHARE"));
}

TEST_F(PublicShareHandlerTest, NoResultForAnUndecodablePayloadOrAnOversizedListing) {
  // Members the ticket rules let through but the payload record does not
  // know cannot reach the handler; a payload the record cannot read can only
  // be fed to the handler directly.
  v1::Ticket bad = MakeTicket("REVOKE_PUBLIC_SHARE", R"({"channel_id":7})");
  auto [none, err] = worker_.publicShare(base::Background(), session_, bad);
  EXPECT_TRUE(err);
  EXPECT_TRUE(shares_->calls.empty());
  EXPECT_FALSE(Stored("REVOKE_PUBLIC_SHARE"));

  // One entry more than the largest listing that is accepted. Zero-padding the counter to twelve
  // digits keeps the ids in UUID form, from ...000000000000 to ...000000001024.
  for (int i = 0; i < 1025; ++i) {
    shares_->listed.push_back(Summary(fmt::format("cccccccc-0000-4000-8000-{:012}", i)));
  }
  auto [big, big_err] =
      Handle(MakeTicket("LIST_PUBLIC_SHARES", fmt::format(R"({{"repo_id":"{}"}})", kRepo)));
  EXPECT_TRUE(big_err);
  EXPECT_FALSE(Stored("LIST_PUBLIC_SHARES"));
  // Drops the last entry to land exactly on the limit. The same ticket can be sent again because
  // the oversized attempt stored no answer that would be replayed.
  shares_->listed.resize(1024);
  auto [fits, fits_err] =
      Handle(MakeTicket("LIST_PUBLIC_SHARES", fmt::format(R"({{"repo_id":"{}"}})", kRepo)));
  EXPECT_FALSE(fits_err) << fits_err.text();
}

TEST_F(PublicShareHandlerTest, ListingShowsInvitationsOnlyWhenAsked) {
  const std::string plain = fmt::format(R"({{"repo_id":"{}"}})", kRepo);
  auto [empty, err] = Handle(MakeTicket("LIST_PUBLIC_SHARES", plain));
  ASSERT_FALSE(err) << err.text();
  // An empty listing is written as null, not as an empty array. The manage flag is absent although
  // `can_manage` is true, because invitations were not asked for.
  EXPECT_EQ(empty.result.text, R"({"shares":null})");

  shares_->listed = {Summary(kChannel)};
  const struct {
    bool include, can_manage;
    std::string message;
    bool flag;
  } cases[] = {{false, true, "", false},
               {true, true, "for the team", true},
               {true, false, "for the team", false}};
  int n = 0;
  for (const auto& c : cases) {
    shares_->can_manage = c.can_manage;
    // Gives the rounds operation ids ending in 1, 2 and 3, so that no round is answered with what
    // an earlier one stored.
    const std::string op = fmt::format("99999999-2222-4333-8444-{:012}", ++n);
    auto [listed, list_err] = Handle(
        MakeTicket("LIST_PUBLIC_SHARES",
                   fmt::format(R"({{"include_invitations":{},"repo_id":"{}"}})", c.include, kRepo),
                   testing::kTicketRequest, op));
    ASSERT_FALSE(list_err) << list_err.text();
    v1::ListPublicSharesResult got;
    ASSERT_FALSE(base::json::Decode(listed.result.text, got));
    ASSERT_EQ(got.shares.size(), 1u);
    EXPECT_EQ(got.shares[0].invitation_message, c.message);
    EXPECT_EQ(got.can_manage_invitations, c.flag);
    // The URL is expected in all three rounds; leaving out invitations hides the message but not
    // the link.
    EXPECT_EQ(got.shares[0].public_url, "https://files.example.org/acme/photos");
  }
}

// The double returns a receipt for every change, so whether one reaches the caller is decided by
// the handler from `include_state`.
TEST_F(PublicShareHandlerTest, ReceiptOnlyWhenAskedNamedFromTheView) {
  auto [with, err] = Handle(MakeTicket("CREATE_PUBLIC_SHARE", kCreate));
  ASSERT_FALSE(err) << err.text();
  v1::PublicShareResult got;
  ASSERT_FALSE(base::json::Decode(with.result.text, got));
  ASSERT_TRUE(got.state_receipt);
  EXPECT_EQ(got.state_receipt->repo_display_name, "Photos");
  EXPECT_EQ(got.recipient_deliveries, 2);

  // A repository the view does not hold keeps the name empty.
  session_.Repositories.clear();
  auto [unnamed, unnamed_err] = Handle(MakeTicket(
      "REVOKE_PUBLIC_SHARE", fmt::format(R"({{"channel_id":"{}","include_state":true}})", kChannel),
      testing::kTicketRequest, "99999999-2222-4333-8444-000000000002"));
  ASSERT_FALSE(unnamed_err) << unnamed_err.text();
  ASSERT_FALSE(base::json::Decode(unnamed.result.text, got));
  EXPECT_EQ(got.state_receipt->repo_display_name, "");

  auto [without, without_err] =
      Handle(MakeTicket("DELETE_PUBLIC_SHARE", fmt::format(R"({{"channel_id":"{}"}})", kChannel),
                        testing::kTicketRequest, "99999999-2222-4333-8444-000000000003"));
  ASSERT_FALSE(without_err) << without_err.text();
  // Searches the raw text because a decoded result could not tell a missing key from a null one.
  EXPECT_EQ(without.result.text.find("state_receipt"), std::string::npos);
}

// A worker without the service still gives a final answer: the unavailability is stored like a
// success. One reading and one changing type are tried, each with a payload valid for it.
TEST_F(PublicShareHandlerTest, WithoutTheServiceTheUnavailabilityIsStored) {
  worker_.PublicShares = nullptr;
  for (const char* type : {"LIST_PUBLIC_SHARES", "CREATE_PUBLIC_SHARE"}) {
    const std::string payload = std::string(type) == "CREATE_PUBLIC_SHARE"
                                    ? kCreate
                                    : fmt::format(R"({{"repo_id":"{}"}})", kRepo);
    auto [result, err] = Handle(MakeTicket(type, payload));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(result.error->code, "PUBLIC_SHARE_UNAVAILABLE");
    EXPECT_EQ(result.error->message, "public shares are unavailable");
    EXPECT_TRUE(Stored(type).has_value());
  }
}

}  // namespace
}  // namespace torvex::repoworker
