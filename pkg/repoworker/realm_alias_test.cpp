/*
 * Runs alias lookup against realm records written to a temporary directory. One tree holds
 * duplicate, deleted, unreadable and misplaced entries at once, and a table of aliases then checks
 * which realm id or error text comes back.
 */
#include "pkg/repoworker/realm_alias.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "pkg/realmalias/alias.hpp"
#include "pkg/repoworker/authority_testing.hpp"

namespace torvex::repoworker {
namespace {

constexpr const char* kFirst = "10000000-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kSecond = "20000000-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Sorts before the other two ids, so the lookup meets this record first and has to reject it by
// its state.
constexpr const char* kRetired = "05000000-bbbb-4ccc-8ddd-eeeeeeeeeeee";

TEST(ResolveAliasTest, FirstActiveRecordInNameOrderWithTheNormalisedAlias) {
  base::Result<std::string> dir = base::MakeTempDir("resolve-alias-test-");
  ASSERT_TRUE(dir) << dir.error().text();
  const std::string wc = *dir + "/wc";
  EXPECT_TRUE(ResolveAlias(wc, "team").error().is(ErrAliasUnavailable));  // no realms yet

  testing::AuthorityRecords records(wc);
  records.Realm(kRetired, "team", "deleted");
  // Written before kFirst although it sorts after it, so creation order cannot produce the
  // expected answer.
  records.Realm(kSecond, "team");
  records.Realm(kFirst, "team");
  records.Realm("30000000-bbbb-4ccc-8ddd-eeeeeeeeeeee", "other");
  // Unreadable records and other entries are passed over.
  std::filesystem::create_directories(wc + "/admin/realms/sub.json");
  base::testing::WriteText(wc + "/admin/realms/00000000-broken.json", "{");

  const struct {
    std::string alias;
    std::string want;  // realm id, or the error
  } cases[] = {
      {"team", kFirst},
      {"  TEAM ", kFirst},
      {"other", "30000000-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
      {"nobody", "realm alias is unavailable"},
      {"x", "<normalisation>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    base::Result<std::string> got = ResolveAlias(wc, c.alias);
    // The expected text is taken from Normalize itself, so the case checks that its error is
    // passed through without fixing the wording here.
    if (c.want == "<normalisation>") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), realmalias::Normalize(c.alias).error().text());
    } else {
      // Success and failure share one comparison: the realm id if there is one, otherwise the
      // error text.
      EXPECT_EQ(got ? *got : got.error().text(), c.want);
    }
  }
  EXPECT_EQ(ResolveAlias("relative/wc", "team").error().text(), "realm alias store is incomplete");
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::repoworker
