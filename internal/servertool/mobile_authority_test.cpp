/*
 * Checks the client-view authority and the realm colour lookup against a working copy built in a
 * temporary directory. Realm records are written as raw text so that broken ones can be tried,
 * while views, repository records and grants come from a records helper rooted at the same place
 * as the authority. The cases then read those files back through List, Resolve, sharedWrite and
 * realmLeadingColor. Much of the weight lies on refusals: a missing, foreign or unreadable record
 * has to end in denied access, lowered access, a shared answer or an empty colour.
 */
#include "internal/servertool/mobile_authority.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.hpp"
#include "internal/mobileworker/errors.hpp"
#include "pkg/repoworker/authority_testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;

constexpr char kRealm[] = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
constexpr char kOther[] = "7a2d3b0f-4c5e-4f60-9b8c-2d3e4f5a6b7c";
constexpr char kClient[] = "1d2e3f40-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr char kRepoA[] = "a0000000-0000-4000-8000-00000000000a";
constexpr char kRepoB[] = "b0000000-0000-4000-8000-00000000000b";
constexpr char kRepoC[] = "c0000000-0000-4000-8000-00000000000c";
constexpr char kClient2[] = "2e3f4051-6b7c-4d8e-9fa0-1b2c3d4e5f60";

// A blank owner is a case of its own for sharedWrite, beside the client's realm and another realm.
clientview::Repository entry(const std::string& repo, const std::string& access,
                             const std::string& owner = "") {
  clientview::Repository r;
  r.repo_id = repo;
  r.display_name = "Repo " + repo;
  r.url = repoworker::testing::RepoURL(repo);
  r.access = access;
  r.state = "active";
  r.owner_realm_id = owner;
  return r;
}

class MobileAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(wc());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string wc() const { return dir_ + "/wc"; }
  void writeRealm(const std::string& realm, const std::string& text) {
    fs::create_directories(wc() + "/admin/realms");
    std::ofstream(wc() + "/admin/realms/" + realm + ".json") << text;
  }

  // Has to stay ahead of the two members below, which build their paths from it during
  // construction. If no directory could be made it is empty, and the assertion in SetUp ends the
  // test.
  std::string dir_ = base::MakeTempDir("mobile-authority-test-").value_or("");
  repoworker::testing::AuthorityRecords records_{dir_ + "/wc"};
  // The tests never create this repositories root; it comes back as the front of the path that
  // Resolve returns.
  clientviewMobileAuthority authority_{dir_ + "/wc", "/srv/repos"};
};

