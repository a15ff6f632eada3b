// share list and share delete of the built torvex-admin, as the state
// account, on shares and pending mail the channel store made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "public-shares/channel/store.hpp"
#include "tests/harness/admin_state_fixture.hpp"

namespace torvex::e2e {
namespace {

namespace channel = publicshares::channel;
namespace fs = std::filesystem;

// Fixed ids, so that expected output and record file names can be spelled out in the tests.
constexpr const char* kShareRepo = "d1000000-aaaa-4bbb-8ccc-000000000002";
constexpr const char* kHoliday = "0b0b0b0b-0000-4000-8000-000000000001";
constexpr const char* kPlans = "0b0b0b0b-0000-4000-8000-000000000002";
constexpr const char* kSecret = "0b0b0b0b-0000-4000-8000-000000000003";
constexpr const char* kAgain = "0b0b0b0b-0000-4000-8000-000000000004";
constexpr const char* kBroken = "0b0b0b0b-0000-4000-8000-000000000005";
// The store's clock stands still at this moment. The list prints it to the minute, so 14:05:30
// shows as 14:05.
const base::Time kMade = base::Time::FromUnix(1772892330);  // 2026-03-07 14:05:30Z

// Prepare creates shares in-process through store_, the tests run the command as the state
// account, and the outcome is read back from the stored records and the outbox directory as well
// as from the printed text.
class AdminSharesE2E : public AdminStateE2E {
 protected:
  // The realm and repository records are committed before the first Share, because the store takes
  // its authority from that service working copy.
  void Prepare() override {
    WriteConfig(repos_, ",\n\"worker_public_key_file\": \"" + dir_ +
                            "/secrets/worker.pub\"" + PublicShares());
    repoworker::testing::AuthorityRecords records(wc());
    records.Realm(kRealm, "kasia");
    records.Repository(kShareRepo, kRealm);
    // --force lets svn descend into the working copy, which is already versioned, and add the new
    // record files without failing.
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "share repository", wc()});
    repoworker::ServicePublisher publisher;
    publisher.ServiceWC = wc();
    // The same directory the command works on, so each side sees what the other wrote.
    store_.Root = State();
    store_.Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
    store_.TokenKey = std::string(32, 'k');
    store_.Now = [] { return kMade; };
    // The two shares cover both values of the gate and revision columns: two recipients and no pin
    // here, no recipients and a pin at revision 17 below.
    Share(kHoliday, "wakacje", {"ann@example.org", "bob@example.org"}, {});
    Share(kPlans, "plany", {}, 17);
  }

  // Begins with a comma because it continues the JSON object after the worker key member.
  // SharesDisabled writes the configuration without it.
  std::string PublicShares() const {
    return ",\n\"public_shares\": {\"enabled\": true, \"base_url\": \"https://share.example/\", "
           "\"zizuz_key_file\": \"" + dir_ + "/secrets/zizuz.key\", \"authority_staging_root\": \"" +
           dir_ + "/staging\", \"backchannel_network\": \"unix\", \"backchannel_address\": \"" +
           dir_ + "/backchannel.sock\"}";
  }
  std::string State() const { return dir_ + "/results/public-shares"; }

