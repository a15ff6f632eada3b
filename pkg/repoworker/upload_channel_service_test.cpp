/*
 * Exercises ChannelUploadService against a real channel store and a temporary trash directory,
 * with the repository backend and the token deliverer replaced by recording doubles. The fixture
 * wires these into one service, and each test drives that service and then checks the returned
 * result, the doubles' logs and the files left under the store root. Repository ids are derived
 * from operation ids, so expected values can be computed instead of captured. The quarantine tests
 * seed entries through the reaper and move a shared clock past the 48-hour limit. Refusals are
 * told apart by whether they wrap ErrUploadChannelRejected.
 */
#include "pkg/repoworker/upload_channel_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "public-shares/channel/authority_testing.hpp"
#include "public-shares/channel/trash_ids.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
namespace channel = publicshares::channel;
using namespace std::chrono_literals;

// The two realms differ only in their last group, so a test that mixes them up fails on realm
// ownership and not on a malformed id.
constexpr char kRealm[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kOtherRealm[] = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";
constexpr char kRepo[] = "7a7a7a7a-2222-4333-8444-555555555555";
// A channel takes the id of the operation that created it, so kOp1 serves below both as an
// operation id and as a channel id.
constexpr char kOp1[] = "99999999-0000-4000-8000-000000000001";
constexpr char kOp2[] = "99999999-0000-4000-8000-000000000002";
constexpr char kOp3[] = "99999999-0000-4000-8000-000000000003";

// A name-based UUID: the same op gives the same id on every call, which is what lets a repeated
// creation land on the same repository.
std::string derived(const std::string& op) {
  return base::NewSha1Uuid(base::kNamespaceOid, op).to_string();
}

// Creates repositories as the durable backend names them, remembering each
// call; the refresh is counted.
class RecordingBackend final : public Backend,
                               public purposeCreator,
                               public uploadProjectionRefresher {
 public:
  // Plain creation is logged with an empty purpose, so a service that took this path where a
  // purpose was due would fail the comparison of `calls`.
  base::Result<Repository> Create(const base::Context& ctx, const std::string& op,
                                  const std::string& realm, const std::string& name) override {
    return CreateWithPurpose(ctx, op, realm, name, "");
  }
  base::Result<Repository> CreateWithPurpose(const base::Context&, const std::string& op,
                                             const std::string& realm, const std::string& name,
                                             const std::string& purpose) override {
    // The name stands in brackets because it contains a space, as in "[Kwarantanna] upload_trash"
    // against "[Półka inbox] upload_shelf".
    calls.push_back(fmt::format("{} {} [{}] {}", op, realm, name, purpose));
    // With wrong_id set, the id is still well formed but belongs to op + "x", so it cannot match
    // what the service derives from op.
    const std::string id = wrong_id ? derived(op + "x") : derived(op);
    return Repository{id, "svn+ssh://_torvex-client@h/" + id};
  }
  // No test here expects a repository deletion; an error makes a stray call show up in the result.
  base::Result<base::Time> Delete(const base::Context&, const std::string&, const std::string&,
                                  const std::string&) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Error RefreshUploadProjection(const base::Context&) override {
    ++refreshed;
    return {};
  }
  std::vector<std::string> calls;
  int refreshed = 0;
  bool wrong_id = false;
};

// Counts deliveries and fails while told to.
class CountingDeliverer final : public UploadTokenDeliverer {
 public:
  // A failing call returns before it records, so `batches` holds accepted deliveries only and its
  // size counts the successful calls.
  base::Error DeliverUploadTokens(const base::Context&, const channel::UploadRecord&,
                                  const std::vector<channel::Delivery>& d) const override {
    if (fail) return fail;
    batches.push_back(d);
    return {};
  }
  // Mutable because the deliverer interface is const while the double has to record.
  mutable std::vector<std::vector<channel::Delivery>> batches;
  // A default Error tests as false, meaning no failure; assigning {} switches delivery back on.
  base::Error fail;
};

// The smallest declaration that is accepted. Kind and collision policy keep their defaults, which
// the listing test sees as "shelf" and "deny"; the two recipients account for the delivery counts
// of 2.
v1::UploadChannelDeclaration Declaration(const std::string& slug) {
  v1::UploadChannelDeclaration d;
  d.authority_repo_id = kRepo;
  d.slug = slug;
  d.recipients = {"a@example.org", "b@example.org"};
  return d;
}

class ChannelUploadServiceTest : public ::testing::Test {
 protected:
  // The trash root is created up front, while the store root is only named. StoreFiles therefore
  // has to cope with a root that does not exist yet.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("upload-service-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    store_ = std::make_shared<channel::Store>();
    store_->Root = dir_ + "/state";
    store_->Authority = std::make_shared<channel::testing::EveryRealm>();
    store_->TokenKey = std::string(32, 'k');
    backend_ = std::make_shared<RecordingBackend>();
    deliverer_ = std::make_shared<CountingDeliverer>();
    service_.Channels = store_;
    service_.Backend = backend_;
    service_.Deliverer = deliverer_;
    service_.TrashRoot = dir_ + "/trash";
    ASSERT_EQ(::mkdir(service_.TrashRoot.c_str(), 0700), 0);
    // The clock reads now_ through `this` at each call, so a test moves the service's time simply
    // by assigning now_.
    service_.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<v1::UploadChannelResult> Create(const std::string& op,
                                               const v1::UploadChannelDeclaration& d) {
    return service_.Create(base::Background(), op, kRealm, d);
  }
  // The files below the store root, relative.
  std::vector<std::string> StoreFiles() {
    std::vector<std::string> out;
    // A missing root counts as no files, so a refusal that never touched the disk compares equal
    // to an empty list.
    if (!fs::exists(store_->Root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(store_->Root)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), store_->Root).string());
    }
    // Directory iteration has no defined order; without sorting, two snapshots of the same tree
    // could differ.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::shared_ptr<channel::Store> store_;
  std::shared_ptr<RecordingBackend> backend_;
  std::shared_ptr<CountingDeliverer> deliverer_;
  ChannelUploadService service_;
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
};

