/*
 * Checks the record paths, the exact JSON written and the readers of the service working copy. The
 * path and form tests work on strings alone, while the reading tests write files into a temporary
 * directory that the RecordsTest fixture makes and removes. ReadRealmTest runs one body over a
 * table of realm records, good and bad. The last test joins the parts: it builds five linked
 * records, stores them in a Subversion working copy, publishes them in one commit and compares
 * what is read back with what was written.
 */
#include "pkg/repoworker/service_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::WriteText;

// The four ids differ from each other, so a swapped field or path part shows up in a comparison.
// The owner and client ids must parse as UUIDs, because their path functions insist on it.
constexpr char kRepo[] = "11111111-2222-4333-8444-555555555555";
constexpr char kOwner[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kRecipient[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kClient[] = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";

// Offsets count from 1,700,000,000, which is 2023-11-14T22:13:20Z. At(60) is therefore written as
// 22:14:20Z, which lets the tests spell out expected timestamps.
base::Time At(std::int64_t seconds, std::int64_t nanos = 0) {
  return base::Time::FromUnix(1'700'000'000 + seconds, nanos);
}

// GoogleTest builds a new fixture object for each test, so no two tests share a directory or see
// each other's files.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("records-test-");
    // A fatal failure here skips the test body, so no test runs with dir_ unset.
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
  }
  // Runs after a failed assertion as well, so a broken test does not leave its files behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// ---- paths ----

TEST(RecordPathTest, RepositoryRecordPath) {
  // The trailing slash is deliberate: the joined path holds "//", and the result must come out
  // with a single slash.
  base::Result<std::string> p = repositoryRecordPath("/srv/wc/", kRepo);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, std::string("/srv/wc/admin/repositories/") + kRepo + ".json");
  // No UUID check here: any plain name is a record name.
  EXPECT_TRUE(repositoryRecordPath("/srv/wc", "legacy-name"));
  // Three dots are an ordinary file name, unlike "." and "..", and give "....json".
  EXPECT_TRUE(repositoryRecordPath("/srv/wc", "..."));

  // The last id needs its length of 3. Built from the bare literal it would stop at the NUL and
  // become "a", which is a valid id.
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "a/b", "../x", "a\\b", std::string("a\0b", 3)}) {
    base::Result<std::string> bad = repositoryRecordPath("/srv/wc", id);
    ASSERT_FALSE(bad) << id;
    // Quoting the expected id with base::quote pins the message without fixing here how a
    // backslash or NUL is escaped.
    EXPECT_EQ(bad.error().text(), "invalid repository id " + base::quote(id));
  }
}

TEST(RecordPathTest, AdminRecordPathsNeedUUIDs) {
  base::Result<std::string> realm = realmRecordPath("/srv/wc/", kOwner);
  ASSERT_TRUE(realm);
  EXPECT_EQ(*realm, std::string("/srv/wc/admin/realms/") + kOwner + ".json");
  base::Result<std::string> client = clientInstanceRecordPath("/srv/wc", kClient);
  ASSERT_TRUE(client);
  EXPECT_EQ(*client, std::string("/srv/wc/admin/clients/") + kClient + ".json");

  // The UUID parse alone turns this away; the realm and client path functions have no separate
  // test for separators.
  base::Result<std::string> bad = realmRecordPath("/srv/wc", "../../etc/passwd");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid realm id \"../../etc/passwd\"");
  bad = clientInstanceRecordPath("/srv/wc", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid client id \"x\"");
}

// ---- written forms ----