  // A share made by the store, its invitations queued as the worker queues
  // them; the state goes back to the state account.
  void Share(const std::string& id, const std::string& slug, std::vector<std::string> recipients,
             std::optional<std::int64_t> pinned) {
    publicshares::manifest::Share d;
    d.OwnerRealm = kRealm;
    d.RepoID = kShareRepo;
    d.SourceRoot = ".";
    d.Slug = slug;
    d.Recipients = std::move(recipients);
    d.DoNotFollow = pinned;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    base::Result<channel::Issued<channel::Record>> made = store_.Create(id, kRealm, d);
    ASSERT_TRUE(made) << made.error().text();
    repoworker::PublicShareOutbox outbox;
    outbox.Root = State() + "/outbox";
    // A returned error converts to true when it is set, so ASSERT_FALSE means the delivery was
    // queued.
    ASSERT_FALSE(
        outbox.DeliverPublicShareTokens(base::Background(), made->record, made->deliveries));
    // The test process wrote these files, and the command must be able to rewrite them as the
    // state account.
    if (fs::exists(State())) ChownTree(State(), account_);
  }
  // Counts queued mail as the .json files in the outbox. With the error code a missing directory
  // gives an empty iteration, so the count is 0 and nothing is thrown.
  std::size_t Jobs() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(State() + "/outbox", ec)) {
      n += e.path().extension() == ".json";
    }
    return n;
  }
  // On a failed load the error text takes the place of the state, so a failing comparison shows
  // the reason.
  std::string StoredState(const std::string& id) {
    base::Result<channel::Record> r = store_.load(id);
    return r ? r->State : r.error().text();
  }
  Outcome Delete(const std::string& id) { return AsState({"share", "delete", "--channel-id", id}); }
  // The output expected of a successful withdrawal; its second line says that the address stays
  // taken, so that an old link never leads to new content.
  static std::string Withdrawn(const std::string& address, const std::string& id) {
    return "wycofano " + address + " (" + id + ")\n"
           "adres pozostaje zajęty, żeby stary link nigdy nie wskazał na nową treść\n";
  }

  channel::Store store_;
};