TEST_F(ChannelUploadServiceTest, CreateMakesTheQuarantineOncePerRealmAndOneShelfPerChannel) {
  base::Result<v1::UploadChannelResult> first = Create(kOp1, Declaration("inbox"));
  ASSERT_TRUE(first) << first.error().text();
  // The quarantine's operation id comes from the realm alone, not from kOp1. That is how every
  // channel of a realm arrives at one quarantine repository.
  const std::string trash_op = channel::TrashOperationID(kRealm);
  // The order matters as well as the content: the quarantine is requested before the shelf, and
  // only the shelf uses the caller's operation id.
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{
                                 fmt::format("{} {} [Kwarantanna] upload_trash", trash_op, kRealm),
                                 fmt::format("{} {} [Półka inbox] upload_shelf", kOp1, kRealm)}));
  EXPECT_EQ(first->channel_id, kOp1);
  EXPECT_EQ(first->alias, "acme");
  EXPECT_EQ(first->state, "active");
  EXPECT_EQ(first->upload_repo_id, derived(kOp1));
  EXPECT_EQ(first->upload_repo_url, "svn+ssh://_torvex-client@h/" + derived(kOp1));
  EXPECT_EQ(first->trash_repo_id, channel::TrashRepositoryID(kRealm));
  EXPECT_EQ(first->recipient_deliveries, 2);
  // One creation refreshes the projection once, although it made two repositories.
  EXPECT_EQ(backend_->refreshed, 1);

  // A second slug under a new operation shares the quarantine but gets its own shelf.
  base::Result<v1::UploadChannelResult> second = Create(kOp2, Declaration("drop"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->trash_repo_id, first->trash_repo_id);
  EXPECT_NE(second->upload_repo_id, first->upload_repo_id);

  base::Result<v1::ListUploadChannelsResult> listed =
      service_.List(base::Background(), kRealm, kRepo);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->channels.size(), 2u);
  EXPECT_TRUE(listed->can_manage_invitations);
  EXPECT_EQ(listed->channels[0].kind, "shelf");
  EXPECT_EQ(listed->channels[0].collision_policy, "deny");
  base::Result<v1::ListUploadChannelsResult> none =
      service_.List(base::Background(), kRealm, "7b7b7b7b-2222-4333-8444-555555555555");
  ASSERT_TRUE(none);
  // No match is an empty list and not an error, and it must encode as [] with the key present, so
  // clients can read `channels` unconditionally.
  EXPECT_EQ(*base::json::EncodeCompact(*none), R"({"can_manage_invitations":true,"channels":[]})");
}

