/*
 * Tests the share listing from stored records to finished text, and the store that the commands
 * open. The fixture creates, revokes and deletes shares through a real channel store in a
 * temporary directory with a clock the test sets, then summarises what ListAll returns. Other
 * tests build records by hand for column widths and missing manifests, or check only how
 * publicShareStore picks its root. Tables are compared whole, so blanks and line ends count.
 */
#include "internal/servertool/admin_shares.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "base/files.hpp"
#include "base/json.hpp"

namespace torvex::servertool {
namespace {

namespace channel = publicshares::channel;
namespace fs = std::filesystem;

constexpr const char* kKasia = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
constexpr const char* kOla = "aaaaaaaa-bbbb-4ccc-8ddd-000000000002";
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000001";
const base::Time kEarlier = base::Time::FromUnix(1772892330);  // 2026-03-07 14:05:30Z
const base::Time kLater = base::Time::FromUnix(1772960459);    // 2026-03-08 09:00:59Z
// An argon2id hash in its usual text form; summariseShare looks only at whether the password is
// empty.
const std::string kVerifier =
    "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
    "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ";

// n must be a single digit, or the last group of the id grows too long. Ids sort in the order of
// n, which the listing test uses to settle equal times.
std::string Channel(int n) { return "cccccccc-0000-4000-8000-00000000000" + std::to_string(n); }

// Stands in for the server's realm data: kKasia maps to "kasia" and any other realm to "ola",
// while the ownership check returns no error, so it accepts whatever it is asked.
class Aliases : public channel::RepositoryAuthority {
 public:
  base::Result<std::string> ActiveRealmAlias(const std::string& realm) const override {
    return std::string(realm == kKasia ? "kasia" : "ola");
  }
  base::Result<realmbranding::Branding> ActiveRealmBranding(const std::string&) const override {
    return realmbranding::Branding{};
  }
  base::Error OwnsActiveRepository(const std::string&, const std::string&) const override {
    return {};
  }
};

class AdminSharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("admin-shares-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    store_.Root = dir_ + "/public-shares";
    store_.Authority = std::make_shared<Aliases>();
    store_.TokenKey = std::string(32, 'k');
    // Reads now_ at each call, so a test moves the store's time by assigning to now_ between two
    // operations.
    store_.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates one share at the current now_. declare runs after the defaults are set and may
  // override them. A failed ASSERT in here leaves only this helper, not the test that called it.
  void Share(int n, const std::string& realm, const std::string& slug,
             const std::function<void(publicshares::manifest::Share&)>& declare) {
    publicshares::manifest::Share d;
    d.OwnerRealm = realm;
    d.RepoID = kRepo;
    d.SourceRoot = ".";
    d.Slug = slug;
    declare(d);
    base::Result<channel::Issued<channel::Record>> made = store_.Create(Channel(n), realm, d);
    ASSERT_TRUE(made) << made.error().text();
  }
  static publicshares::manifest::Object Object(int n) {
    return {"0123456789abcdef000" + std::to_string(n), "f" + std::to_string(n) + ".txt",
            "f.txt", 1};
  }

  std::vector<shareSummary> Listed() {
    base::Result<std::vector<channel::Record>> all = store_.ListAll();
    EXPECT_TRUE(all) << all.error().text();
    std::vector<shareSummary> out;
    // On a failed ListAll the loop runs over an empty vector, so the test records the failure and
    // goes on without reading a missing value. The store's order is kept, which lets the tests
    // check it.
    for (const channel::Record& r : all.value_or(std::vector<channel::Record>{})) {
      out.push_back(summariseShare(r));
    }
    return out;
  }

  std::string dir_;
  base::Time now_ = kEarlier;
  channel::Store store_;
};

// Shares made by the store's own operations, listed as the operator sees
// them: newest change first, equal times by channel id, withdrawn ones left
// out.
TEST_F(AdminSharesTest, TableOfStoredShares) {
  Share(1, kOla, "wakacje", [](auto& d) {
    d.Recipients = {"ann@example.org", "Bob@Example.org"};
    d.Objects = {Object(1), Object(2)};
  });
  // Revoking keeps the share in the list with the state "revoked", whereas the deleted share 4
  // below must not appear.
  ASSERT_TRUE(store_.Revoke(kOla, Channel(1)));
  Share(2, kKasia, "plany", [](auto& d) { d.DoNotFollow = 17; });
  Share(4, kKasia, "stare", [](auto&) {});
  ASSERT_TRUE(store_.Delete(kKasia, Channel(4)));
  // Only share 3 is made after this step, so it must come first although its id is the highest one
  // listed. Shares 1 and 2 keep the earlier time and follow by id.
  now_ = kLater;
  Share(3, kKasia, "tajne", [](auto& d) {
    d.Password = kVerifier;
    d.Objects = {Object(3)};
  });

  const std::vector<shareSummary> listed = Listed();
  std::ostringstream table;
  writeShareTable(table, listed);
  // The longest address, "kasia/tajne", has 11 characters, so "ADRES" gets 6 blanks of padding and
  // 2 of column gap. Times lose their seconds without rounding: 09:00:59 becomes 09:00.
  EXPECT_EQ(table.str(),
            "ADRES        STAN      BRAMKA          REWIZJA         PLIKI  ZMIENIONO\n"
            "kasia/tajne  active    hasło           śledzi HEAD         1  2026-03-08 09:00\n"
            "ola/wakacje  revoked   mail+OTP (2)    śledzi HEAD         2  2026-03-07 14:05\n"
            "kasia/plany  active    otwarte         przypięte r17       0  2026-03-07 14:05\n"
            "\n"
            "razem: 3\n");
  base::Result<std::string> json = base::json::EncodeCompact(listed, base::json::Html::kKeep);
  ASSERT_TRUE(json);
  // Compares only the opening bracket and the first object, up to the first closing brace; this
  // pins the field order set by json_members.
  EXPECT_EQ(json->substr(0, json->find('}') + 1),
            R"([{"address":"kasia/tajne","channel_id":")" + Channel(3) +
                R"(","state":"active","gate":"hasło","revision":"śledzi HEAD","objects":1,)"
                R"("updated_at":"2026-03-08 09:00"})");
}

