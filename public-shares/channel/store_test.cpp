/*
 * Runs the share channel store against real files in a temporary directory and compares what it
 * lists, deletes and refuses with fixed expectations. Record texts are built by hand and put under
 * channels/, so the reader is tested against the stored format and not against the store's own
 * writer. The fixture gives each test a fresh root and an in-memory ownership authority; tests
 * then change files, clock or outbox between calls to show what the next call makes of them. The
 * last test works without a store, feeding edited texts to loadPath and validateRecord to separate
 * what decoding refuses from what the record check refuses.
 */
#include "public-shares/channel/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/files.hpp"
#include "base/json.hpp"

namespace torvex::publicshares::channel {
namespace {

namespace fs = std::filesystem;

// The two realms, and likewise the two repositories, differ in the last group alone, so a
// comparison that stopped at a prefix would mix them up and fail the listing tests.
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOtherRealm = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";
constexpr const char* kRepo = "11111111-2222-4333-8444-555555555555";
constexpr const char* kOtherRepo = "11111111-2222-4333-8444-666666666666";
constexpr const char* kEpoch = "99999999-2222-4333-8444-555555555555";
// A well-formed token digest: 64 lower-case hex digits. The record cases below derive bad ones
// from it, one digit short or with a leading g.
const std::string kDigest(64, 'a');

// A share channel record file as the store writes it: indented JSON, two
// spaces, one final line feed.
std::string RecordText(const std::string& channel, const std::string& state,
                       const std::string& realm = kRealm, const std::string& repo = kRepo) {
  // Owner and repository repeat those of the outer record, because the record check refuses a
  // manifest that names another repository. The recipient is declared with a blank and capitals
  // while the credential carries the canonical address, so a valid record depends on the two being
  // matched after normalising. The slug takes the first four characters of the channel id, so the
  // ids from Channel() all give photos-cccc.
  const std::string manifest =
      "  \"manifest\": {\n"
      "    \"owner_realm\": \"" + realm + "\",\n"
      "    \"repo_id\": \"" + repo + "\",\n"
      "    \"source_root\": \".\",\n"
      "    \"slug\": \"photos-" + channel.substr(0, 4) + "\",\n"
      "    \"recipients\": [\n      \" Ann@Example.org\"\n    ],\n"
      "    \"object_map\": []\n"
      "  },\n"
      "  \"recipient_credentials\": [\n"
      "    {\n      \"email\": \"ann@example.org\",\n      \"token_sha256\": \"" + kDigest +
      "\",\n      \"epoch\": \"" + kEpoch + "\"\n    }\n  ],\n";
  // The state decides which members appear. A deleted record has neither manifest nor credentials
  // and gains deleted_at; a revoked one keeps both and gains revoked_at; an active one has neither
  // extra time. The optional times bring their own leading comma, so they have to stay last.
  return "{\n"
         "  \"schema\": \"torvex.public-share-channel/v1\",\n"
         "  \"channel_id\": \"" + channel + "\",\n"
         "  \"owner_realm\": \"" + realm + "\",\n"
         "  \"repo_id\": \"" + repo + "\",\n"
         "  \"alias\": \"acme\",\n"
         "  \"slug\": \"photos-" + channel.substr(0, 4) + "\",\n"
         "  \"state\": \"" + state + "\",\n" +
         (state == "deleted" ? std::string() : manifest) +
         "  \"created_at\": \"2026-01-02T03:04:05.5Z\",\n"
         "  \"updated_at\": \"2026-01-02T03:04:06Z\"" +
         (state == "revoked" ? ",\n  \"revoked_at\": \"2026-01-02T03:04:06Z\"" : "") +
         (state == "deleted" ? ",\n  \"deleted_at\": \"2026-01-02T03:04:06Z\"" : "") + "\n}\n";
}

// Takes a single digit: 1 gives a last group of 000000000001, while 10 would make that group
// thirteen digits long and the id no longer a UUID.
std::string Channel(int n) {
  return "cccccccc-0000-4000-8000-00000000000" + std::to_string(n);
}

// Ownership held in memory, so a test decides which realm and repository pairs are accepted.
class Owners : public RepositoryAuthority {
 public:
  std::set<std::pair<std::string, std::string>> owned;
  mutable int asked = 0;
  base::Result<std::string> ActiveRealmAlias(const std::string&) const override {
    return std::string("acme");
  }
  base::Result<realmbranding::Branding> ActiveRealmBranding(const std::string&) const override {
    return realmbranding::Branding{};
  }
  base::Error OwnsActiveRepository(const std::string& realm,
                                   const std::string& repo) const override {
    ++asked;
    // The pair must match exactly; an empty error means owned. The refusal below is a plain error,
    // so the ErrForbidden that callers see for an unowned repository has to come from the store.
    if (owned.contains({realm, repo})) return {};
    return base::Error::New("requester is not the active repository owner");
  }
};

// Gives each test its own root and a store that is ready to use.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("channel-store-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    owners_ = std::make_shared<Owners>();
    // The second repository belongs to both realms on purpose: a foreign realm's channel in it
    // must then be left out because of the realm in the record, since the ownership question alone
    // would let it through.
    owners_->owned = {{kRealm, kRepo}, {kRealm, kOtherRepo}, {kOtherRealm, kOtherRepo}};
    // An absolute root and an authority are both needed before a listing; without either one the
    // store reports itself incomplete.
    store_.Root = root_;
    store_.Authority = owners_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a file below channels/, replacing one of the same name. The directory appears with the
  // first Put, so a test can also look at a store that has none yet. Mode 0600 matters, as stored
  // records with group or other permission bits are refused.
  void Put(const std::string& name, const std::string& text) {
    fs::create_directories(root_ + "/channels");
    base::Result<base::Fd> fd = base::OpenFile(root_ + "/channels/" + name,
                                               O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A Result is true on success and an Error is true on failure, which is why the two assertions
    // point opposite ways.
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), text));
  }

  // Reduces a listing to "id state" strings in the order the store returned them. A failed listing
  // records a test failure and gives an empty vector, so a caller that expects an empty list still
  // notices the error. EXPECT is used because ASSERT cannot return from a function with a value.
  std::vector<std::string> Listed(const std::vector<std::string>& repos) {
    base::Result<std::vector<Record>> records =
        store_.ListOwnedRepositories(base::Background(), kRealm, repos);
    EXPECT_TRUE(records) << records.error().text();
    std::vector<std::string> ids;
    if (records) {
      for (const Record& r : *records) ids.push_back(r.ChannelID + " " + r.State);
    }
    return ids;
  }

  std::string root_;
  std::shared_ptr<Owners> owners_;
  Store store_;
};