// Delivery comes after the repositories are made, so its failure leaves a half-finished creation
// behind. Repeating the same operation must complete it without making a second set of objects.
TEST_F(ChannelUploadServiceTest, RepeatAfterAFailedQueueingReachesTheSameObjects) {
  deliverer_->fail = base::Error::New("upload outbox: read-only file system");
  base::Result<v1::UploadChannelResult> failed = Create(kOp1, Declaration("inbox"));
  ASSERT_FALSE(failed);
  // The error is passed on unwrapped, which marks it as transient: the client may send the same
  // request again.
  EXPECT_FALSE(failed.error().is(ErrUploadChannelRejected));
  EXPECT_EQ(failed.error().text(), "upload outbox: read-only file system");
  deliverer_->fail = {};
  base::Result<v1::UploadChannelResult> again = Create(kOp1, Declaration("inbox"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->upload_repo_id, derived(kOp1));
  EXPECT_EQ(again->trash_repo_id, channel::TrashRepositoryID(kRealm));
  // Only the second attempt is recorded, and it carries both recipients, so nobody loses an
  // invitation to the failed first attempt.
  ASSERT_EQ(deliverer_->batches.size(), 1u);
  EXPECT_EQ(deliverer_->batches[0].size(), 2u);
  // Both attempts asked the backend for the same two repositories.
  ASSERT_EQ(backend_->calls.size(), 4u);
  // Indexes 0 and 2 are the quarantine calls, 1 and 3 the shelf calls. Equal text means equal
  // operation ids, hence equal repositories.
  EXPECT_EQ(backend_->calls[0], backend_->calls[2]);
  EXPECT_EQ(backend_->calls[1], backend_->calls[3]);
}

// A declaration is checked before anything is reserved. Otherwise a refused request would occupy
// its slug or leave repositories that no channel uses.
TEST_F(ChannelUploadServiceTest, ARefusedDeclarationMakesNothing) {
  v1::UploadChannelDeclaration bogus = Declaration("inbox");
  bogus.kind = "bogus";
  base::Result<v1::UploadChannelResult> refused = Create(kOp1, bogus);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrUploadChannelRejected));
  EXPECT_EQ(refused.error().text(),
            "upload channel request rejected: upload channel kind must be shelf or slots");
  EXPECT_TRUE(backend_->calls.empty());
  EXPECT_EQ(StoreFiles(), std::vector<std::string>{});

  // The slug is still free for a channel declared properly.
  base::Result<v1::UploadChannelResult> made = Create(kOp2, Declaration("inbox"));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->slug, "inbox");

  // The same operation declared otherwise is refused before it reserves or
  // creates anything more.
  const std::size_t calls = backend_->calls.size();
  // Snapshots taken after the good creation; the conflicting repeat below must leave both the
  // backend log and the file list as they are.
  const std::vector<std::string> files = StoreFiles();
  v1::UploadChannelDeclaration changed = Declaration("inbox");
  // The slug and operation stay the same and only the recipients change, so the conflict can come
  // from nothing but the differing declaration.
  changed.recipients = {"c@example.org"};
  base::Result<v1::UploadChannelResult> conflict = Create(kOp2, changed);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is(ErrUploadChannelRejected));
  EXPECT_EQ(conflict.error().text(),
            "upload channel request rejected: public share channel "
            "conflicts with prior operation");
  EXPECT_EQ(backend_->calls.size(), calls);
  EXPECT_EQ(StoreFiles(), files);
}

// These refusals happen before the first backend call. Each case changes one thing in an otherwise
// valid declaration, so the expected text belongs to that change alone.
TEST_F(ChannelUploadServiceTest, CreateRefusalsBeforeTheStore) {
  const struct {
    std::string name;
    std::function<void(v1::UploadChannelDeclaration&)> change;
    std::string want;
  } cases[] = {
      {"resend", [](auto& d) { d.resend_invitations = true; }, "upload channel request rejected"},
      {"policy", [](auto& d) { d.collision_policy = "rename"; },
       "upload channel request rejected: public share request exceeds host policy"},
      {"nobody", [](auto& d) { d.recipients.clear(); },
       "upload channel request rejected: upload channel requires a non-empty recipient list"},
  };
  for (const auto& c : cases) {
    v1::UploadChannelDeclaration d = Declaration("inbox");
    c.change(d);
    // Reusing kOp1 for every case also shows that a refusal does not tie the operation to its
    // declaration; a later case would otherwise report a conflict.
    base::Result<v1::UploadChannelResult> refused = Create(kOp1, d);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().is(ErrUploadChannelRejected)) << c.name;
    EXPECT_EQ(refused.error().text(), c.want) << c.name;
  }
  EXPECT_TRUE(backend_->calls.empty());

  // A backend whose shelf is not the operation's own: retried, not stored.
  backend_->wrong_id = true;
  base::Result<v1::UploadChannelResult> odd = Create(kOp3, Declaration("odd"));
  ASSERT_FALSE(odd);
  // A repository with an unexpected id is not the client's fault, so the error must not be wrapped
  // as a rejection.
  EXPECT_FALSE(odd.error().is(ErrUploadChannelRejected));

  // Neither a store nor a backend is set here; the service must answer with an error before it
  // dereferences either.
  ChannelUploadService bare;
  EXPECT_EQ(bare.Create(base::Background(), kOp1, kRealm, Declaration("x")).error().text(),
            "upload channel service is incomplete");
}

