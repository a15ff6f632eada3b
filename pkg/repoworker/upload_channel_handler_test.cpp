/*
 * Checks Worker::uploadChannel against a recording service that notes each call as a line and
 * gives back prepared answers. The fixture puts that service into the worker before each test, and
 * the tests then send tickets, mostly through the fixture's Handle and in one case straight to the
 * method. They compare the recorded calls, the result or error, and whether Stored finds a saved
 * result for the ticket type. A separate test covers the plural forms in quarantinePurgeMessage.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "pkg/control/v1/upload_channels.hpp"
#include "pkg/repoworker/channel_handler_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace v1 = control::v1;
using testing::ChannelHandlerTest;
using testing::kHandlerRealm;
using testing::MakeTicket;

constexpr const char* kRepo = testing::kHandlerRepo;
constexpr char kShelf[] = "7c7c7c7c-2222-4333-8444-555555555555";
constexpr const char* kChannel = testing::kHandlerChannel;
constexpr char kUpload[] = "dddddddd-0000-4000-8000-000000000001";

// Remembers each call as one line and answers what it is told.
class StandInUploads final : public UploadChannelService {
 public:
  base::Result<v1::UploadChannelResult> Create(
      const base::Context&, const std::string& op, const std::string& realm,
      const v1::UploadChannelDeclaration& d) const override {
    // Only the slug and the kind of the declaration are recorded, so a change in its other fields,
    // such as the recipients, would not show in these tests.
    calls.push_back(fmt::format("Create {} {} {} {}", op, realm, d.slug, d.kind));
    return channel("active");
  }
  base::Result<v1::UploadChannelResult> Delete(const base::Context&, const std::string& realm,
                                               const std::string& id) const override {
    calls.push_back(fmt::format("Delete {} {}", realm, id));
    return channel("deleted");
  }
  base::Result<v1::FetchQuarantineResult> FetchQuarantine(const base::Context&,
                                                          const std::string& realm,
                                                          const std::string& id) const override {
    calls.push_back(fmt::format("FetchQuarantine {} {}", realm, id));
    if (fail) return base::Fail(fail);
    // The three bytes and the 47 hours come back in the exact JSON that the repeated fetch is
    // compared with.
    return v1::FetchQuarantineResult{id, "eicar.com", {'X', '5', 'O'}, 47};
  }
  base::Result<std::string> HideQuarantine(const base::Context&, const std::string& realm,
                                           const std::string& id) const override {
    calls.push_back(fmt::format("HideQuarantine {} {}", realm, id));
    if (fail) return base::Fail(fail);
    return id;
  }
  base::Result<v1::ListUploadChannelsResult> List(const base::Context&, const std::string& realm,
                                                  const std::string& repo) const override {
    calls.push_back(fmt::format("List {} {}", realm, repo));
    if (fail) return base::Fail(fail);
    return listed;
  }
  base::Result<v1::ListQuarantineResult> ListQuarantine(const base::Context&,
                                                        const std::string& realm) const override {
    calls.push_back(fmt::format("ListQuarantine {}", realm));
    if (fail) return base::Fail(fail);
    return v1::ListQuarantineResult{};
  }
  base::Result<std::pair<std::string, std::vector<v1::ShelfItem>>> ListShelf(
      const base::Context&, const std::string& realm, const std::string& id) const override {
    calls.push_back(fmt::format("ListShelf {} {}", realm, id));
    if (fail) return base::Fail(fail);
    return std::pair{id, std::vector<v1::ShelfItem>{}};
  }
  base::Result<v1::UploadChannelResult> Revoke(const base::Context&, const std::string& realm,
                                               const std::string& id) const override {
    calls.push_back(fmt::format("Revoke {} {}", realm, id));
    return channel("revoked");
  }
  base::Result<v1::UploadChannelResult> Update(
      const base::Context&, const std::string& op, const std::string& realm, const std::string& id,
      const v1::UploadChannelDeclaration& d) const override {
    calls.push_back(fmt::format("Update {} {} {} {}", op, realm, id, d.slug));
    return channel("active");
  }

  // Shared answer of Create, Update, Revoke and Delete, which differ only in the state. They
  // record their line before coming here, so a call that is told to fail is still counted.
  base::Result<v1::UploadChannelResult> channel(std::string state) const {
    if (fail) return base::Fail(fail);
    v1::UploadChannelResult r;
    r.channel_id = kChannel;
    r.alias = "acme";
    r.slug = "inbox";
    r.state = std::move(state);
    r.upload_repo_id = kShelf;
    return r;
  }

  // Mutable because the service's methods are const and still have to record themselves.
  mutable std::vector<std::string> calls;
  // An empty error lets the calls succeed. Once set, it makes each following call fail until a
  // test replaces it.
  base::Error fail;
  // List returns a copy, so what the handler blanks in its answer does not change this value for
  // the next call.
  v1::ListUploadChannelsResult listed;
};

// In these format strings a doubled brace gives one literal brace, and the single pair takes the
// id.
const std::string kCreate = fmt::format(
    R"({{"authority_repo_id":"{}","slug":"inbox","kind":"slots","recipients":["a@example.org"]}})",
    kRepo);
const std::string kByChannel = fmt::format(R"({{"channel_id":"{}"}})", kChannel);
const std::string kByUpload = fmt::format(R"({{"upload_id":"{}"}})", kUpload);

class UploadChannelHandlerTest : public ChannelHandlerTest {
 protected:
  void SetUp() override {
    ChannelHandlerTest::SetUp();
    // The fixture and the worker hold the same object, so a test can change fail or listed after
    // setup and read calls once the ticket is handled.
    uploads_ = std::make_shared<StandInUploads>();
    worker_.UploadChannels = uploads_;
  }
  std::shared_ptr<StandInUploads> uploads_;
};

TEST_F(UploadChannelHandlerTest, EachTypeCallsItsOperation) {
  const std::string op = testing::kTicketOperation;
  // Each row holds the ticket type, its payload, the one line the service must have recorded, and
  // whether a saved result must exist afterwards.
  const struct {
    std::string type, payload, call;
    bool stored;
  } cases[] = {
      {"LIST_SHELF", kByChannel, fmt::format("ListShelf {} {}", kHandlerRealm, kChannel), true},
      {"HIDE_QUARANTINE", kByUpload, fmt::format("HideQuarantine {} {}", kHandlerRealm, kUpload),
       true},
      {"LIST_QUARANTINE", "{}", fmt::format("ListQuarantine {}", kHandlerRealm), true},
      // The file itself is a read: never kept under the operation.
      {"FETCH_QUARANTINE", kByUpload, fmt::format("FetchQuarantine {} {}", kHandlerRealm, kUpload),
       false},
      {"LIST_UPLOAD_CHANNELS", fmt::format(R"({{"authority_repo_id":"{}"}})", kRepo),
       fmt::format("List {} {}", kHandlerRealm, kRepo), true},
      {"CREATE_UPLOAD_CHANNEL", kCreate, fmt::format("Create {} {} inbox slots", op, kHandlerRealm),
       true},
      {"UPDATE_UPLOAD_CHANNEL",
       fmt::format(R"({{"channel_id":"{}","authority_repo_id":"{}","slug":"other",)"
                   R"("recipients":["a@example.org"]}})",
                   kChannel, kRepo),
       fmt::format("Update {} {} {} other", op, kHandlerRealm, kChannel), true},
      {"REVOKE_UPLOAD_CHANNEL", kByChannel, fmt::format("Revoke {} {}", kHandlerRealm, kChannel),
       true},
      {"DELETE_UPLOAD_CHANNEL", kByChannel, fmt::format("Delete {} {}", kHandlerRealm, kChannel),
       true},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so the comparison below also proves that no second call was made.
    uploads_->calls.clear();
    // All rows use the default operation and request ids, so the saved results are looked up by
    // ticket type.
    auto [result, err] = Handle(MakeTicket(c.type, c.payload));
    ASSERT_FALSE(err) << c.type << ": " << err.text();
    EXPECT_EQ(result.status, "ok") << c.type;
    EXPECT_EQ(uploads_->calls, std::vector<std::string>{c.call});
    EXPECT_EQ(Stored(c.type).has_value(), c.stored) << c.type;
  }
  // A repeated fetch reads again.
  uploads_->calls.clear();
  auto [again, err] = Handle(MakeTicket("FETCH_QUARANTINE", kByUpload));
  ASSERT_FALSE(err) << err.text();
  // The text is compared whole, including the order of the members. The bytes X, 5 and O are 0x58
  // 0x35 0x4F, which is WDVP in base64.
  EXPECT_EQ(again.result.text, fmt::format(R"({{"upload_id":"{}","original_name":"eicar.com",)"
                                           R"("payload":"WDVP","remaining_hours":47}})",
                                           kUpload));
  // One new call shows that the second fetch went to the service and was not answered from a saved
  // result.
  EXPECT_EQ(uploads_->calls.size(), 1u);
}

TEST_F(UploadChannelHandlerTest, RefusalsAreStoredAndOtherFailuresRetried) {
  // The wrapped error still counts as ErrUploadChannelRejected, but its detail, "not yours", must
  // not turn up in the message checked below.
  uploads_->fail = base::Error::Wrapping(ErrUploadChannelRejected,
                                         "upload channel request "
                                         "rejected: not yours");
  auto [rejected, err] = Handle(MakeTicket("LIST_SHELF", kByChannel));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(rejected.error->code, "UPLOAD_CHANNEL_REJECTED");
  EXPECT_EQ(rejected.error->message, "upload channel request was rejected");
  EXPECT_TRUE(Stored("LIST_SHELF").has_value());

  // This error does not wrap the rejection, so the handler takes the retry path and passes the
  // text on unchanged.
  uploads_->fail = base::Error::New("quarantine item not found");
  // A successful hide is saved and a successful fetch is not, yet a failure of either must leave
  // nothing saved, or a later attempt would find the failure as its final answer.
  for (const char* type : {"FETCH_QUARANTINE", "HIDE_QUARANTINE"}) {
    auto [retry, retry_err] = Handle(MakeTicket(type, kByUpload));
    ASSERT_FALSE(retry_err) << retry_err.text();
    EXPECT_EQ(retry.error->code, "UPLOAD_CHANNEL_RETRY");
    EXPECT_EQ(retry.error->message, "quarantine item not found");
    EXPECT_FALSE(Stored(type).has_value());
  }
}

TEST_F(UploadChannelHandlerTest, NoResultForAnUndecodablePayload) {
  // Calls the worker directly to see the error half of the answer. The array given where
  // channel_id needs a string makes decoding fail, and the empty call list shows that this happens
  // before the service is reached.
  auto [none, err] = worker_.uploadChannel(base::Background(), session_,
                                           MakeTicket("LIST_SHELF", R"({"channel_id":[]})"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(uploads_->calls.empty());
  // The quarantine listing never reads its payload.
  auto [listed, list_err] = worker_.uploadChannel(base::Background(), session_,
                                                  MakeTicket("LIST_QUARANTINE", "not json"));
  EXPECT_FALSE(list_err) << list_err.text();
  // This type matches no branch, so it falls through to the last one, although its payload is good
  // JSON and the service is present.
  auto [other, other_err] =
      worker_.uploadChannel(base::Background(), session_, MakeTicket("LIST_PUBLIC_SHARES", "{}"));
  EXPECT_EQ(other_err.text(), "unsupported upload channel ticket");
}

TEST_F(UploadChannelHandlerTest, ListingShowsInvitationsOnlyWhenAsked) {
  v1::UploadChannelSummary s;
  s.invitation_message = "drop files here";
  s.channel_id = kChannel;
  s.authority_repo_id = kRepo;
  s.upload_repo_id = kShelf;
  s.alias = "acme";
  s.slug = "inbox";
  s.kind = "shelf";
  s.state = "active";
  s.recipients = {"a@example.org"};
  s.collision_policy = "deny";
  s.updated_at = "2026-01-01T00:00:00Z";
  // The service allows managing invitations in both rounds, so a false flag in the first round can
  // only come from the handler.
  uploads_->listed.can_manage_invitations = true;
  uploads_->listed.channels = {s};
  // Listings are saved under their operation, so each round needs its own id. The counter padded
  // to twelve digits gives an ending of 000000000001 and then 000000000002.
  int n = 0;
  for (bool include : {false, true}) {
    auto [listed, err] = Handle(MakeTicket(
        "LIST_UPLOAD_CHANNELS",
        fmt::format(R"({{"include_invitations":{},"authority_repo_id":"{}"}})", include, kRepo),
        testing::kTicketRequest, fmt::format("99999999-2222-4333-8444-{:012}", ++n)));
    ASSERT_FALSE(err) << err.text();
    v1::ListUploadChannelsResult got;
    // Decode returns an error, so false means that the text was read.
    ASSERT_FALSE(base::json::Decode(listed.result.text, got));
    EXPECT_EQ(got.can_manage_invitations, include);
    ASSERT_EQ(got.channels.size(), 1u);
    EXPECT_EQ(got.channels[0].invitation_message, include ? "drop files here" : "");
    // The listing must not contain this prefix anywhere in its text, whether or not invitations
    // were asked for.
    EXPECT_EQ(listed.result.text.find("quarantine_"), std::string::npos);
  }
}

TEST_F(UploadChannelHandlerTest, WithoutTheServiceTheUnavailabilityIsStored) {
  // Takes away the service that SetUp put in. One ticket with an empty payload and one with a full
  // payload must get the same saved answer.
  worker_.UploadChannels = nullptr;
  for (const auto& [type, payload] : {std::pair{"LIST_QUARANTINE", std::string("{}")},
                                      std::pair{"CREATE_UPLOAD_CHANNEL", kCreate}}) {
    auto [result, err] = Handle(MakeTicket(type, payload));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(result.error->code, "UPLOAD_CHANNEL_UNAVAILABLE");
    EXPECT_EQ(result.error->message, "upload channels are unavailable");
    EXPECT_TRUE(Stored(type).has_value());
  }
}

// One file takes "plik". Numbers ending in 2 to 4 take "pliki", except those ending in 12 to 14,
// and the others take "plików". So 22 and 104 go with 2, while 12, 21 and 111 go with 5. Zero
// gives an empty text.
TEST(QuarantinePurgeMessage, PolishPlurals) {
  EXPECT_EQ(quarantinePurgeMessage(0), "");
  EXPECT_EQ(quarantinePurgeMessage(1), "Usunięto z kwarantanny 1 plik po 48 godzinach.");
  for (int n : {2, 3, 4, 22, 104}) {
    EXPECT_EQ(quarantinePurgeMessage(n),
              fmt::format("Usunięto z kwarantanny {} pliki po 48 godzinach.", n));
  }
  for (int n : {5, 12, 13, 14, 21, 111}) {
    EXPECT_EQ(quarantinePurgeMessage(n),
              fmt::format("Usunięto z kwarantanny {} plików po 48 godzinach.", n));
  }
}

}  // namespace
}  // namespace torvex::repoworker