TEST_F(StoreTest, ListsLiveChannelsOfTheAskedRepositories) {
  Put(Channel(1) + ".json", RecordText(Channel(1), "active"));
  Put(Channel(2) + ".json", RecordText(Channel(2), "revoked"));
  Put(Channel(3) + ".json", RecordText(Channel(3), "deleted"));
  Put(Channel(4) + ".json", RecordText(Channel(4), "active", kRealm, kOtherRepo));
  // Same repository as channel 4 but another realm, so it stays out of both listings below.
  Put(Channel(5) + ".json", RecordText(Channel(5), "active", kOtherRealm, kOtherRepo));
  // Neither this file nor the directory with a .json name may be read as a record; a listing that
  // tried would fail instead of passing over them.
  Put("notes.txt", "not a record");
  fs::create_directories(root_ + "/channels/sub.json");
  EXPECT_EQ(Listed({kRepo}),
            (std::vector<std::string>{Channel(1) + " active", Channel(2) + " revoked"}));
  // The result does not follow the order of the question: the second repository is asked for
  // first, yet its channel 4 comes last. With equal update times the order is by channel id.
  EXPECT_EQ(Listed({kOtherRepo, kRepo}),
            (std::vector<std::string>{Channel(1) + " active", Channel(2) + " revoked",
                                      Channel(4) + " active"}));
  // The record reads back whole: the declaration and the canonical
  // credential of the address declared with a blank and capitals.
  base::Result<Record> one = loadPath(root_ + "/channels/" + Channel(1) + ".json");
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(one->Manifest);
  EXPECT_EQ(one->Manifest->Recipients, std::vector<std::string>{" Ann@Example.org"});
  EXPECT_EQ(one->Recipients[0].email, "ann@example.org");
  EXPECT_EQ(one->String(), "acme/" + Channel(1) + " (active)");
}