// An update may change the recipients, but the slug, the authority repository and the kind stay as
// created. A differing slug or authority is silently ignored, while a differing kind is refused.
TEST_F(ChannelUploadServiceTest, UpdateKeepsTheAddressAndTheKind) {
  ASSERT_TRUE(Create(kOp1, Declaration("inbox")));
  v1::UploadChannelDeclaration moved = Declaration("elsewhere");
  moved.authority_repo_id = "7b7b7b7b-2222-4333-8444-555555555555";
  moved.recipients = {"a@example.org", "b@example.org", "c@example.org"};
  base::Result<v1::UploadChannelResult> updated =
      service_.Update(base::Background(), kOp2, kRealm, kOp1, moved);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->slug, "inbox");
  EXPECT_EQ(updated->upload_repo_id, derived(kOp1));
  // Three recipients are declared, but a and b were already served by the creation, so only c is
  // delivered: 3 - 2 = 1.
  EXPECT_EQ(updated->recipient_deliveries, 1);
  // The address is given at creation only; an update leaves the field empty.
  EXPECT_TRUE(updated->upload_repo_url.empty());
  base::Result<channel::UploadRecord> record = store_->GetUpload(kOp1);
  ASSERT_TRUE(record);
  // Read back from the store, because the result does not carry the authority repository.
  EXPECT_EQ(record->Manifest->AuthorityRepoID, kRepo);

  v1::UploadChannelDeclaration slots = Declaration("inbox");
  slots.kind = "slots";
  base::Result<v1::UploadChannelResult> refused =
      service_.Update(base::Background(), kOp3, kRealm, kOp1, slots);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "upload channel request rejected: upload channel kind must be shelf or slots");
  slots.kind = "shelf";
  // kOp3 was refused just above and is accepted now, so a refused update leaves its operation id
  // usable.
  EXPECT_TRUE(service_.Update(base::Background(), kOp3, kRealm, kOp1, slots));

  // Revocation and deletion are separate steps, each reporting its own state; the channel is
  // revoked before it is deleted.
  base::Result<v1::UploadChannelResult> revoked = service_.Revoke(base::Background(), kRealm, kOp1);
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(revoked->state, "revoked");
  base::Result<v1::UploadChannelResult> deleted = service_.Delete(base::Background(), kRealm, kOp1);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(deleted->state, "deleted");
  EXPECT_TRUE(
      service_.Revoke(base::Background(), kOtherRealm, kOp2).error().is(ErrUploadChannelRejected));
}

TEST_F(ChannelUploadServiceTest, ShelfOfAnotherRealmIsRefused) {
  ASSERT_TRUE(Create(kOp1, Declaration("inbox")));
  auto mine = service_.ListShelf(base::Background(), kRealm, kOp1);
  ASSERT_TRUE(mine) << mine.error().text();
  // The first half of the pair is the channel id; a new shelf has no items in the second.
  EXPECT_EQ(mine->first, kOp1);
  EXPECT_TRUE(mine->second.empty());
  auto theirs = service_.ListShelf(base::Background(), kOtherRealm, kOp1);
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(theirs.error().is(ErrUploadChannelRejected));
  // An unknown channel in the right realm is refused in the same class as a foreign one.
  EXPECT_TRUE(
      service_.ListShelf(base::Background(), kRealm, kOp3).error().is(ErrUploadChannelRejected));
}

class QuarantineTest : public ChannelUploadServiceTest {
 protected:
  // A seeded entry received at `at`; its payload path.
  std::pair<std::string, std::string> Seed(base::Time at) {
    // The reaper writes into the service's own trash root, so the service reads entries laid out
    // by the code that produces them.
    uploadworker::Reaper seeder;
    seeder.TrashRoot = service_.TrashRoot;
    base::Result<uploadworker::Index> seeded = seeder.SeedReject(kRealm, "eicar.com", at);
    EXPECT_TRUE(seeded) << seeded.error().text();
    return {seeded->UploadID, service_.TrashRoot + "/" + seeded->RelPath + "/payload"};
  }
};