TEST(RecordFormTest, RepositoryRecordKeysInOrderAndEmptyOnesLeftOut) {
  // The four members marked kOmitEmpty stay unset at first, so the expected text must end at
  // created_at.
  repositoryRecord r;
  r.schema = std::string(kRepositoryRecordSchema);
  r.repo_id = kRepo;
  r.owner_realm_id = kOwner;
  r.display_name = "Docs";
  r.url = "svn+ssh://_torvex-client@h/r";
  r.state = "active";
  // 120,000,000 nanoseconds is 0.12 s and is written as ".12", without trailing zeros.
  r.created_at = At(0, 120'000'000);
  base::Result<std::string> text = base::json::EncodeIndented(r);
  ASSERT_TRUE(text);
  // The whole text is compared, so member order, the two-space indent and the lack of a final
  // newline are all pinned.
  EXPECT_EQ(*text, std::string(R"({
  "schema": "torvex.repository/v1",
  "repo_id": ")") + kRepo +
                       R"(",
  "owner_realm_id": ")" +
                       kOwner + R"(",
  "display_name": "Docs",
  "url": "svn+ssh://_torvex-client@h/r",
  "state": "active",
  "created_at": "2023-11-14T22:13:20.12Z"
})");
  // The same record now gets its optional members, which must appear in declared order.
  r.editing_policy = "lock_required";
  r.purpose = "upload_shelf";
  r.parent_repo_id = kRecipient;
  RepositoryArchivePolicy policy;
  policy.schema = std::string(kArchivePolicySchema);
  policy.state = "archived";
  policy.started_at = {At(0), 3600};
  r.archive_policy = policy;
  text = base::json::EncodeIndented(r);
  ASSERT_TRUE(text);
  // The searched piece spans three members, so it matches only if they are neighbours in this
  // order.
  EXPECT_NE(text->find("\"editing_policy\": \"lock_required\",\n  \"purpose\": \"upload_shelf\",\n"
                       "  \"parent_repo_id\""),
            std::string::npos)
      << *text;
  // The four-space indent shows that the policy is nested as an object one level down.
  EXPECT_NE(text->find("\"archive_policy\": {\n    \"schema\": "
                       "\"torvex.repository-archive-policy/v1\",\n"),
            std::string::npos)
      << *text;
}

TEST(RecordFormTest, ClientInstanceRecordInNameOrder) {
  clientInstanceRecord revoked;
  // activated_at has no kOmitEmpty, so an unset value is written as null instead of being left
  // out. The empty kind below is likewise written as "".
  revoked.activated_at = std::nullopt;
  revoked.client_id = kClient;
  revoked.created_at = At(0);
  revoked.fingerprint = "SHA256:abc";
  revoked.kind = "";
  revoked.public_key = "ssh-ed25519 AAAA";
  revoked.realm_id = kOwner;
  revoked.revoke_reason = "lost";
  revoked.revoked_at = At(60);
  revoked.schema = std::string(kClientInstanceRecordSchema);
  revoked.state = "revoked";
  base::Result<std::string> text = base::json::EncodeCompact(revoked);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(R"({"activated_at":null,"client_id":")") + kClient +
                       R"(","created_at":"2023-11-14T22:13:20Z","fingerprint":"SHA256:abc",)"
                       R"("kind":"","public_key":"ssh-ed25519 AAAA","realm_id":")" +
                       kOwner +
                       R"(","revoke_reason":"lost","revoked_at":"2023-11-14T22:14:20Z",)"
                       R"("schema":"torvex.client-instance/v1","state":"revoked"})");

  // Starts from the revoked record, so the revocation members have to be cleared by hand to reach
  // the active form.
  clientInstanceRecord active = revoked;
  active.activated_at = At(30);
  active.revoke_reason.clear();
  active.revoked_at.reset();
  active.state = "active";
  text = base::json::EncodeCompact(active);
  ASSERT_TRUE(text);
  // One search covers revoke_reason, revoked_at and the state value "revoked", since all three
  // contain "revoke".
  EXPECT_EQ(text->find("revoke"), std::string::npos) << *text;
  // At(30) is 22:13:20 plus 30 seconds, hence 22:13:50.
  EXPECT_NE(text->find(R"("activated_at":"2023-11-14T22:13:50Z")"), std::string::npos);
}

// ---- reading ----