TEST_F(StoreTest, RefusalsOfTheWholeCall) {
  Put(Channel(1) + ".json", RecordText(Channel(1), "active"));
  // Gives the error of a listing, or an empty error when it succeeds, so refusals can be compared
  // by kind and by text.
  auto error_of = [&](const std::string& realm, const std::vector<std::string>& repos) {
    base::Result<std::vector<Record>> r =
        store_.ListOwnedRepositories(base::Background(), realm, repos);
    return r ? base::Error() : r.error();
  };
  // One repository of another realm, or not a UUID, refuses everything.
  EXPECT_TRUE(error_of(kRealm, {kRepo, "22222222-2222-4333-8444-555555555555"}).is(ErrForbidden));
  EXPECT_TRUE(error_of(kRealm, {kRepo, "repo"}).is(ErrForbidden));
  EXPECT_TRUE(error_of("realm", {kRepo}).is(ErrForbidden));
  EXPECT_EQ(error_of("realm", {kRepo}).text(), "public share channel is not owned by requester");

  // No repositories: nothing read, even a channel directory that cannot be.
  fs::remove_all(root_ + "/channels");
  // A regular file now stands where the directory belongs. Asking for no repositories still
  // succeeds, which shows that the path is not touched, while asking for one fails.
  ASSERT_TRUE(base::OpenFile(root_ + "/channels", O_WRONLY | O_CREAT, 0600));
  EXPECT_TRUE(Listed({}).empty());
  EXPECT_FALSE(error_of(kRealm, {kRepo}).ok());
  // With nothing at the path at all, the store counts as empty and not as broken.
  fs::remove(root_ + "/channels");
  EXPECT_TRUE(Listed({kRepo}).empty());  // no directory yet

  // One bad record fails the listing.
  Put(Channel(1) + ".json", RecordText(Channel(1), "active") + "{}");
  EXPECT_EQ(error_of(kRealm, {kRepo}).text(), "stored public share channel has trailing data");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(store_.ListOwnedRepositories(ctx, kRealm, {kRepo}).has_value());

  // Both incomplete stores are asked for no repositories, a question a complete store answers with
  // an empty list. The error therefore shows that the configuration is checked before that
  // shortcut.
  Store incomplete;
  incomplete.Root = "relative";
  incomplete.Authority = owners_;
  EXPECT_EQ(incomplete.ListOwnedRepositories(base::Background(), kRealm, {}).error().text(),
            "public share reader is incomplete");
  Store no_authority;
  no_authority.Root = root_;
  EXPECT_EQ(no_authority.ListOwnedRepositories(base::Background(), kRealm, {}).error().text(),
            "public share reader is incomplete");
}

// The operator's listing: every realm's live channels, newest change first,
// equal times by channel id.
TEST_F(StoreTest, ListAllOrdersEveryRealmsLiveChannels) {
  // No Put has run yet, so the channels directory does not exist; that is an empty listing, not an
  // error.
  base::Result<std::vector<Record>> none = store_.ListAll();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  // Sets the update time of a record text. The whole member is matched so that a revoked_at with
  // the same time stays as it is. A text without that exact member would make replace throw.
  const auto at = [](std::string text, const std::string& updated) {
    const std::string from = "\"updated_at\": \"2026-01-02T03:04:06Z\"";
    text.replace(text.find(from), from.size(), "\"updated_at\": \"" + updated + "\"");
    return text;
  };
  // The files are written in the order 3, 1, 2, which differs from the expected 2, 1, 3, so
  // creation order cannot pass for sorting.
  Put(Channel(3) + ".json", at(RecordText(Channel(3), "active"), "2026-01-02T03:04:06Z"));
  Put(Channel(1) + ".json",
      at(RecordText(Channel(1), "revoked", kOtherRealm, kOtherRepo), "2026-01-02T03:04:06Z"));
  Put(Channel(2) + ".json", at(RecordText(Channel(2), "active"), "2026-03-01T00:00:00Z"));
  Put(Channel(4) + ".json", RecordText(Channel(4), "deleted"));
  Put("notes.txt", "not a record");
  // The name contains .json but does not end in it, so it is no record.
  Put("old.json.bak", "not a record");
  fs::create_directories(root_ + "/channels/sub.json");
  base::Result<std::vector<Record>> all = store_.ListAll();
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> ids;
  for (const Record& r : *all) ids.push_back(r.ChannelID);
  // Channel 2 has the latest update and leads; 1 and 3 share a time and fall back to their ids;
  // the deleted 4 is absent. Channel 1 belongs to the other realm and is listed all the same.
  EXPECT_EQ(ids, (std::vector<std::string>{Channel(2), Channel(1), Channel(3)}));

  // One damaged file ends the listing with the reader's error.
  Put(Channel(5) + ".json", RecordText(Channel(5), "active") + "{}");
  base::Result<std::vector<Record>> damaged = store_.ListAll();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "stored public share channel has trailing data");
}