// Walks one entry through its 48 hours: fetched just before the limit, hidden from other realms
// throughout, then gone and reported as purged.
TEST_F(QuarantineTest, FetchedUntilExpiryByItsRealmOnly) {
  const base::Time received = now_;
  auto [id, payload] = Seed(received);
  now_ = received.add(48h - 2s);
  base::Result<v1::FetchQuarantineResult> fetched =
      service_.FetchQuarantine(base::Background(), kRealm, id);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->original_name, "eicar.com");
  // Two seconds are left of the 48 hours. They count as 1 hour, not 0, so an entry that can still
  // be fetched never shows as having no time left.
  EXPECT_EQ(fetched->remaining_hours, 1);
  std::ifstream in(payload);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(fetched->payload.begin(), fetched->payload.end()), bytes);

  for (const char* realm : {kOtherRealm}) {
    // A foreign realm gets the same text as a missing or expired entry, so the answer does not
    // reveal that the id exists.
    EXPECT_EQ(service_.FetchQuarantine(base::Background(), realm, id).error().text(),
              "quarantine item not found");
    EXPECT_EQ(service_.HideQuarantine(base::Background(), realm, id).error().text(),
              "quarantine item not found");
  }
  base::Result<v1::ListQuarantineResult> listed =
      service_.ListQuarantine(base::Background(), kRealm);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->items[0].remaining_hours, 1);
  EXPECT_TRUE(service_.ListQuarantine(base::Background(), kOtherRealm)->items.empty());

  // One second past the limit. The fetch runs before the listing because the listing purges; this
  // way the refusal has to come from the fetch's own expiry check.
  now_ = received.add(48h + 1s);
  EXPECT_EQ(service_.FetchQuarantine(base::Background(), kRealm, id).error().text(),
            "quarantine item not found");
  listed = service_.ListQuarantine(base::Background(), kRealm);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->items.empty());
  // The listing itself removes the expired file and names it in `purged`, which is what the
  // message counts.
  ASSERT_EQ(listed->purged.size(), 1u);
  EXPECT_EQ(listed->message, "Usunięto z kwarantanny 1 plik po 48 godzinach.");
}

TEST_F(QuarantineTest, HiddenEntriesAreNeitherListedNorFetched) {
  auto [id, payload] = Seed(now_);
  // Hiding answers with the id of the entry. The clock does not move, so the entry disappears
  // because it is hidden and not because it expired.
  base::Result<std::string> hidden = service_.HideQuarantine(base::Background(), kRealm, id);
  ASSERT_TRUE(hidden) << hidden.error().text();
  EXPECT_EQ(*hidden, id);
  EXPECT_TRUE(service_.ListQuarantine(base::Background(), kRealm)->items.empty());
  EXPECT_EQ(service_.FetchQuarantine(base::Background(), kRealm, id).error().text(),
            "quarantine item not found");
}

// The limit is inclusive: 64 << 20 = 67,108,864 bytes are returned in full, and one byte more is
// refused.
TEST_F(QuarantineTest, PayloadBoundaryOnSparseFiles) {
  auto [id, payload] = Seed(now_);
  for (const auto& [size, ok] :
       {std::pair{off_t{64 << 20}, true}, std::pair{off_t{(64 << 20) + 1}, false}}) {
    // Extending with truncate gives the file its size without writing the data, so the boundary
    // costs little disk space. The passing size goes first, and the same entry is then grown by
    // one byte.
    ASSERT_EQ(::truncate(payload.c_str(), size), 0);
    base::Result<v1::FetchQuarantineResult> fetched =
        service_.FetchQuarantine(base::Background(), kRealm, id);
    EXPECT_EQ(static_cast<bool>(fetched), ok) << size;
    if (fetched) {
      EXPECT_EQ(fetched->payload.size(), static_cast<std::size_t>(size));
    } else {
      EXPECT_EQ(fetched.error().text(), "quarantine payload exceeds 64 MiB");
    }
  }
}

// An empty trash root means the host takes no uploads. Listing is then an ordinary empty answer,
// while fetching a particular id still fails.
TEST_F(QuarantineTest, WithoutATrashRootTheListingIsEmpty) {
  service_.TrashRoot.clear();
  base::Result<v1::ListQuarantineResult> listed =
      service_.ListQuarantine(base::Background(), kRealm);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, v1::ListQuarantineResult{});
  EXPECT_FALSE(
      service_.FetchQuarantine(base::Background(), kRealm, "dddddddd-0000-4000-8000-000000000001"));
}

}  // namespace
}  // namespace torvex::repoworker
