// The channel store's share and upload channel operations against the real
// service publisher as repository authority, over realm and repository
// records of a service working copy.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/hash.hpp"
#include "base/hmac.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/trash_ids.hpp"

namespace torvex::repoworker {
namespace {

namespace channel = publicshares::channel;
namespace manifest = publicshares::manifest;
namespace fs = std::filesystem;
using base::testing::ReadText;

// SetUp puts kRepo, kRepo2 and kShelf under kRealm and kOtherRepo under kOther. The cases that
// expect ErrForbidden rest on this split.
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
constexpr const char* kOther = "aaaaaaaa-bbbb-4ccc-8ddd-000000000002";
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000001";
constexpr const char* kRepo2 = "11111111-2222-4333-8444-000000000002";
constexpr const char* kOtherRepo = "11111111-2222-4333-8444-000000000003";
constexpr const char* kShelf = "11111111-2222-4333-8444-000000000004";
constexpr const char* kVerifier =
    "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
    "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ";

// Op(7) is 0b0b0b0b-0000-4000-8000-000000000007. On a create the operation id also becomes the
// channel id and the epoch of the first credentials, which is why the tests name a channel by the
// Op that made it.
std::string Op(int n) { return fmt::format("0b0b0b0b-0000-4000-8000-{:012d}", n); }

// The token as its definition gives it, from the pepper and the label.
std::string TokenOf(const std::string& pepper, std::string_view label, const std::string& channel,
                    const std::string& epoch, const std::string& email) {
  // A NUL goes in front of each part, so that parts cannot run together: "ab" with "c" and "a"
  // with "bc" give different messages. It is built as a string of length 1 because the literal
  // "\0" would append nothing.
  std::string message(label);
  for (const std::string& part : {channel, epoch, email}) message += std::string(1, '\0') + part;
  return base::Base64URLEncode(base::AsBytes(base::HmacSha256(pepper, message)),
                               base::Padding::kWithout);
}

// The default addresses are out of order, and one has a leading blank and capitals, so tests that
// use them also pass through the store's canonical form and sorting. Closed(slug, {}) has neither
// recipients nor a password.
manifest::Share Closed(const std::string& slug = "photos",
                       std::vector<std::string> recipients = {"bob@example.org",
                                                              " Ann@Example.org"}) {
  manifest::Share s;
  s.OwnerRealm = kRealm;
  s.RepoID = kRepo;
  s.SourceRoot = ".";
  s.Slug = slug;
  s.Recipients = std::move(recipients);
  s.Objects = {{"abcdefghij012345", "docs/a.txt", "a.txt", 3}};
  return s;
}

// The counterpart with a password verifier in place of recipients.
manifest::Share Open(const std::string& slug) {
  manifest::Share s = Closed(slug, {});
  s.Password = kVerifier;
  return s;
}

// Collision is left unset, so a test can see which value the store fills in.
manifest::Upload Drop(const std::string& slug = "drop",
                      std::vector<std::string> recipients = {"Carl@Example.org"}) {
  manifest::Upload u;
  u.OwnerRealm = kRealm;
  u.AuthorityRepoID = kRepo;
  u.UploadRepoID = kShelf;
  u.Slug = slug;
  u.Recipients = std::move(recipients);
  return u;
}

// Keeps the order of the credentials, so comparing the result checks the sorting as well.
std::vector<std::string> Emails(const std::vector<channel::RecipientCredential>& c) {
  std::vector<std::string> out;
  for (const auto& r : c) out.push_back(r.email);
  return out;
}

// Gives each test a store in a directory of its own, with two active realms, acme and beta. The
// clock goes forward by one millisecond at every reading, so a record that is stamped and written
// a second time would not come out with the same bytes; the tests that compare stored text depend
// on that.
class ChannelStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("channel-store-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    records_ = std::make_unique<testing::AuthorityRecords>(dir_ + "/wc");
    records_->Realm(kRealm, "acme");
    records_->Realm(kOther, "beta");
    records_->Repository(kRepo, kRealm);
    records_->Repository(kRepo2, kRealm);
    records_->Repository(kOtherRepo, kOther);
    records_->Repository(kShelf, kRealm, "active", "upload_shelf");
    ServicePublisher publisher;
    publisher.ServiceWC = dir_ + "/wc";
    store_.Root = dir_ + "/state";
    store_.Authority = std::make_shared<const PublisherAuthority>(publisher);
    // Runs from a to z and on through a to f, 26 + 6 = 32 bytes. The key is known, so the tests
    // can work out the expected tokens for themselves.
    for (int i = 0; i < 32; ++i) pepper_.push_back(static_cast<char>('a' + i % 26));
    store_.TokenKey = pepper_;
    // The assignment moves now_ and returns the moved time, so two readings are not equal.
    store_.Now = [this] { return now_ = now_.add(std::chrono::milliseconds(1)); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Works out a share token independently of the store. Upload tokens use another label under the
  // same key, so equal ids and an equal address still give different tokens.
  std::string ShareToken(const std::string& channel, const std::string& epoch,
                         const std::string& email) const {
    return TokenOf(pepper_, "torvex.share-invitation-token/v1", channel, epoch, email);
  }
  // Covers share channels; upload channels are stored under upload-channels.
  std::string RecordFile(const std::string& id) const {
    return store_.Root + "/channels/" + id + ".json";
  }
  // Turns success into an empty Error, so that error() is not asked of a Result that holds a
  // value.
  base::Error ErrorOf(const base::Result<channel::Issued<channel::Record>>& r) const {
    return r ? base::Error() : r.error();
  }

  std::string dir_;
  std::string pepper_;
  base::Time now_ = base::Time::FromUnix(1'900'000'000);
  std::unique_ptr<testing::AuthorityRecords> records_;
  channel::Store store_;
};

TEST_F(ChannelStoreTest, CreateIssuesTokensOnceAndRepeatsThem) {
  base::Result<channel::Issued<channel::Record>> first = store_.Create(Op(1), kRealm, Closed());
  ASSERT_TRUE(first) << first.error().text();
  const channel::Record& r = first->record;
  EXPECT_EQ(r.ChannelID, Op(1));
  EXPECT_EQ(r.Alias, "acme");
  EXPECT_EQ(r.State, "active");
  // Credentials sorted by the canonical address; one delivery each.
  EXPECT_EQ(Emails(r.Recipients), (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
  ASSERT_EQ(first->deliveries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const channel::Delivery& d = first->deliveries[i];
    EXPECT_EQ(d.Email, r.Recipients[i].email);
    EXPECT_EQ(d.Token, ShareToken(Op(1), Op(1), d.Email));
    // HMAC-SHA-256 gives 32 bytes, 256 bits, and unpadded Base64 carries 6 bits a character: 256 /
    // 6 rounded up is 43.
    EXPECT_EQ(d.Token.size(), 43u);
    // The hash is taken over the 43 encoded characters, not over the 32 raw bytes.
    EXPECT_EQ(r.Recipients[i].token_sha256, base::Sha256Hex(d.Token));
    EXPECT_EQ(r.Recipients[i].epoch, Op(1));
  }
  const std::string stored = ReadText(RecordFile(Op(1)));
  EXPECT_EQ(stored.find(first->deliveries[0].Token), std::string::npos);  // never in clear
  EXPECT_TRUE(fs::exists(store_.Root + "/slugs/" + kRealm + "/photos.json"));
  EXPECT_TRUE(fs::exists(store_.Root + "/addresses/acme/photos.json"));

  // Repeated: the same record and the same tokens, nothing written.
  base::Result<channel::Issued<channel::Record>> again = store_.Create(Op(1), kRealm, Closed());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->record, first->record);
  EXPECT_EQ(again->deliveries, first->deliveries);
  // The clock has moved since the first create, so a rewrite with a new time would show as
  // different text.
  EXPECT_EQ(ReadText(RecordFile(Op(1))), stored);

  // Any changed member conflicts.
  const std::vector<std::function<void(manifest::Share&)>> changes = {
      [](manifest::Share& s) { s.Recipients.push_back("cat@example.org"); },
      [](manifest::Share& s) { s.InvitationMessage = "hello"; },
      [](manifest::Share& s) { s.Objects[0].DisplayName = "b.txt"; },
      [](manifest::Share& s) { s.DoNotFollow = 3; },
  };
  for (const auto& change : changes) {
    // Starts from a fresh declaration, so a change is not carried into the next round and has to
    // cause the conflict by itself.
    manifest::Share changed = Closed();
    change(changed);
    EXPECT_TRUE(ErrorOf(store_.Create(Op(1), kRealm, changed)).is(channel::ErrRecordConflict));
  }
  EXPECT_EQ(ReadText(RecordFile(Op(1))), stored);
  ASSERT_TRUE(store_.Revoke(kRealm, Op(1)));
  // Even the unchanged declaration conflicts now: repeating a create does not bring a revoked
  // channel back.
  EXPECT_TRUE(ErrorOf(store_.Create(Op(1), kRealm, Closed())).is(channel::ErrRecordConflict));
}

TEST_F(ChannelStoreTest, RefusalsBeforeAnyWrite) {
  // The same UUID as Op(1) but in capitals; the store refuses it and does not convert it.
  const std::string upper = "0B0B0B0B-0000-4000-8000-000000000001";
  EXPECT_EQ(ErrorOf(store_.Create(upper, kRealm, Closed())).text(),
            "public share operation_id must be UUID");
  EXPECT_FALSE(fs::exists(store_.Root + "/slugs"));
  EXPECT_FALSE(fs::exists(store_.Root + "/addresses"));
  // is_empty throws for a path that is not there, so this also needs the channels directory to
  // exist by now, with nothing in it.
  EXPECT_TRUE(fs::is_empty(store_.Root + "/channels"));

  // Ownership fails in two ways here. In the first the caller's realm differs from the OwnerRealm
  // in the declaration; in the second those two agree but the repository belongs to kOther.
  const struct {
    std::string name;
    std::string realm;
    manifest::Share share;
    base::Error want;
  } cases[] = {
      {"declared for another realm", kOther, Closed(), channel::ErrForbidden},
      {"repository of another realm", kRealm,
       [] { auto s = Closed(); s.RepoID = kOtherRepo; return s; }(), channel::ErrForbidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ErrorOf(store_.Create(Op(9), c.realm, c.share));
    EXPECT_TRUE(err.is(c.want)) << err.text();
  }
  // A capital letter is refused and not lowered, so the slug in a stored record is the one the
  // caller declared.
  EXPECT_EQ(ErrorOf(store_.Create(Op(2), kRealm, Closed("Bad"))).text(),
            "slug must already be normalized");
  // An inactive realm has no alias to publish under.
  records_->Realm(kRealm, "acme", "removed");
  EXPECT_TRUE(ErrorOf(store_.Create(Op(3), kRealm, Closed("new"))).is(channel::ErrForbidden));
  // This realm is active again, but its alias is made of blanks, which counts as having none.
  records_->Realm(kRealm, "   ");
  EXPECT_TRUE(ErrorOf(store_.Create(Op(3), kRealm, Closed("new"))).is(channel::ErrForbidden));

  channel::Store incomplete;
  incomplete.Root = store_.Root;
  incomplete.Authority = store_.Authority;
  // One byte shorter than the fixture's key. Now is left as constructed.
  incomplete.TokenKey = std::string(31, 'k');
  EXPECT_EQ(ErrorOf(incomplete.Create(Op(4), kRealm, Closed())).text(),
            "public share store is incomplete");
}

// The policy asks for some restriction on a share, not for a password in particular: a list of
// recipients satisfies it as well as a verifier does.
TEST_F(ChannelStoreTest, PasswordPolicy) {
  store_.PasswordRequired = true;
  manifest::Share open = Closed("open", {});
  EXPECT_TRUE(ErrorOf(store_.Create(Op(1), kRealm, open)).is(channel::ErrPolicy));
  // The same slug under another operation id goes through, so the refusal before it left no
  // reservation behind.
  EXPECT_TRUE(store_.Create(Op(2), kRealm, Open("open")));
  EXPECT_TRUE(store_.Create(Op(3), kRealm, Closed("closed")));
}

// Traces a limit of 2: one active and one revoked channel make 2, so a third is refused. Deleting
// the revoked one leaves 1, and the same create then succeeds.
TEST_F(ChannelStoreTest, RealmLimitCountsRevokedAndFreesOnDelete) {
  store_.MaxChannelsPerRealm = 2;
  ASSERT_TRUE(store_.Create(Op(1), kRealm, Closed("one")));
  ASSERT_TRUE(store_.Create(Op(2), kRealm, Closed("two")));
  ASSERT_TRUE(store_.Revoke(kRealm, Op(2)));
  EXPECT_TRUE(ErrorOf(store_.Create(Op(3), kRealm, Closed("three"))).is(channel::ErrPolicy));
  // Another realm counts apart.
  manifest::Share theirs = Closed("three");
  theirs.OwnerRealm = kOther;
  theirs.RepoID = kOtherRepo;
  EXPECT_TRUE(store_.Create(Op(4), kOther, theirs));
  ASSERT_TRUE(store_.Delete(kRealm, Op(2)));
  EXPECT_TRUE(store_.Create(Op(3), kRealm, Closed("three")));
  // Zero means no limit. The realm already holds "one" and "three", and four more are accepted.
  store_.MaxChannelsPerRealm = 0;
  for (int i = 5; i < 9; ++i) {
    EXPECT_TRUE(store_.Create(Op(i), kRealm, Closed("more-" + std::to_string(i))));
  }
}

TEST_F(ChannelStoreTest, SlugsAreUsedOnce) {
  ASSERT_TRUE(store_.Create(Op(1), kRealm, Closed("photos")));
  ASSERT_TRUE(store_.Delete(kRealm, Op(1)));
  // Deleting a channel does not give its slug back, so an old link cannot come to lead to a
  // different channel.
  EXPECT_TRUE(ErrorOf(store_.Create(Op(2), kRealm, Closed("photos"))).is(channel::ErrSlugTaken));
  ASSERT_TRUE(store_.CreateUpload(Op(3), kRealm, Drop("drop")));
  // Shares and uploads take their slugs from the same set.
  EXPECT_TRUE(ErrorOf(store_.Create(Op(4), kRealm, Closed("drop"))).is(channel::ErrSlugTaken));
  // Free in another realm under another alias.
  manifest::Share theirs = Closed("photos");
  theirs.OwnerRealm = kOther;
  theirs.RepoID = kOtherRepo;
  EXPECT_TRUE(store_.Create(Op(5), kOther, theirs));
  // The alias keeps its addresses when it changes hands, and the realm its
  // slugs when it changes alias.
  records_->Realm(kRealm, "acme-new");
  records_->Realm(kOther, "acme");
  theirs.Slug = "drop";
  // kOther has not used "drop" itself. What stops it is the address acme/drop, reserved earlier by
  // the other realm's upload channel.
  EXPECT_TRUE(ErrorOf(store_.Create(Op(6), kOther, theirs)).is(channel::ErrSlugTaken));
  // The reverse case: the address acme-new/photos is free, but kRealm has already used that slug.
  // Both the reservation by realm and the one by alias are therefore needed.
  EXPECT_TRUE(ErrorOf(store_.Create(Op(7), kRealm, Closed("photos"))).is(channel::ErrSlugTaken));
  EXPECT_TRUE(store_.Create(Op(8), kRealm, Closed("fresh")));
}

// Covers a create that stops halfway, with slug and address reserved but no record written. The
// reservation belongs to the operation id, so repeating that operation can finish the work while
// another one is turned away.
TEST_F(ChannelStoreTest, ACreateThatFailsAfterItsReservationsCompletesWhenRepeated) {
  // A clock that gives no time makes a record its reader would refuse: the
  // write is refused after the reservations.
  auto clock = store_.Now;
  store_.Now = [] { return base::Time(); };
  EXPECT_FALSE(store_.Create(Op(1), kRealm, Closed()));
  EXPECT_TRUE(fs::exists(store_.Root + "/addresses/acme/photos.json"));
  EXPECT_FALSE(fs::exists(RecordFile(Op(1))));
  store_.Now = clock;
  base::Result<channel::Issued<channel::Record>> done = store_.Create(Op(1), kRealm, Closed());
  ASSERT_TRUE(done) << done.error().text();
  // The token depends on the key, the ids and the address and not on the time or on chance, so the
  // retry arrives at the value that follows from Op(1).
  EXPECT_EQ(done->deliveries[0].Token, ShareToken(Op(1), Op(1), "ann@example.org"));
  base::Result<channel::Issued<channel::Record>> again = store_.Create(Op(1), kRealm, Closed());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deliveries, done->deliveries);
  // Another channel meets the reservation.
  EXPECT_TRUE(ErrorOf(store_.Create(Op(2), kRealm, Closed())).is(channel::ErrSlugTaken));
}

// Follows the epoch of a credential through updates. An address gets the id of the operation that
// added it as its epoch and keeps that while it stays on the list; taking it off and adding it
// again gives a new epoch and with it a new token.
TEST_F(ChannelStoreTest, UpdatesIssueTokensPerEpoch) {
  ASSERT_TRUE(store_.Create(Op(1), kRealm, Closed()));
  // A copy, so that the credentials can still be compared after the update has replaced the stored
  // record.
  const channel::Record before = *store_.load(Op(1));
  manifest::Share more = Closed();
  more.Recipients.push_back("cat@example.org");
  // The first flag keeps the stored password, the second lets the update change the invitation
  // message. Both are off here.
  base::Result<channel::Issued<channel::Record>> added =
      store_.UpdateInvitationOptions(Op(2), kRealm, Op(1), more, false, false);
  ASSERT_TRUE(added) << added.error().text();
  // Only the added address has a delivery; the other two are not issued anything again.
  ASSERT_EQ(added->deliveries.size(), 1u);
  EXPECT_EQ(added->deliveries[0].Token, ShareToken(Op(1), Op(2), "cat@example.org"));
  // The old credentials are carried over whole, hash and epoch, so links already sent to these two
  // keep their tokens.
  EXPECT_EQ(added->record.Recipients[0], before.Recipients[0]);
  EXPECT_EQ(added->record.Recipients[1], before.Recipients[1]);
  EXPECT_EQ(added->record.Recipients[2].epoch, Op(2));
  // The same update again: its own epoch's tokens; a new operation with the
  // same declaration: nothing.
  base::Result<channel::Issued<channel::Record>> repeated =
      store_.UpdateInvitationOptions(Op(2), kRealm, Op(1), more, false, false);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->deliveries, added->deliveries);
  EXPECT_TRUE(store_.UpdateInvitationOptions(Op(3), kRealm, Op(1), more, false, false)
                  ->deliveries.empty());
  // Removed, then added again later: the later epoch, a different token.
  manifest::Share fewer = Closed();
  ASSERT_TRUE(store_.UpdateInvitationOptions(Op(4), kRealm, Op(1), fewer, false, false));
  EXPECT_EQ(Emails(store_.load(Op(1))->Recipients),
            (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
  base::Result<channel::Issued<channel::Record>> back =
      store_.UpdateInvitationOptions(Op(5), kRealm, Op(1), more, false, false);
  ASSERT_EQ(back->deliveries.size(), 1u);
  // Channel and address are the same as before and only the epoch differs, Op(5) against Op(2),
  // which is enough for a different token.
  EXPECT_NE(back->deliveries[0].Token, added->deliveries[0].Token);

  // The message changes only with invitation management.
  manifest::Share noted = more;
  noted.InvitationMessage = "see you";
  // The update succeeds but leaves the new message out; it is not refused. A caller who wants it
  // stored has to set the last flag, as the next update does.
  ASSERT_TRUE(store_.UpdateInvitationOptions(Op(6), kRealm, Op(1), noted, false, false));
  EXPECT_EQ(store_.load(Op(1))->Manifest->InvitationMessage, "");
  ASSERT_TRUE(store_.UpdateInvitationOptions(Op(7), kRealm, Op(1), noted, false, true));
  EXPECT_EQ(store_.load(Op(1))->Manifest->InvitationMessage, "see you");

  manifest::Share moved = more;
  moved.Slug = "elsewhere";
  // The slug is fixed once the channel exists. The call after this one declares nothing wrong but
  // comes from another realm, and that is refused as forbidden.
  EXPECT_TRUE(ErrorOf(store_.UpdateInvitationOptions(Op(8), kRealm, Op(1), moved, false, false))
                  .is(channel::ErrRecordConflict));
  EXPECT_TRUE(ErrorOf(store_.UpdateInvitationOptions(Op(8), kOther, Op(1), more, false, false))
                  .is(channel::ErrForbidden));
}

// When the password is to be kept, the declaration has to come without one; a password together
// with the flag is a conflict, even if it equals the stored verifier. The refused update leaves
// Op(2) free for the call that follows.
TEST_F(ChannelStoreTest, PreservePassword) {
  ASSERT_TRUE(store_.Create(Op(1), kRealm, Open("open")));
  manifest::Share without = Open("open");
  without.Password.clear();
  without.Objects[0].DisplayName = "renamed.txt";
  EXPECT_TRUE(ErrorOf(store_.UpdateInvitationOptions(Op(2), kRealm, Op(1), Open("open"), true,
                                                     false))
                  .is(channel::ErrRecordConflict));
  ASSERT_TRUE(store_.UpdateInvitationOptions(Op(2), kRealm, Op(1), without, true, false));
  // The verifier comes from the stored record while the objects come from the new declaration.
  EXPECT_EQ(store_.load(Op(1))->Manifest->Password, kVerifier);
  EXPECT_EQ(store_.load(Op(1))->Manifest->Objects[0].DisplayName, "renamed.txt");
}

TEST_F(ChannelStoreTest, ResendRederivesEveryTokenAndWritesNothing) {
  ASSERT_TRUE(store_.Create(Op(1), kRealm, Open("open")));
  // An open share has no recipients and so nobody to send a token to.
  EXPECT_TRUE(ErrorOf(store_.Resend(Op(2), kRealm, Op(1), Open("open"))).is(channel::ErrPolicy));
  ASSERT_TRUE(store_.Create(Op(3), kRealm, Closed()));
  manifest::Share more = Closed();
  more.Recipients.push_back("cat@example.org");
  ASSERT_TRUE(store_.UpdateInvitationOptions(Op(4), kRealm, Op(3), more, false, false));
  const std::string stored = ReadText(RecordFile(Op(3)));
  // The time of the last write is kept beside the text, because a rewrite with equal bytes would
  // not show in the text.
  const fs::file_time_type written = fs::last_write_time(RecordFile(Op(3)));
  base::Result<channel::Issued<channel::Record>> resent = store_.Resend(Op(5), kRealm, Op(3), more);
  ASSERT_TRUE(resent) << resent.error().text();
  // The mail operation is set on the returned record alone; the file compared below is unchanged.
  EXPECT_EQ(resent->record.MailOperationID, Op(5));
  ASSERT_EQ(resent->deliveries.size(), 3u);
  // A token is derived from the epoch its address already has, not from the resend: ann has Op(3)
  // from the create, cat has Op(4) from the update, and Op(5) enters neither.
  EXPECT_EQ(resent->deliveries[0].Token, ShareToken(Op(3), Op(3), "ann@example.org"));
  EXPECT_EQ(resent->deliveries[2].Token, ShareToken(Op(3), Op(4), "cat@example.org"));
  EXPECT_EQ(ReadText(RecordFile(Op(3))), stored);
  EXPECT_EQ(fs::last_write_time(RecordFile(Op(3))), written);
  // A resend must declare what is stored. Closed() lacks cat, so it conflicts; changing the list
  // is the work of an update.
  EXPECT_TRUE(ErrorOf(store_.Resend(Op(5), kRealm, Op(3), Closed())).is(channel::ErrRecordConflict));
}

// Follows two channels and their queued mail through revocation and deletion. The outbox lies at
// Root/outbox, where the store's own removal finds the jobs, so the number of files shows which
// ones went.
TEST_F(ChannelStoreTest, RevokeDeleteAndTheirMail) {
  PublicShareOutbox outbox;
  outbox.Root = store_.Root + "/outbox";
  base::Result<channel::Issued<channel::Record>> made = store_.Create(Op(1), kRealm, Closed());
  ASSERT_TRUE(made);
  ASSERT_TRUE(store_.Create(Op(2), kRealm, Closed("kept")));
  ASSERT_FALSE(outbox.DeliverPublicShareTokens(base::Background(), made->record, made->deliveries));
  // The channel was made above without keeping the result; repeating the create gives its record
  // and tokens once more.
  base::Result<channel::Issued<channel::Record>> kept = store_.Create(Op(2), kRealm, Closed("kept"));
  ASSERT_FALSE(outbox.DeliverPublicShareTokens(base::Background(), kept->record, kept->deliveries));
  // One job for a recipient, with two channels of two recipients: 2 * 2 = 4.
  ASSERT_EQ(listRecordFiles(outbox.Root, false)->size(), 4u);

  base::Result<channel::Record> revoked = store_.Revoke(kRealm, Op(1));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->State, "revoked");
  // The two jobs of Op(1) are gone and the two of the other channel stay.
  EXPECT_EQ(listRecordFiles(outbox.Root, false)->size(), 2u);
  const std::string after_revoke = ReadText(RecordFile(Op(1)));
  ASSERT_TRUE(store_.Revoke(kRealm, Op(1)));
  // Revoking again succeeds without stamping a new time into the record.
  EXPECT_EQ(ReadText(RecordFile(Op(1))), after_revoke);

  base::Result<channel::Record> deleted = store_.Delete(kRealm, Op(1));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->State, "deleted");
  EXPECT_TRUE(deleted->RevokedAt && deleted->DeletedAt);
  EXPECT_FALSE(deleted->Manifest);
  const std::string tombstone = ReadText(RecordFile(Op(1)));
  // The deleted record stays as a file but has lost its declaration and its credentials, and with
  // them the addresses of the recipients.
  EXPECT_EQ(tombstone.find("manifest"), std::string::npos);
  EXPECT_EQ(tombstone.find("recipient_credentials"), std::string::npos);
  base::Result<channel::Record> twice = store_.Delete(kRealm, Op(1));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *deleted);
  // Deletion is final: it can be repeated with the same result, but a deleted channel cannot go
  // back to revoked.
  EXPECT_TRUE(store_.Revoke(kRealm, Op(1)).error().is(channel::ErrForbidden));
  EXPECT_TRUE(store_.Delete(kOther, Op(2)).error().is(channel::ErrForbidden));
  EXPECT_TRUE(store_.Revoke(kRealm, "not-a-uuid").error().is(channel::ErrNotFound));

  // A job that does not decode: the revocation is written, then reported.
  ASSERT_TRUE(base::testing::WriteText(outbox.Root + "/zz.json", "{", 0600));
  EXPECT_EQ(store_.Revoke(kRealm, Op(2)).error().text(), "public share outbox record is invalid");
  EXPECT_EQ(store_.load(Op(2))->State, "revoked");
  fs::remove(outbox.Root + "/zz.json");
  // The channel is revoked already, yet this call still goes through the outbox. That makes
  // repeating a revocation the way to finish a removal that an unreadable job had stopped.
  ASSERT_TRUE(store_.Revoke(kRealm, Op(2)));
  EXPECT_TRUE(listRecordFiles(outbox.Root, false)->empty());
}

// Checks that removing mail takes the outbox lock. Without it, the revocation could delete the job
// while a claim is at work, and the claim would then write it back, leaving mail queued for a
// revoked channel.
TEST_F(ChannelStoreTest, RemovalWaitsForAClaimHoldingTheOutboxLock) {
  PublicShareOutbox outbox;
  outbox.Root = store_.Root + "/outbox";
  base::Result<channel::Issued<channel::Record>> made = store_.Create(Op(1), kRealm, Closed());
  ASSERT_TRUE(made);
  // A single delivery, so the outbox holds exactly the one job that is picked below.
  ASSERT_FALSE(outbox.DeliverPublicShareTokens(base::Background(), made->record,
                                               {made->deliveries[0]}));
  const std::string job = (*listRecordFiles(outbox.Root, false))[0];
  const std::string copy = dir_ + "/job-copy";
  fs::copy_file(job, copy);
  // A claim in progress: it holds the lock and writes the job back after a
  // moment, as a claim does.
  base::Command holder;
  holder.path = "/usr/bin/flock";
  // flock takes the lock and runs the shell while holding it. The words after the script reach it
  // as $0 and $1, here the copy and the job's path, so the paths need no quoting inside the script
  // text.
  holder.args = {outbox.Root + "/.lock", "/bin/sh", "-c", "sleep 1; cp \"$0\" \"$1\"", copy,
                 job};
  holder.env = {"PATH=/usr/bin:/bin"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  base::Result<base::Process> child = holder.start(ctx);
  ASSERT_TRUE(child) << child.error().text();
  // Gives the helper time to start and take the lock before the revocation asks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  // Runs on another thread, so that the wait below can put a bound on a revocation that does not
  // return.
  auto revoked = std::async(std::launch::async, [&] { return store_.Revoke(kRealm, Op(1)); });
  ASSERT_EQ(revoked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(revoked.get());
  // The helper holds the lock for about 1000 ms and some 300 ms have passed, so about 700 ms are
  // left to wait. Asking for 400 leaves room for slow starts and still rules out a revocation that
  // did not wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  base::Result<base::ProcessState> status = child->wait();
  ASSERT_TRUE(status && status->success());
  // Looked at after the helper has ended, so its write has taken place. The job can be gone only
  // if the removal came later.
  EXPECT_FALSE(fs::exists(job));
}

TEST_F(ChannelStoreTest, ListingOrder) {
  // A clock that stands still gives the first two channels the same time, so their order has to
  // come from something else. They are created with the higher id first to tell id order from
  // creation order.
  store_.Now = [] { return base::Time::FromUnix(1'900'000'000); };
  ASSERT_TRUE(store_.Create(Op(2), kRealm, Closed("bbb")));
  ASSERT_TRUE(store_.Create(Op(1), kRealm, Closed("aaa")));
  store_.Now = [] { return base::Time::FromUnix(1'900'000'100); };
  ASSERT_TRUE(store_.Create(Op(3), kRealm, Closed("ccc")));
  ASSERT_TRUE(store_.Create(Op(4), kRealm, Closed("ddd")));
  ASSERT_TRUE(store_.Delete(kRealm, Op(4)));
  manifest::Share other = Closed("eee");
  other.RepoID = kRepo2;
  ASSERT_TRUE(store_.Create(Op(5), kRealm, other));
  base::Result<std::vector<channel::Record>> listed = store_.ListOwned(kRealm, kRepo);
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.ChannelID);
  // The later time comes first, and the tie goes to the lower id although Op(2) was made before
  // Op(1). The deleted Op(4) is left out, and so is Op(5), which belongs to kRepo2.
  EXPECT_EQ(ids, (std::vector<std::string>{Op(3), Op(1), Op(2)}));
  EXPECT_TRUE(store_.ListOwned(kRealm, kOtherRepo).error().is(channel::ErrForbidden));
  // A malformed repository id is not found, while a malformed realm, like a repository of another
  // realm, is forbidden.
  EXPECT_TRUE(store_.ListOwned(kRealm, "repo").error().is(channel::ErrNotFound));
  EXPECT_TRUE(store_.ListOwned("realm", kRepo).error().is(channel::ErrForbidden));
}

// An unreadable record cannot be put down to any realm. Creating and listing pass over it, while
// deleting a realm does what it can and then reports the file, because it cannot claim to be
// complete.
TEST_F(ChannelStoreTest, AnUnreadableRecordStopsNoOtherRealm) {
  ASSERT_TRUE(store_.Create(Op(1), kRealm, Closed("one")));
  ASSERT_TRUE(store_.Create(Op(2), kRealm, Closed("two")));
  ASSERT_TRUE(store_.CreateUpload(Op(3), kRealm, Drop()));
  manifest::Share theirs = Closed("theirs");
  theirs.OwnerRealm = kOther;
  theirs.RepoID = kOtherRepo;
  ASSERT_TRUE(store_.Create(Op(4), kOther, theirs));
  // Files of a newer release, left behind by a rollback.
  const std::string garbage = store_.Root + "/channels/" + Op(99) + ".json";
  ASSERT_TRUE(base::testing::WriteText(garbage, R"({"schema":"torvex.public-share-channel/v2"})"));
  ASSERT_TRUE(base::testing::WriteText(store_.Root + "/upload-channels/" + Op(98) + ".json",
                                       "not json"));
  // With a limit set, the create has to count while the unreadable files are there. kOther holds
  // one channel, so a second fits under 3.
  store_.MaxChannelsPerRealm = 3;
  theirs.Slug = "more";
  EXPECT_TRUE(store_.Create(Op(5), kOther, theirs));
  EXPECT_EQ(store_.ListOwned(kOther, kOtherRepo)->size(), 2u);
  EXPECT_EQ(store_.ListOwned(kRealm, kRepo)->size(), 2u);
  EXPECT_EQ(store_.ListOwnedUploads(kRealm, kRepo)->size(), 1u);

  base::Result<std::int64_t> removed = store_.DeleteRealm(kRealm);
  ASSERT_FALSE(removed);
  // The error names the file, so an operator can find it; the readable channels have been deleted
  // in spite of it, as the next lines check.
  EXPECT_NE(removed.error().text().find(garbage), std::string::npos) << removed.error().text();
  EXPECT_EQ(store_.load(Op(1))->State, "deleted");
  EXPECT_EQ(store_.load(Op(2))->State, "deleted");
  EXPECT_EQ(store_.load(Op(4))->State, "active");
  // Upload channels are not touched.
  EXPECT_EQ(store_.GetUpload(Op(3))->State, "active");
  fs::remove(garbage);
  // Both channels were deleted by the call that failed, so with the file out of the way the repeat
  // succeeds and counts nothing.
  EXPECT_EQ(*store_.DeleteRealm(kRealm), 0);  // only what it changes counts
  // Op(4) and the later Op(5).
  EXPECT_EQ(*store_.DeleteRealm(kOther), 2);
}

// Takes one upload channel through its whole life: create, repeat, update, resend, revoke and
// delete. The rules are those of the share channels, with a token label and a record directory of
// its own. The steps depend on their order, since later ones use the tokens and epochs that
// earlier ones gave.
TEST_F(ChannelStoreTest, UploadChannels) {
  base::Result<channel::Issued<channel::UploadRecord>> made =
      store_.CreateUpload(Op(1), kRealm, Drop("drop", {"Carl@Example.org", "dee@example.org"}));
  ASSERT_TRUE(made) << made.error().text();
  // Drop left this unset, so the store has filled in "deny".
  EXPECT_EQ(made->record.Manifest->Collision, "deny");
  ASSERT_EQ(made->deliveries.size(), 2u);
  EXPECT_EQ(made->deliveries[0].Token,
            TokenOf(pepper_, "torvex.upload-channel-invitation/1", Op(1), Op(1), "carl@example.org"));
  EXPECT_EQ(made->record.Recipients[0].token_sha256, base::Sha256Hex(made->deliveries[0].Token));
  base::Result<channel::Issued<channel::UploadRecord>> again =
      store_.CreateUpload(Op(1), kRealm, Drop("drop", {"Carl@Example.org", "dee@example.org"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deliveries, made->deliveries);
  EXPECT_EQ(again->record, made->record);
  // The same operation id with one recipient fewer is another declaration and therefore a
  // conflict.
  EXPECT_TRUE(store_.CreateUpload(Op(1), kRealm, Drop()).error().is(channel::ErrRecordConflict));

  manifest::Upload renaming = Drop("other");
  renaming.Collision = "rename";
  EXPECT_TRUE(store_.CreateUpload(Op(2), kRealm, renaming).error().is(channel::ErrPolicy));
  manifest::Upload same = Drop("same");
  // The repository that receives uploads must not be the one that stands as authority for the
  // channel; a declaration naming kRepo twice is refused.
  same.UploadRepoID = kRepo;
  EXPECT_TRUE(store_.CreateUpload(Op(2), kRealm, same).error().is(manifest::ErrSameRepo));
  manifest::Upload foreign = Drop("foreign");
  foreign.AuthorityRepoID = kOtherRepo;
  EXPECT_TRUE(store_.CreateUpload(Op(2), kRealm, foreign).error().is(channel::ErrForbidden));
  // Op(2) was refused three times above and can still be used, so a refusal does not use up the
  // operation id.
  EXPECT_TRUE(store_.CreateUpload(Op(2), kRealm, Drop("photos-x")));
  ASSERT_TRUE(store_.Create(Op(3), kRealm, Closed("shared")));
  // The same clash as in SlugsAreUsedOnce from the other side: here the share came first.
  EXPECT_TRUE(store_.CreateUpload(Op(4), kRealm, Drop("shared")).error().is(channel::ErrSlugTaken));

  // Update: an added address gets this update's epoch, the others stay.
  manifest::Upload more = Drop("drop", {"Carl@Example.org", "dee@example.org", "eve@example.org"});
  base::Result<channel::Issued<channel::UploadRecord>> updated =
      store_.UpdateUpload(Op(5), kRealm, Op(1), more);
  ASSERT_TRUE(updated) << updated.error().text();
  ASSERT_EQ(updated->deliveries.size(), 1u);
  EXPECT_EQ(updated->record.Recipients[2].epoch, Op(5));
  EXPECT_EQ(updated->record.Recipients[0], made->record.Recipients[0]);
  manifest::Upload moved = more;
  // An update may change the recipients but not move the channel to another repository.
  moved.UploadRepoID = kRepo2;
  EXPECT_TRUE(store_.UpdateUpload(Op(6), kRealm, Op(1), moved).error().is(channel::ErrRecordConflict));
  // Writes out the value the store had filled in, and the declaration still matches the stored
  // one.
  more.Collision = "deny";
  base::Result<channel::Issued<channel::UploadRecord>> resent =
      store_.ResendUpload(Op(7), kRealm, Op(1), more);
  ASSERT_TRUE(resent) << resent.error().text();
  EXPECT_EQ(resent->deliveries.size(), 3u);
  EXPECT_EQ(resent->record.MailOperationID, Op(7));
  // The resend gives eve the token of the update that added her, not one made from Op(7).
  EXPECT_EQ(resent->deliveries[2].Token, updated->deliveries[0].Token);

  base::Result<std::vector<channel::UploadRecord>> listed = store_.ListOwnedUploads(kRealm, kRepo);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ChannelID, Op(1));  // updated last

  base::Result<channel::UploadRecord> revoked = store_.RevokeUpload(kRealm, Op(1));
  ASSERT_TRUE(revoked);
  const std::string file = store_.Root + "/upload-channels/" + Op(1) + ".json";
  const std::string after = ReadText(file);
  // Revoking again keeps the first time, although the clock has gone on.
  EXPECT_EQ(store_.RevokeUpload(kRealm, Op(1))->UpdatedAt, revoked->UpdatedAt);
  EXPECT_EQ(ReadText(file), after);
  // A revoked channel takes no more updates, and the error is a different one from that for a
  // wrong realm.
  EXPECT_TRUE(store_.UpdateUpload(Op(8), kRealm, Op(1), more).error().is(channel::ErrInactive));
  base::Result<channel::UploadRecord> deleted = store_.DeleteUpload(kRealm, Op(1));
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->RevokedAt && deleted->DeletedAt && !deleted->Manifest);
  EXPECT_EQ(ReadText(file).find("recipient_credentials"), std::string::npos);
  // Deleting twice is allowed for the owner; revoking after the deletion is not.
  EXPECT_TRUE(store_.DeleteUpload(kRealm, Op(1)));
  EXPECT_TRUE(store_.DeleteUpload(kOther, Op(1)).error().is(channel::ErrForbidden));
  EXPECT_TRUE(store_.RevokeUpload(kRealm, Op(1)).error().is(channel::ErrForbidden));
  EXPECT_TRUE(store_.GetUpload("nope").error().is(channel::ErrNotFound));
  EXPECT_EQ(*store_.OwnerRealmForAlias("acme"), kRealm);
  // The address outlives its deleted channel. Another operation is refused, while Op(1), which
  // made the reservation, can ask for it again and gets no error.
  EXPECT_TRUE(store_.ReserveAddress(Op(9), kRealm, "acme", "drop").is(channel::ErrSlugTaken));
  EXPECT_FALSE(store_.ReserveAddress(Op(1), kRealm, "acme", "drop"));
}

// Both ids are name-based UUIDs, so a realm gives the same pair each time without anything being
// stored. The operation id comes from a fixed prefix and the realm, the repository id from the
// operation id; changing the prefix would therefore change both and lose the link to repositories
// made before.
TEST(TrashIDs, TheRepositoryIDIsTheBackendsForTheOperation) {
  const std::string realm = kRealm;
  EXPECT_EQ(channel::TrashOperationID(realm),
            base::NewSha1Uuid(base::kNamespaceOid, "torvex.upload-trash:" + realm).to_string());
  EXPECT_EQ(channel::TrashRepositoryID(realm),
            base::NewSha1Uuid(base::kNamespaceOid, channel::TrashOperationID(realm)).to_string());
}

}  // namespace
}  // namespace torvex::repoworker