// The operator withdraws any realm's channel and its pending mail; a repeat
// succeeds; what cannot be withdrawn is refused and left as it was.
TEST_F(StoreTest, DeleteAsOperator) {
  // A fixed clock lets the stored times be compared exactly. It must lie after the record's
  // created_at, because a record updated before it was created is invalid.
  store_.Now = [] { return base::Time::FromUnix(1800000000); };
  Put(Channel(1) + ".json", RecordText(Channel(1), "active", kOtherRealm, kOtherRepo));
  Put(Channel(2) + ".json", RecordText(Channel(2), "revoked"));
  fs::create_directories(root_ + "/outbox");
  // Queues a mail job that carries nothing but its channel id. The file names say nothing about
  // the channel, so the store has to find a channel's jobs by their content.
  const auto job = [&](const std::string& name, const std::string& channel) {
    base::Result<base::Fd> fd =
        base::OpenFile(root_ + "/outbox/" + name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), "{\"channel_id\": \"" + channel + "\"}\n"));
  };
  job("a.json", Channel(1));
  job("b.json", Channel(2));
  job("c.json", Channel(1));

  base::Result<Record> deleted = store_.DeleteAsOperator(Channel(1));
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(deleted->State, "deleted");
  EXPECT_FALSE(deleted->Manifest);
  EXPECT_TRUE(deleted->Recipients.empty());
  EXPECT_EQ(deleted->UpdatedAt, base::Time::FromUnix(1800000000));
  EXPECT_EQ(deleted->DeletedAt, base::Time::FromUnix(1800000000));
  // The tombstone is read back from disk and must equal the returned record, so the caller sees
  // what was stored.
  base::Result<Record> stored = loadPath(root_ + "/channels/" + Channel(1) + ".json");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, *deleted);
  // Alias and slug survive deletion although manifest and credentials are gone.
  EXPECT_EQ(stored->Alias + "/" + stored->Slug, "acme/photos-cccc");
  EXPECT_FALSE(fs::exists(root_ + "/outbox/a.json"));
  EXPECT_FALSE(fs::exists(root_ + "/outbox/c.json"));
  EXPECT_TRUE(fs::exists(root_ + "/outbox/b.json"));

  // A repeat removes mail queued since and returns the tombstone unchanged.
  store_.Now = [] { return base::Time::FromUnix(1900000000); };
  job("d.json", Channel(1));
  base::Result<Record> again = store_.DeleteAsOperator(Channel(1));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *deleted);
  EXPECT_FALSE(fs::exists(root_ + "/outbox/d.json"));

  // A malformed id, a well-formed id without a record and an id one digit short all give the same
  // ErrNotFound.
  for (const std::string& id : {std::string("not-a-uuid"), Channel(9), Channel(1).substr(0, 35)}) {
    base::Result<Record> missing = store_.DeleteAsOperator(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_TRUE(missing.error().is(ErrNotFound)) << missing.error().text();
  }

  // Mail that cannot be removed: the record is withdrawn all the same, the
  // error is returned, and a repeat removes the mail.
  ASSERT_EQ(::symlink("/dev/null", (root_ + "/outbox/0.json").c_str()), 0);
  // The planted link makes the outbox pass fail. That the record is nevertheless deleted on disk
  // shows that it is withdrawn before the mail is dealt with, so a failure there cannot leave the
  // channel live.
  base::Result<Record> stuck = store_.DeleteAsOperator(Channel(2));
  ASSERT_FALSE(stuck);
  base::Result<Record> withdrawn = loadPath(root_ + "/channels/" + Channel(2) + ".json");
  ASSERT_TRUE(withdrawn) << withdrawn.error().text();
  EXPECT_EQ(withdrawn->State, "deleted");
  EXPECT_TRUE(fs::exists(root_ + "/outbox/b.json"));
  fs::remove(root_ + "/outbox/0.json");
  // With the link gone, the second call finds a tombstone and still clears the outbox; stopping
  // early at a deleted record would strand b.json.
  ASSERT_TRUE(store_.DeleteAsOperator(Channel(2)));
  EXPECT_FALSE(fs::exists(root_ + "/outbox/b.json"));
  EXPECT_TRUE(store_.ListAll()->empty());
}