TEST_F(AdminSharesE2E, ListAndWithdraw) {
  Outcome table = AsState({"share", "list"});
  EXPECT_EQ(table.status, 0) << table.err;
  // Padding counts characters, not bytes: "śledzi HEAD" (11) and "przypięte r17" (13) are followed
  // by 9 and 7 spaces, and both file counts end in column 21 of that part.
  EXPECT_EQ(table.out,
            "ADRES          STAN      BRAMKA          REWIZJA         PLIKI  ZMIENIONO\n"
            "kasia/wakacje  active    mail+OTP (2)    śledzi HEAD         0  2026-03-07 14:05\n"
            "kasia/plany    active    otwarte         przypięte r17       0  2026-03-07 14:05\n"
            "\n"
            "razem: 2\n");
  Outcome json = AsState({"share", "list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // The x delimiter is needed because "mail+OTP (2)" is followed by a quote, which would end a
  // plain raw string early.
  EXPECT_EQ(json.out, R"([{"address":"kasia/wakacje","channel_id":")" + std::string(kHoliday) +
                          R"x(","state":"active","gate":"mail+OTP (2)","revision":"śledzi HEAD",)x"
                          R"("objects":0,"updated_at":"2026-03-07 14:05"},{"address":"kasia/plany",)"
                          R"("channel_id":")" + kPlans +
                          R"(","state":"active","gate":"otwarte","revision":"przypięte r17",)"
                          R"("objects":0,"updated_at":"2026-03-07 14:05"}])" "\n");
  // One job for each of the two recipients of kHoliday; kPlans has none.
  ASSERT_EQ(Jobs(), 2u);

  // Withdrawn with its mail; a repeat succeeds; the address stays taken.
  for (int round = 0; round < 2; ++round) {
    Outcome deleted = Delete(kHoliday);
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, Withdrawn("kasia/wakacje", kHoliday));
    EXPECT_EQ(StoredState(kHoliday), "deleted");
    EXPECT_EQ(Jobs(), 0u);
  }
  publicshares::manifest::Share d;
  d.OwnerRealm = kRealm;
  d.RepoID = kShareRepo;
  d.SourceRoot = ".";
  d.Slug = "wakacje";
  // A fresh id, so the slug alone can clash, and it clashes with a share already deleted.
  base::Result<channel::Issued<channel::Record>> reused = store_.Create(kAgain, kRealm, d);
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().is(channel::ErrSlugTaken)) << reused.error().text();

  // A malformed id is looked up and reported as not found, while the blank one below counts as
  // missing and gets the usage text.
  Outcome unknown = Delete("not-a-uuid");
  EXPECT_EQ(unknown.status, 70);
  EXPECT_EQ(unknown.err, "torvex-admin: public share channel not found\n");
  Outcome usage = AsState({"share", "delete", "--channel-id", "  "});
  EXPECT_EQ(usage.status, 64);
  EXPECT_TRUE(usage.err.starts_with("usage: torvex-admin [-config path] share delete --channel-id UUID\n"))
      << usage.err;
  EXPECT_EQ(AsState({"share", "list", "extra"}).status, 64);

  // A live record without its declaration is damaged: neither listed nor
  // withdrawn.
  const std::string broken = State() + "/channels/" + kBroken + ".json";
  // Written past the store, as a record file with state "active" but no declaration.
  WriteText(broken,
            "{\n  \"schema\": \"torvex.public-share-channel/v1\",\n  \"channel_id\": \"" +
                std::string(kBroken) + "\",\n  \"owner_realm\": \"" + kRealm +
                "\",\n  \"repo_id\": \"" + kShareRepo +
                "\",\n  \"alias\": \"kasia\",\n  \"slug\": \"zepsute\",\n  \"state\": \"active\",\n"
                "  \"created_at\": \"2026-03-07T14:05:30Z\",\n  \"updated_at\": "
                "\"2026-03-07T14:05:30Z\"\n}\n",
            0600);
  // The file has mode 0600, so under another owner the command could not read it and would fail
  // for the wrong reason.
  ASSERT_EQ(::chown(broken.c_str(), account_.uid, account_.gid), 0);
  Outcome refused = Delete(kBroken);
  EXPECT_EQ(refused.status, 70);
  EXPECT_EQ(refused.err, "torvex-admin: stored public share channel is invalid\n");
  // One damaged record fails the whole list; the healthy kPlans is not printed as a partial
  // answer.
  Outcome unlisted = AsState({"share", "list"});
  EXPECT_EQ(unlisted.status, 70);
  EXPECT_EQ(unlisted.err, "torvex-admin: stored public share channel is invalid\n");
  fs::remove(broken);

  // Mail that cannot be removed: the share is withdrawn all the same, the
  // command fails, and a repeat removes the mail.
  Share(kSecret, "tajne", {"carl@example.org"}, {});
  ASSERT_EQ(Jobs(), 1u);
  const std::string outbox = State() + "/outbox";
  // Without write permission on the directory its entries cannot be unlinked, though they can
  // still be read. This holds because the command does not run as root.
  ASSERT_EQ(::chmod(outbox.c_str(), 0500), 0);
  Outcome stuck = Delete(kSecret);
  // Restored before the checks, so that the repeated delete can remove the job.
  ASSERT_EQ(::chmod(outbox.c_str(), 0700), 0);
  EXPECT_EQ(stuck.status, 70) << stuck.out;
  EXPECT_TRUE(stuck.err.starts_with("torvex-admin: ")) << stuck.err;
  // The record is already deleted while the job remains, which is what lets a repeat finish the
  // work.
  EXPECT_EQ(StoredState(kSecret), "deleted");
  EXPECT_EQ(Jobs(), 1u);
  Outcome repeated = Delete(kSecret);
  EXPECT_EQ(repeated.status, 0) << repeated.err;
  EXPECT_EQ(repeated.out, Withdrawn("kasia/tajne", kSecret));
  EXPECT_EQ(Jobs(), 0u);

  // The last live share goes. Deleted records stay stored but are not listed, so the table gives
  // way to a sentence and the JSON to an empty array.
  ASSERT_EQ(Delete(kPlans).status, 0);
  Outcome empty = AsState({"share", "list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "ten serwer nie publikuje żadnych udostępnień\n");
  Outcome empty_json = AsState({"share", "list", "--json"});
  EXPECT_EQ(empty_json.out, "[]\n");
}

TEST_F(AdminSharesE2E, SharesDisabled) {
  // Replaces the configuration only; the shares made by Prepare stay on disk.
  WriteConfig(repos_, ",\n\"worker_public_key_file\": \"" + dir_ + "/secrets/worker.pub\"");
  Outcome list = AsState({"share", "list"});
  EXPECT_EQ(list.status, 78);
  EXPECT_EQ(list.err,
            "torvex-admin share list: public shares are not enabled in this server's "
            "configuration\n");
  Outcome del = Delete(kPlans);
  EXPECT_EQ(del.status, 78);
  EXPECT_EQ(del.err,
            "torvex-admin share delete: public shares are not enabled in this server's "
            "configuration\n");
  // The refusal comes before the record is touched.
  EXPECT_EQ(StoredState(kPlans), "active");
}

}  // namespace
}  // namespace torvex::e2e