TEST_F(AdminSharesTest, EmptyListing) {
  // Nothing has created the state root at this point, so ListAll has to treat a missing directory
  // as no shares and not as an error.
  EXPECT_TRUE(Listed().empty());
  std::ostringstream table;
  writeShareTable(table, {});
  EXPECT_EQ(table.str(), "ten serwer nie publikuje żadnych udostępnień\n");
  base::Result<std::string> json =
      base::json::EncodeCompact(std::vector<shareSummary>{}, base::json::Html::kKeep);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "[]");
}

// The address column keeps its minimum; longer cells widen without being
// cut; a record without a declaration shows dashes.
TEST(WriteShareTable, NarrowAddressesAndWideCells) {
  // Manifest stays unset here, which is what produces the dashes. wide starts as a copy and so
  // keeps the alias, id and time.
  channel::Record tombstone;
  tombstone.Alias = "a";
  tombstone.Slug = "b";
  tombstone.ChannelID = Channel(1);
  tombstone.State = "deleted";
  tombstone.UpdatedAt = kEarlier;
  channel::Record wide = tombstone;
  wide.Slug = "bc";
  wide.State = "active";
  publicshares::manifest::Share m;
  // Three hundred recipients make "mail+OTP (300)", exactly the 14 characters of the gate column.
  m.Recipients.assign(300, "x@example.org");
  m.Password = kVerifier;  // recipients decide the gate
  // Too large for 32 bits. "przypięte r123456789012" has 23 characters against a column of 14, so
  // the file count in that row moves right.
  m.DoNotFollow = 123456789012;
  m.Objects.resize(4096);
  wide.Manifest = m;
  const shareSummary s = summariseShare(wide);
  EXPECT_EQ(s.gate, "mail+OTP (300)");
  EXPECT_EQ(s.objects, 4096);
  std::ostringstream table;
  writeShareTable(table, {summariseShare(tombstone), s});
  EXPECT_EQ(table.str(),
            "ADRES  STAN      BRAMKA          REWIZJA         PLIKI  ZMIENIONO\n"
            "a/b    deleted   -               -                   -  2026-03-07 14:05\n"
            "a/bc   active    mail+OTP (300)  przypięte r123456789012   4096  2026-03-07 14:05\n"
            "\n"
            "razem: 2\n");
}

// Disabled shares must give an error and no store. Once enabled, an unset StateRoot falls back to
// "public-shares" under the results root.
TEST(PublicShareStore, RootAndDisabledShares) {
  serverconfig::Config config;
  config.Repositories.ResultsRoot = "/var/results";
  base::Result<std::unique_ptr<channel::Store>> off = publicShareStore(config);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "public shares are not enabled in this server's configuration");
  config.PublicShares.Enabled = true;
  base::Result<std::unique_ptr<channel::Store>> below = publicShareStore(config);
  ASSERT_TRUE(below) << below.error().text();
  EXPECT_EQ((*below)->Root, "/var/results/public-shares");
  EXPECT_FALSE((*below)->Authority);
  EXPECT_TRUE((*below)->TokenKey.empty());
  // A configured root replaces the fallback, and its trailing slash is dropped.
  config.PublicShares.StateRoot = "/srv/shares/";
  EXPECT_EQ((*publicShareStore(config))->Root, "/srv/shares");
}

}  // namespace
}  // namespace torvex::servertool