TEST(ChannelRecord, ReadingAndTheRecordCheck) {
  base::Result<std::string> dir = base::MakeTempDir("channel-record-");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/r.json";
  // Writes the text over one shared file and gives the reader's error text, or an empty string
  // when the record is accepted. An empty want in the table below therefore means valid.
  auto load = [&](const std::string& text) {
    base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(fd);
    EXPECT_FALSE(base::WriteAll(fd->get(), text));
    base::Result<Record> r = loadPath(path);
    return r ? std::string() : r.error().text();
  };
  // Changes the first match in an otherwise valid record, so each case differs from a good one in
  // a single place. The search text must be specific enough to hit the intended member first.
  auto edited = [](const std::string& state, const std::string& from, const std::string& to) {
    std::string text = RecordText(Channel(1), state);
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string invalid = "stored public share channel is invalid";
  // Some edits rely on exact text. Changing 04:06Z to 04:04Z moves the update to 03:04:04, before
  // the creation at 03:04:05.5. The repo_id search starts with four blanks, which skips the outer
  // member, indented by two, and hits the one in the manifest. The 70000 blanks are accepted
  // because white space after the value is not trailing data, whereas a single 1 is.
  const struct {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"active", RecordText(Channel(1), "active"), ""},
      {"revoked", RecordText(Channel(1), "revoked"), ""},
      {"deleted", RecordText(Channel(1), "deleted"), ""},
      {"large is fine", RecordText(Channel(1), "active") + std::string(70000, ' '), ""},
      {"trailing value", RecordText(Channel(1), "active") + "1", "stored public share channel has trailing data"},
      {"not JSON", "{", invalid},
      {"null", "null", invalid},
      {"unknown member", edited("active", "\"alias\"", "\"extra\": 1, \"alias\""), invalid},
      {"unknown in manifest", edited("active", "\"source_root\"", "\"note\": \"x\", \"source_root\""), invalid},
      {"unknown in credential", edited("active", "\"epoch\"", "\"x\": 1, \"epoch\""), invalid},
      {"schema", edited("active", "channel/v1", "channel/v2"), invalid},
      {"updated before created", edited("active", "04:06Z", "04:04Z"), invalid},
      {"upper-case channel id", edited("active", "cccccccc", "CCCCCCCC"), invalid},
      {"bad alias", edited("active", "\"acme\"", "\"ac/me\""), invalid},
      {"active with deleted_at", edited("active", "\"updated_at\"", "\"deleted_at\": \"2026-01-02T03:04:06Z\", \"updated_at\""), invalid},
      {"revoked without revoked_at", edited("revoked", ",\n  \"revoked_at\": \"2026-01-02T03:04:06Z\"", ""), invalid},
      {"deleted keeping credentials", edited("deleted", "\"created_at\"", "\"recipient_credentials\": [{\"email\": \"a@x.org\", \"token_sha256\": \"\", \"epoch\": \"\"}], \"created_at\""), invalid},
      {"unknown state", edited("active", "\"active\"", "\"paused\""), invalid},
      {"manifest of another repo", edited("active", "    \"repo_id\": \"" + std::string(kRepo), "    \"repo_id\": \"" + std::string(kOtherRepo)), invalid},
      {"manifest invalid", edited("active", "\"source_root\": \".\"", "\"source_root\": \"/abs\""), invalid},
      {"credential not canonical", edited("active", "\"ann@example.org\"", "\"Ann@example.org\""), invalid},
      {"credential of nobody", edited("active", "\"ann@example.org\"", "\"bob@example.org\""), invalid},
      {"short digest", edited("active", kDigest, kDigest.substr(1)), invalid},
      {"digest not hex", edited("active", kDigest, "g" + kDigest.substr(1)), invalid},
      {"epoch not canonical", edited("active", kEpoch, "99999999222243338444555555555555"), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.text), c.want);
  }
  // The causes stay readable under the fixed text.
  Record r;
  // Decoding succeeds here: the text has the right shape and its meaning is wrong. validateRecord
  // then names the cause that loadPath covers with its fixed text.
  ASSERT_FALSE(base::json::Decode(edited("active", "\"ann@example.org\"", "\"bob@example.org\""), r));
  EXPECT_EQ(validateRecord(r).text(), "record recipient credential is invalid");
  ASSERT_FALSE(base::json::Decode(edited("active", kDigest, "g" + kDigest.substr(1)), r));
  EXPECT_EQ(validateRecord(r).text(), "record recipient digest is invalid");
  ASSERT_FALSE(base::json::Decode(edited("revoked", ",\n  \"revoked_at\": \"2026-01-02T03:04:06Z\"", ""), r));
  EXPECT_EQ(validateRecord(r).text(), "revoked record lifecycle is invalid");

  // A missing file stays distinguishable from a damaged one.
  EXPECT_TRUE(loadPath(*dir + "/missing.json").error().is(ErrNotFound));
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::publicshares::channel