TEST_F(MobileAuthorityTest, LeadingColour) {
  struct Case {
    std::string name, record, want;
  };
  // Stops right after the state key, so each case supplies the state value, any further members
  // and the closing brace.
  const std::string head = std::string(R"({"realm_id":")") + kRealm + R"(","state":)";
  // A lower case #00aa11 must come back as #00AA11. The bad logo case carries a valid colour, yet
  // the answer is empty and not the default, because the branding is refused as a whole.
  for (const Case& c : std::vector<Case>{
           {"unbranded", head + R"("active","public_branding":null,"extra":1})", "#FF6A00"},
           {"no member", head + R"("active"})", "#FF6A00"},
           {"branded", head + R"("active","public_branding":{"leading_color":"#00aa11"}})",
            "#00AA11"},
           {"not active", head + R"("disabled","public_branding":null})", ""},
           {"bad logo",
            head + R"("active","public_branding":{"leading_color":"#00AA11",)"
                   R"("logo_media_type":"image/png","logo_base64":"AAAA"}})",
            ""},
           {"other realm", std::string(R"({"realm_id":")") + kOther + R"(","state":"active"})", ""},
           {"garbage", "{", ""}}) {
    // Opening the stream truncates the file, so no case sees the record of the one before.
    writeRealm(kRealm, c.record);
    EXPECT_EQ(realmLeadingColor(wc(), kRealm), c.want) << c.name;
  }
  // No record exists for this realm. That reads as no colour, unlike an active realm without
  // branding, which gets the default.
  EXPECT_EQ(realmLeadingColor(wc(), kOther), "");
  EXPECT_EQ(realmLeadingColor(wc(), ""), "");
}

TEST_F(MobileAuthorityTest, ListCopiesTheView) {
  // Neither repository gets a canonical record, so Resolve would lower kRepoA to r, while List
  // passes on the rw of the view.
  records_.WriteView(kClient, kRealm, "normal", {entry(kRepoA, "rw"), entry(kRepoB, "r")}, 5,
                     "team");
  writeRealm(kRealm, std::string(R"({"realm_id":")") + kRealm + R"(","state":"active"})");
  auto p = authority_.List(base::Background(), kClient);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->RealmID, kRealm);
  EXPECT_EQ(p->RealmAlias, "team");
  EXPECT_EQ(p->ServerDisplayName, "Torvex Test");
  EXPECT_EQ(p->LeadingColor, "#FF6A00");
  EXPECT_EQ(p->Generation, 5);
  EXPECT_EQ(p->GeneratedAt, repoworker::testing::kSeeded);
  ASSERT_EQ(p->Repositories.size(), 2u);
  EXPECT_EQ(p->Repositories[0].Access, "rw");  // not lowered here
  EXPECT_EQ(p->Repositories[1].RepoID, kRepoB);
}

TEST_F(MobileAuthorityTest, MissingOrForeignViewIsAccessDenied) {
  EXPECT_EQ(authority_.List(base::Background(), kClient).error(), mobileworker::ErrAccessDenied);
  // The view of kClient2 is copied to the place of kClient, so a file is found there but it names
  // another client.
  records_.WriteView(kClient2, kRealm, "normal", {});
  fs::create_directories(wc() + "/clients/" + kClient);
  fs::copy_file(records_.ViewPath(kClient2), records_.ViewPath(kClient));
  EXPECT_EQ(authority_.Resolve(base::Background(), kClient, kRepoA).error(),
            mobileworker::ErrAccessDenied);
  // An id with a path step in it gets the same error as a client without a view.
  EXPECT_EQ(authority_.List(base::Background(), std::string("../") + kClient2).error(), mobileworker::ErrAccessDenied);
}

TEST_F(MobileAuthorityTest, ResolveLowersUnwritableRepositories) {
  records_.WriteView(kClient, kRealm, "normal",
                     {entry(kRepoA, "rw"), entry(kRepoB, "rw"), entry(kRepoC, "r")}, 3);
  // Of the two rw entries just this one has a canonical record, and so it alone keeps its access.
  records_.Repository(kRepoA, kRealm);
  auto a = authority_.Resolve(base::Background(), kClient, kRepoA);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, (mobileworker::View{std::string("/srv/repos/") + kRepoA, 3, "rw", false}));
  // No canonical record: the check fails, so writes are refused.
  EXPECT_EQ(authority_.Resolve(base::Background(), kClient, kRepoB)->Access, "r");
  EXPECT_EQ(authority_.Resolve(base::Background(), kClient, kRepoC)->Access, "r");
  // An id that the view does not list is denied outright, not lowered to r.
  EXPECT_EQ(authority_.Resolve(base::Background(), kClient, "3f405162-7c8d-4e9f-a0b1-2c3d4e5f6071").error(),
            mobileworker::ErrAccessDenied);
}

TEST_F(MobileAuthorityTest, SharedWrite) {
  // With no grants on disk the entry decides: rw owned by another realm is shared, while r access
  // or a blank owner is not.
  EXPECT_TRUE(authority_.sharedWrite(kRealm, entry("r1", "rw", kOther)));
  EXPECT_FALSE(authority_.sharedWrite(kRealm, entry("r1", "r", kOther)));
  EXPECT_FALSE(authority_.sharedWrite(kRealm, entry("r1", "rw")));
  // Grants for r1 pile up from here. A read grant and then a revoked rw grant both leave the
  // repository unshared; the active rw grant on r2 is what turns the answer to true.
  records_.Grant("r1", kRealm, kOther, "r");
  EXPECT_FALSE(authority_.sharedWrite(kRealm, entry("r1", "rw", kRealm)));
  records_.Grant("r1", kRealm, "8b3e4c1a-5d6f-4a71-8c9d-3e4f5a6b7c8d", "rw", "revoked");
  EXPECT_FALSE(authority_.sharedWrite(kRealm, entry("r1", "rw", kRealm)));
  records_.Grant("r2", kRealm, kOther, "rw");
  EXPECT_TRUE(authority_.sharedWrite(kRealm, entry("r2", "rw", kRealm)));
  fs::create_directories(wc() + "/admin/grants/r3");
  // A grant that cannot be parsed counts as shared, since it might have given write access.
  std::ofstream(wc() + "/admin/grants/r3/x.json") << "not json";
  EXPECT_TRUE(authority_.sharedWrite(kRealm, entry("r3", "rw", kRealm)));
}

}  // namespace
}  // namespace torvex::servertool
