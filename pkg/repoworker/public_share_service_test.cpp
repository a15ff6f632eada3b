/*
 * Checks the share service from its pure helpers up to full requests. Link building, summaries,
 * receipts and error classification run on a record built in memory. One test lists shares through
 * a store whose authority reads repository records from a working copy on disk. The
 * ShareServiceTest fixture then sends mutations through a real store with a deliverer that counts
 * tokens and can be told to fail, which shows what reaches the store, what reaches the deliverer,
 * and which errors count as refusals.
 */
#include "pkg/repoworker/public_share_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "public-shares/channel/authority_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;
namespace channel = publicshares::channel;

constexpr char kRealm[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kRepo[] = "11111111-2222-4333-8444-555555555555";
constexpr char kChannel[] = "cccccccc-0000-4000-8000-000000000001";

// The share repeats the owner, repository and slug of the envelope around it, so the two agree.
// State is the one thing callers vary.
channel::Record ShareRecord(const std::string& state = "active") {
  channel::Record r;
  r.Schema = std::string(channel::kShareRecordSchema);
  r.ChannelID = kChannel;
  r.OwnerRealm = kRealm;
  r.RepoID = kRepo;
  r.Alias = "acme";
  r.Slug = "spring-photos";
  r.State = state;
  publicshares::manifest::Share s;
  s.InvitationMessage = "for the team";
  s.OwnerRealm = kRealm;
  s.RepoID = kRepo;
  s.SourceRoot = "docs";
  s.Slug = r.Slug;
  // A password verifier in the usual argon2id text form. The summary test searches for its
  // "argon2" prefix to show that it stays out of the listing.
  s.Password =
      "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
      "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ";
  s.DoNotFollow = 4;
  s.Objects = {{"abcdefghij012345", "docs/a.txt", "a.txt", 12}};
  r.Manifest = s;
  r.CreatedAt = base::Time::FromUnix(1'700'000'000);
  // The quarter second is there to show that fractions survive formatting: the summary must read
  // 20.25Z.
  r.UpdatedAt = base::Time::FromUnix(1'700'000'000, 250'000'000);
  // A revoked record also needs its revocation time.
  if (state == "revoked") r.RevokedAt = r.UpdatedAt;
  return r;
}

TEST(PublicShareRecipientURL, OnlyAPlainHttpsOrigin) {
  // An empty want means the base is refused. The accepted rows cover the optional final slash, a
  // port that has to be kept, characters that stay as they are, and escapes: the two UTF-8 bytes
  // C3 A9 become %C3%A9, while "?" and "#" become %3F and %23 so that they cannot start a query or
  // fragment.
  const struct {
    std::string base;
    std::string alias;
    std::string slug;
    std::string want;
  } cases[] = {
      {"https://files.example.org", "acme", "photos", "https://files.example.org/acme/photos"},
      {"https://files.example.org/", "acme", "photos", "https://files.example.org/acme/photos"},
      {"https://files.example.org:8443", "a.b_c-d~", "x$&+:=@y",
       "https://files.example.org:8443/a.b_c-d~/x$&+:=@y"},
      {"https://files.example.org", "a b/c", "\xC3\xA9?#", "https://files.example.org/a%20b%2Fc/%C3%A9%3F%23"},
      {"http://files.example.org", "acme", "photos", ""},
      {"https://files.example.org/links", "acme", "photos", ""},
      {"https://files.example.org/?q=1", "acme", "photos", ""},
      {"https://files.example.org/#top", "acme", "photos", ""},
      {"https://user@files.example.org", "acme", "photos", ""},
      {"https:files.example.org", "acme", "photos", ""},
      {"https://", "acme", "photos", ""},
      {"", "acme", "photos", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publicShareRecipientURL(c.base, c.alias, c.slug), c.want) << c.base;
  }
}

TEST(PublicShareSummaries, FromTheDeclarationAndTheEnvelope) {
  // The record is revoked on purpose: summaries leave out no state, so it must still yield a row.
  base::Result<std::vector<control::v1::PublicShareSummary>> rows =
      publicShareSummaries("https://files.example.org", {ShareRecord("revoked")});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const control::v1::PublicShareSummary& s = (*rows)[0];
  EXPECT_EQ(s.invitation_message, "for the team");
  EXPECT_EQ(s.public_url, "https://files.example.org/acme/spring-photos");
  EXPECT_EQ(s.channel_id, kChannel);
  EXPECT_EQ(s.state, "revoked");
  EXPECT_EQ(s.source_root, "docs");
  EXPECT_TRUE(s.password_protected);
  EXPECT_EQ(s.do_not_follow, 4);
  ASSERT_EQ(s.object_map.size(), 1u);
  EXPECT_EQ(s.object_map[0].repo_path, "docs/a.txt");
  EXPECT_EQ(s.object_map[0].size, 12);
  // 1'700'000'000 seconds is 22:13:20 UTC on that day; the 250'000'000 nanoseconds add .25, with
  // trailing zeros dropped.
  EXPECT_EQ(s.updated_at, "2023-11-14T22:13:20.25Z");
  // The verifier never leaves the record.
  base::Result<std::string> json = base::json::EncodeCompact(s);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("argon2"), std::string::npos);

  // The first record is complete, yet the call fails as a whole because the second lacks its
  // manifest.
  channel::Record bare = ShareRecord();
  bare.Manifest.reset();
  EXPECT_EQ(publicShareSummaries("", {ShareRecord(), bare}).error().text(),
            "public share channel record is incomplete");
  // No records is a success with no rows, even with an unusable base URL.
  EXPECT_TRUE(publicShareSummaries("", {})->empty());
}

TEST(ResultWithState, TheReceiptsShareIsTheListedSummaryWithoutItsMessage) {
  // The second base has a path, so its public_url is empty. The receipt has to equal the listed
  // row in that case too.
  for (const std::string base : {"https://files.example.org", "https://files.example.org/links"}) {
    base::Result<control::v1::PublicShareResult> made = resultWithState(base, 2, ShareRecord());
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->state_receipt && made->state_receipt->share);
    control::v1::PublicShareSummary listed = publicShareSummaries(base, {ShareRecord()})->front();
    EXPECT_EQ(listed.invitation_message, "for the team");
    // Clearing the message is the single change needed before the two compare equal, so any other
    // difference would show up as a failure.
    listed.invitation_message.clear();
    EXPECT_EQ(*made->state_receipt->share, listed) << base;
  }
  EXPECT_EQ(resultWithState("https://files.example.org", 0, ShareRecord())
                ->state_receipt->share->public_url,
            "https://files.example.org/acme/spring-photos");
  EXPECT_EQ(resultWithState("https://files.example.org/links", 0, ShareRecord())
                ->state_receipt->share->public_url,
            "");
}

TEST(ClassifyPublicShareError, StoreRefusalsAreTheClientsFault) {
  // The placeholder takes the text of the wrapped error, which gives the "list: " prefix expected
  // below. It also shows that classification sees through a wrapper and does not need the bare
  // error.
  const base::Error wrapped = base::Wrapf(channel::ErrForbidden, "list: {}");
  const base::Error rejected = classifyPublicShareError(wrapped);
  EXPECT_TRUE(rejected.is(ErrPublicShareRejected));
  // The original error remains in the text alone and can no longer be matched.
  EXPECT_FALSE(rejected.is(channel::ErrForbidden));
  EXPECT_EQ(rejected.text(),
            "public share request rejected: list: public share channel is not owned by requester");
  EXPECT_TRUE(classifyPublicShareError(channel::ErrNotFound).is(ErrPublicShareRejected));
  // An error that is no known refusal must come back equal, without prefix or wrapping.
  const base::Error disk = base::Error::New("read channels: I/O error");
  EXPECT_EQ(classifyPublicShareError(disk), disk);
}

// The service on a store whose authority is the service publisher reading
// a real working copy's repository records.
TEST(ChannelPublicShareService, ListsThroughThePublisher) {
  base::Result<std::string> dir = base::MakeTempDir("share-service-");
  ASSERT_TRUE(dir);
  const std::string wc = *dir + "/wc";
  // The repository record is what lets the authority decide: it names the owner and the state that
  // the calls below are tested against.
  repositoryRecord repo;
  repo.schema = std::string(kRepositoryRecordSchema);
  repo.repo_id = kRepo;
  repo.owner_realm_id = kRealm;
  repo.state = "active";
  repo.created_at = base::Time::FromUnix(1'700'000'000);
  const std::string record = wc + "/admin/repositories/" + kRepo + ".json";
  fs::create_directories(wc + "/admin/repositories");
  std::ofstream(record) << *base::json::EncodeIndented(repo) << "\n";
  // A stream creates files with whatever the umask allows, so the mode is narrowed to owner read
  // and write explicitly.
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(*dir + "/state/channels");
  // The store finds a channel by file name, so the name has to be the channel id inside the
  // record.
  const std::string share = *dir + "/state/channels/" + kChannel + ".json";
  std::ofstream(share) << *base::json::EncodeIndented(ShareRecord()) << "\n";
  fs::permissions(share, fs::perms::owner_read | fs::perms::owner_write);  // as the store writes

  auto store = std::make_shared<channel::Store>();
  store->Root = *dir + "/state";
  ServicePublisher publisher;
  publisher.ServiceWC = wc;
  store->Authority = std::make_shared<PublisherAuthority>(publisher);
  ChannelPublicShareService service;
  service.BaseURL = "https://files.example.org";
  service.Channels = store;
  // No deliverer is set: listing works without one.
  base::Result<std::vector<control::v1::PublicShareSummary>> rows =
      service.ListOwnedRepositories(base::Background(), kRealm, {kRepo});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].public_url, "https://files.example.org/acme/spring-photos");

  // Another realm's repository, and one that is no longer active: rejected.
  base::Result<std::vector<control::v1::PublicShareSummary>> foreign = service.ListOwnedRepositories(
      base::Background(), "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff", {kRepo});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(ErrPublicShareRejected));
  // The file is rewritten under the same service and store, so the refusal that follows shows that
  // the state is read for the call and not remembered from the first listing. Truncating an
  // existing file keeps the mode set earlier.
  repo.state = "deleted";
  std::ofstream(record) << *base::json::EncodeIndented(repo) << "\n";
  EXPECT_TRUE(service.ListOwnedRepositories(base::Background(), kRealm, {kRepo})
                  .error()
                  .is(ErrPublicShareRejected));

  // A default service has no store. The empty repository list shows that the absence is reported
  // before there is any work to do.
  ChannelPublicShareService absent;
  EXPECT_EQ(absent.ListOwnedRepositories(base::Background(), kRealm, {}).error().text(),
            "public share channel store is unavailable");
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::repoworker