TEST_F(RecordsTest, DecodeJSONFileIsLenientButRefusesTrailingData) {
  const std::string path = dir_ + "/r.json";
  // Holds an undeclared member and an upper-case "STATE". The first must be ignored, and the
  // second must still fill state, because lenient names match without regard to case. Members that
  // are absent, such as url, are no error.
  WriteText(path, std::string(R"({"schema":"torvex.repository/v1","repo_id":")") + kRepo +
                      R"(","future_member":{"a":[1]},"STATE":"deleted"})" + "\n");
  repositoryRecord r;
  base::Error err = decodeJSONFile(path, r);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.repo_id, kRepo);
  EXPECT_EQ(r.state, "deleted");

  // The first {} would decode by itself, so the error can only come from the second value after
  // it.
  WriteText(path, "{}\n{}");
  err = decodeJSONFile(path, r);
  ASSERT_TRUE(err);

  // The read error must arrive unwrapped enough for is() to recognise it, since callers tell a
  // missing file from a bad one this way.
  err = decodeJSONFile(dir_ + "/missing.json", r);
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
}

// One row of the realm table. A non-empty want_error means the read must fail with exactly that
// text, and the other two expectations are then not looked at. An empty want_color means that no
// branding may be present.
struct RealmCase {
  std::string name;
  std::string members;  // spliced into a realm record
  std::string want_error;
  std::string want_alias;
  std::string want_color;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const RealmCase& c, std::ostream* os) { *os << c.name; }

// Deriving from RecordsTest gives each table row its own temporary directory.
class ReadRealmTest : public RecordsTest, public ::testing::WithParamInterface<RealmCase> {};

TEST_P(ReadRealmTest, NormalisesOrRefuses) {
  const RealmCase& c = GetParam();
  const std::string path = dir_ + "/admin/realms/" + kOwner + ".json";
  // The members text lands right after created_at and before the closing brace, so a non-empty one
  // must begin with a comma.
  WriteText(path, std::string(R"({"schema":"torvex.realm/v1","realm_id":")") + kOwner +
                      R"(","state":"active","created_at":"2024-01-01T00:00:00Z")" + c.members +
                      "}\n");
  base::Result<realmRecord> got = readRealmRecord(path);
  // A refused record leaves nothing to inspect, so the case ends here.
  if (!c.want_error.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want_error);
    return;
  }
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->realm_id, kOwner);
  EXPECT_EQ(got->alias, c.want_alias);
  if (c.want_color.empty()) {
    EXPECT_FALSE(got->public_branding);
  } else {
    ASSERT_TRUE(got->public_branding);
    EXPECT_EQ(got->public_branding->leading_color, c.want_color);
  }
}

// Fields run name, members, want_error, want_alias, want_color. " Alpha " is trimmed and lowered
// to "alpha", and " #ab12cd" becomes "#AB12CD". An empty branding object is not the same as none:
// it comes back with the default colour. The case name becomes part of the test name, so it must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Realm, ReadRealmTest,
    ::testing::Values(
        RealmCase{"plain", "", "", "", ""},
        RealmCase{"alias_normalised", R"(,"alias":" Alpha ")", "", "alpha", ""},
        RealmCase{"alias_short", R"(,"alias":"a")",
                  "invalid stored realm alias: alias must contain 3 to 32 characters", "", ""},
        RealmCase{"visibility_listed", R"(,"directory_visibility":"listed","extra":1)", "", "", ""},
        RealmCase{"visibility_public", R"(,"directory_visibility":"public")",
                  "invalid stored realm directory visibility", "", ""},
        RealmCase{"branding_normalised", R"(,"public_branding":{"leading_color":" #ab12cd"})", "",
                  "", "#AB12CD"},
        RealmCase{"branding_default_color", R"(,"public_branding":{})", "", "", "#FF6A00"},
        RealmCase{"branding_bad_color", R"(,"public_branding":{"leading_color":"red"})",
                  "invalid stored realm public branding: leading color must use #RRGGBB", "", ""}),
    [](const auto& info) { return info.param.name; });

// The object before the x is complete and carries the right schema, so only the text after it can
// cause the refusal. A missing file must stay recognisable through readRealmRecord too.
TEST_F(RecordsTest, ReadRealmRecordRefusesTrailingData) {
  const std::string path = dir_ + "/realm.json";
  WriteText(path, R"({"schema":"torvex.realm/v1"} x)");
  EXPECT_FALSE(readRealmRecord(path));
  EXPECT_TRUE(readRealmRecord(dir_ + "/none.json").error().is(base::ErrNotExist));
}

// ---- the service repository ----

// What the youngest revision changed, as `svnlook changed` lists it.
std::set<std::string> ChangedPaths(const std::string& repo) {
  testing::ToolRun r = testing::RunTool(testing::kSvnlook, {"changed", "--", repo});
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns a set.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::set<std::string> out;
  std::istringstream lines(r.output);
  // Each line keeps its status letter and padding, as in "A   clients/". A set makes the
  // comparison independent of the listing order.
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

TEST_F(RecordsTest, RecordsCommittedInOneRevisionAndReadBack) {
  testing::ServiceRepository service(dir_);
  ASSERT_EQ(service.Create(), "");
  const std::string& wc = service.wc();
  // Taken before publishing so the later check counts from here, whatever number of revisions
  // Create() made.
  const long before = service.Head();

  repositoryRecord repo;

  repo.schema = std::string(kRepositoryRecordSchema);

  repo.repo_id = kRepo;

  repo.owner_realm_id = kOwner;

  repo.display_name = "Docs";

  repo.url = std::string("svn+ssh://_torvex-client@h/") + kRepo;

  repo.state = "active";

  // Five nanoseconds make the round trip fail if the time loses precision on the way.
  repo.created_at = At(0, 5);
  realmRecord realm;
  realm.schema = std::string(kRealmRecordSchema);
  realm.realm_id = kOwner;
  realm.state = "active";
  realm.created_at = At(0);
  // Already in normalised form, as readRealmRecord would change anything else: " Alpha " would
  // come back as "alpha" and no longer equal the record written.
  realm.alias = "alpha";
  realm.directory_visibility = "hidden";
  clientInstanceRecord client;
  client.activated_at = At(2);
  client.client_id = kClient;
  client.created_at = At(1);
  client.fingerprint = "SHA256:x";
  client.kind = "desktop";
  client.public_key = "ssh-ed25519 AAAA";
  client.realm_id = kOwner;
  client.schema = std::string(kClientInstanceRecordSchema);
  client.state = "active";
  RealmGrantRecord grant;
  grant.schema = std::string(kRealmGrantSchema);
  grant.repo_id = kRepo;
  grant.owner_realm_id = kOwner;
  grant.recipient_realm_id = kRecipient;
  grant.access = "rw";
  grant.state = "active";
  grant.path_owner_policy = "first_committer";
  // Zero is set on purpose: a check further down requires it to be written and not dropped as
  // empty.
  grant.path_owner_cutoff_revision = 0;
  grant.created_at = At(3);
  grant.updated_at = At(3);
  clientview::View view;
  view.schema = std::string(clientview::kSchema);
  view.server_display_name = "Files";
  view.client_id = kClient;
  view.realm_id = kOwner;
  view.generation = 1;
  view.generated_at = At(4);
  view.client_role = "normal";
  clientview::Repository entry;
  entry.repo_id = kRepo;
  entry.display_name = "Docs";
  entry.url = repo.url;
  entry.access = "rw";
  entry.state = "active";
  entry.owner_realm_id = kOwner;
  view.repositories.push_back(entry);

  base::Result<std::string> repo_path = repositoryRecordPath(wc, kRepo);
  base::Result<std::string> realm_path = realmRecordPath(wc, kOwner);
  base::Result<std::string> client_path = clientInstanceRecordPath(wc, kClient);
  base::Result<std::string> grant_path = realmGrantPath(wc, kRepo, kRecipient);
  // All four results are tested before any is dereferenced below.
  ASSERT_TRUE(repo_path && realm_path && client_path && grant_path);
  const std::string view_path = wc + "/clients/" + kClient + "/view.json";
  // atomicJSON returns an error that is true on failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(atomicJSON(*repo_path, repo));
  ASSERT_FALSE(atomicJSON(*realm_path, realm));
  ASSERT_FALSE(atomicJSON(*client_path, client));
  ASSERT_FALSE(atomicJSON(*grant_path, grant));
  // No view is stored yet, so the call must both succeed and report true. The result is tested
  // before its bool is read.
  base::Result<bool> stored = clientview::StoreIfNewer(view_path, view);
  ASSERT_TRUE(stored && *stored);

  SVNPublishRunner runner(testing::kSvn, wc);
  // Only the five files are passed. Their new parent directories must be added by the publisher,
  // as the expected change list shows.
  base::Error err = runner.Publish(base::Background(),
                                   {*repo_path, *realm_path, *client_path, *grant_path, view_path},
                                   "torvex: activate client");
  ASSERT_FALSE(err) << err.text();
  // Exactly one new revision means that the five files became visible together.
  EXPECT_EQ(service.Head(), before + 1);
  const std::string g = std::string("admin/grants/") + kRepo;
  // admin/realms/ is not listed as added, unlike the directories beside it, because it is already
  // versioned before this publish.
  EXPECT_EQ(ChangedPaths(service.repo()),
            (std::set<std::string>{
                "A   admin/repositories/",
                std::string("A   admin/repositories/") + kRepo + ".json",
                std::string("A   admin/realms/") + kOwner + ".json",
                "A   admin/clients/",
                std::string("A   admin/clients/") + kClient + ".json",
                "A   admin/grants/",
                "A   " + g + "/",
                "A   " + g + "/" + kRecipient + ".json",
                "A   clients/",
                std::string("A   clients/") + kClient + "/",
                std::string("A   clients/") + kClient + "/view.json",
            }));
  EXPECT_EQ(service.Status(), "");

  // The committed bytes are the stored-record form.
  base::Result<std::string> grant_text = base::json::EncodeIndented(grant);
  ASSERT_TRUE(grant_text);
  // The final newline comes from atomicJSON; EncodeIndented does not write one.
  EXPECT_EQ(service.Committed(g + "/" + kRecipient + ".json"), *grant_text + "\n");
  EXPECT_NE(grant_text->find("\"path_owner_cutoff_revision\": 0,"), std::string::npos);

  // The defaulted operator== compares every member, so a field lost in writing or decoding fails
  // the test.
  repositoryRecord repo_back;
  ASSERT_FALSE(decodeJSONFile(*repo_path, repo_back));
  EXPECT_EQ(repo_back, repo);
  // The realm goes through its own reader, so this also shows that normalising an already normal
  // record changes nothing.
  base::Result<realmRecord> realm_back = readRealmRecord(*realm_path);
  ASSERT_TRUE(realm_back) << realm_back.error().text();
  EXPECT_EQ(*realm_back, realm);
  clientInstanceRecord client_back;
  ASSERT_FALSE(decodeJSONFile(*client_path, client_back));
  EXPECT_EQ(client_back, client);
  RealmGrantRecord grant_back;
  ASSERT_FALSE(decodeJSONFile(*grant_path, grant_back));
  EXPECT_EQ(grant_back, grant);
  // Returns an error when a rule is broken, so false means the decoded grant is valid.
  EXPECT_FALSE(validateRealmGrantRecord(grant_back));
  base::Result<clientview::View> view_back = clientview::Load(view_path);
  ASSERT_TRUE(view_back) << view_back.error().text();
  EXPECT_EQ(*view_back, view);
}

}  // namespace
}  // namespace torvex::repoworker