namespace torvex::repoworker {
namespace {

// Repeats the list in classifyPublicShareError, so a refusal dropped there fails here by name. A
// refusal added there should be added here too.
TEST(ClassifyPublicShareError, EveryStoreRefusal) {
  for (const base::Error* refusal :
       {&channel::ErrNotFound, &channel::ErrForbidden, &channel::ErrSlugTaken,
        &channel::ErrInactive, &channel::ErrRecordConflict, &channel::ErrPolicy}) {
    const base::Error got = classifyPublicShareError(base::Wrapf(*refusal, "store: {}"));
    EXPECT_TRUE(got.is(ErrPublicShareRejected)) << refusal->text();
    EXPECT_EQ(got.text(), "public share request rejected: store: " + refusal->text());
  }
}

// Counts the tokens handed over.
class CountingShareDeliverer final : public PublicShareTokenDeliverer {
 public:
  base::Error DeliverPublicShareTokens(const base::Context&, const channel::Record&,
                                       const std::vector<channel::Delivery>& d) const override {
    // Counts before answering, so tokens of a hand-over that fails are included in the total.
    delivered += d.size();
    return fail;
  }
  // Mutable because the interface's method is const.
  mutable std::size_t delivered = 0;
  // An empty error means success, so a test sets this to make deliveries fail and assigns {} to
  // end that.
  base::Error fail;
};

// A service with a real store on a temporary directory. The fixture keeps its own pointers to the
// store and the deliverer, so a test can make deliveries fail or look at the store's files while
// the service uses the same objects.
class ShareServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("share-service-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    store_ = std::make_shared<channel::Store>();
    store_->Root = dir_ + "/state";
    store_->Authority = std::make_shared<channel::testing::EveryRealm>();
    store_->TokenKey = std::string(32, 'k');
    deliverer_ = std::make_shared<CountingShareDeliverer>();
    service_.BaseURL = "https://files.example.org";
    service_.Channels = store_;
    service_.Deliverer = deliverer_;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A valid declaration with two recipients, which is where the two expected deliveries come from.
  // It has no message and asks for no invitation handling, so tests switch on just the option they
  // are about.
  static control::v1::PublicShareDeclaration Declaration(const std::string& slug) {
    control::v1::PublicShareDeclaration d;
    d.repo_id = kRepo;
    d.source_root = ".";
    d.slug = slug;
    d.recipients = {"ann@example.org", "bob@example.org"};
    return d;
  }
  std::string dir_;
  std::shared_ptr<channel::Store> store_;
  std::shared_ptr<CountingShareDeliverer> deliverer_;
  ChannelPublicShareService service_;
};

// The operation id of a Create also becomes the id of the new channel: the tests below revoke and
// delete by kOp1 and look for a file of that name.
constexpr char kOp1[] = "99999999-0000-4000-8000-000000000001";
constexpr char kOp2[] = "99999999-0000-4000-8000-000000000002";

// Follows one share through create, list, revoke and delete, checking the receipt at each change.
// The order matters, because each later step acts on the channel the first one made.
TEST_F(ShareServiceTest, MutationsAnswerWithTheirReceipt) {
  base::Result<control::v1::PublicShareResult> made =
      service_.Create(base::Background(), kOp1, kRealm, Declaration("photos"));
  ASSERT_TRUE(made) << made.error().text();
  // The answer reports two deliveries, one for each recipient, and the deliverer must have been
  // given the same number.
  EXPECT_EQ(made->recipient_deliveries, 2);
  EXPECT_EQ(deliverer_->delivered, 2u);
  ASSERT_TRUE(made->state_receipt && made->state_receipt->share);
  EXPECT_EQ(made->state_receipt->realm_id, kRealm);
  EXPECT_EQ(made->state_receipt->repo_id, kRepo);
  EXPECT_EQ(made->state_receipt->share->recipients.size(), 2u);

  base::Result<std::vector<control::v1::PublicShareSummary>> listed =
      service_.List(base::Background(), kRealm, kRepo);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The declaration names no alias, so "acme" is supplied on the store's side.
  EXPECT_EQ((*listed)[0].public_url, "https://files.example.org/acme/photos");
  // Equal without clearing anything, because this share has no invitation message; with one, the
  // listed row would differ from the receipt.
  EXPECT_EQ(*made->state_receipt->share, (*listed)[0]);

  // A failed hand-over is passed on as it is, for a retry.
  deliverer_->fail = base::Error::New("outbox: disk full");
  // A new operation id makes this a separate channel. The store acts before the hand-over, so the
  // failure comes after the channel was issued.
  base::Result<control::v1::PublicShareResult> failed =
      service_.Create(base::Background(), kOp2, kRealm, Declaration("other"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "outbox: disk full");
  deliverer_->fail = {};

  base::Result<control::v1::PublicShareResult> revoked =
      service_.Revoke(base::Background(), kRealm, kOp1);
  ASSERT_TRUE(revoked) << revoked.error().text();
  // A revoked share is still described in its receipt, in contrast to the deleted one below.
  EXPECT_EQ(revoked->state_receipt->share->state, "revoked");
  base::Result<control::v1::PublicShareResult> deleted =
      service_.Delete(base::Background(), kRealm, kOp1);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(deleted->state, "deleted");
  // The state is found on the result itself, since the receipt no longer has a share to read it
  // from.
  EXPECT_FALSE(deleted->state_receipt->share);
  // Asks as a realm that does not own the channel. Both "not found" and "forbidden" from the store
  // would count as the client's fault here.
  EXPECT_TRUE(service_.Delete(base::Background(), "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff", kOp2)
                  .error()
                  .is(ErrPublicShareRejected));
}

// Covers requests that must be turned down for what they ask, then the same kind of request on a
// service that lacks a deliverer or a store.
TEST_F(ShareServiceTest, InvitationRulesRefuseBeforeTheStore) {
  const struct {
    std::string name;
    bool update;
    std::function<void(control::v1::PublicShareDeclaration&)> change;
    // Passed to Update as keep_password; the Create rows ignore it.
    bool keep = false;
  } cases[] = {
      {"create resend", false, [](auto& d) { d.resend_invitations = true; }},
      {"create message unmanaged", false, [](auto& d) { d.invitation_message = "hi"; }},
      {"update message unmanaged", true, [](auto& d) { d.invitation_message = "hi"; }},
      {"update resend unmanaged", true, [](auto& d) { d.resend_invitations = true; }},
      {"resend keeping the password", true,
       [](auto& d) {
         // The invitation flags are in order here, so keeping the password is what makes the
         // resend unacceptable.
         d.manage_invitations = true;
         d.resend_invitations = true;
       },
       true},
      {"invalid declaration", false, [](auto& d) { d.slug = "Not A Slug"; }},
  };
  // Each row starts from a declaration that would be accepted, so the change it makes is what
  // leads to the refusal.
  for (const auto& c : cases) {
    control::v1::PublicShareDeclaration d = Declaration("photos");
    c.change(d);
    base::Result<control::v1::PublicShareResult> got =
        c.update ? service_.Update(base::Background(), kOp2, kRealm, kOp1, d, c.keep)
                 : service_.Create(base::Background(), kOp1, kRealm, d);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(ErrPublicShareRejected)) << c.name << ": " << got.error().text();
  }
  // None of the refused creations may have left a channel file behind.
  EXPECT_FALSE(fs::exists(store_->Root + "/channels/" + std::string(kOp1) + ".json"));

  // Without a deliverer a resend is refused, and invitations are not managed.
  ASSERT_TRUE(service_.Create(base::Background(), kOp1, kRealm, Declaration("photos")));
  // Removed after the share was created, because that creation had tokens to hand over and needed
  // it.
  service_.Deliverer = nullptr;
  EXPECT_FALSE(service_.CanManageInvitations());
  // Flags and password handling are valid for a resend this time, which leaves the absent
  // deliverer as the reason.
  control::v1::PublicShareDeclaration resend = Declaration("photos");
  resend.manage_invitations = true;
  resend.resend_invitations = true;
  EXPECT_TRUE(service_.Update(base::Background(), kOp2, kRealm, kOp1, resend, false)
                  .error()
                  .is(ErrPublicShareRejected));
  // The declaration breaks no invitation rule, so the request gets as far as the check for a
  // store. The answer is the plain error and not a refusal.
  ChannelPublicShareService bare;
  EXPECT_EQ(bare.Create(base::Background(), kOp1, kRealm, Declaration("x")).error().text(),
            "public share channel store is unavailable");
}

}  // namespace
}  // namespace torvex::repoworker
