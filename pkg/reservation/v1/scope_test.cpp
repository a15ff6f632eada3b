/*
 * Checks the scope digest and the batch version against recorded values, and the detection of
 * lists against small hand-built views. The golden file supplies the server id, the view texts
 * with their digests and the result texts with their versions. The version test depends on the
 * scope test's data, since it uses one of the recorded scopes as input.
 */
#include "pkg/reservation/v1/scope.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/json.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/reservation/v1/batch.hpp"

namespace torvex::reservation::v1 {
namespace {

struct ScopeCase {
  std::string name;
  std::string view;
  std::string scope;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("name", &ScopeCase::name), Member("view", &ScopeCase::view),
                      Member("scope", &ScopeCase::scope)};
  }
};

struct VersionCase {
  std::string name;
  std::string result;
  std::string version;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("name", &VersionCase::name), Member("result", &VersionCase::result),
                      Member("version", &VersionCase::version)};
  }
};

struct Digests {
  std::string server_id;
  std::vector<ScopeCase> scopes;
  std::vector<VersionCase> versions;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("server_id", &Digests::server_id),
                      Member("scopes", &Digests::scopes),
                      Member("versions", &Digests::versions)};
  }
};

// Reads the golden file below TORVEX_SOURCE_DIR, or below the working directory when that is
// unset. It uses EXPECT because ASSERT cannot be used in a function that returns a value, so after
// a failure the caller still goes on with whatever was read.
Digests Golden() {
  const char* src = std::getenv("TORVEX_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/tests/golden/reservation-digests.json");
  std::stringstream text;
  text << in.rdbuf();
  Digests d;
  EXPECT_FALSE(base::json::Decode(text.str(), d)) << "tests/golden/reservation-digests.json";
  EXPECT_FALSE(d.scopes.empty());
  return d;
}

TEST(ScopeDigest, GoldenViews) {
  const Digests golden = Golden();
  for (const ScopeCase& c : golden.scopes) {
    SCOPED_TRACE(c.name);
    base::Result<clientview::View> view = clientview::Decode(c.view);
    ASSERT_TRUE(view) << view.error().text();
    // The lists are taken from the same text that the view was decoded from; other text could turn
    // a list into null and change the digest.
    base::Result<std::string> scope = ScopeDigest(golden.server_id, *view, ScopeListsOf(c.view));
    ASSERT_TRUE(scope) << scope.error().text();
    EXPECT_EQ(*scope, c.scope);
    // The server id and the view's generation are covered, its time is not.
    EXPECT_NE(*ScopeDigest("other", *view, ScopeListsOf(c.view)), c.scope);
    clientview::View later = *view;
    later.generated_at = later.generated_at.add(std::chrono::hours(1));
    EXPECT_EQ(*ScopeDigest(golden.server_id, later, ScopeListsOf(c.view)), c.scope);
    // Applied on top of the later time, which was just shown to leave the digest alone, so the
    // generation alone accounts for the difference.
    later.generation++;
    EXPECT_NE(*ScopeDigest(golden.server_id, later, ScopeListsOf(c.view)), c.scope);
  }
}

TEST(ScopeDigest, ListsAsTheFileHeldThem) {
  const ScopeLists cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  // Left without its closing brace so that each case can append its lists first.
  const std::string base =
      R"({"schema":"torvex.client-view/v2","server_display_name":"F","client_id":"3b241101-e2bb-4255-8caf-4136c566a962","realm_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","generation":1,"generated_at":"2026-01-01T00:00:00Z","client_role":"normal")";
  for (const ScopeLists& want : cases) {
    std::string text = base;
    // The upper-case name checks that member names match regardless of case.
    text += want.repositories ? R"(,"REPOSITORIES":[])" : R"(,"repositories":null)";
    // The member appears twice, first as null and then as a list, and the last one must win. When
    // the list is not wanted, the member is missing altogether.
    if (want.active_operations) text += R"(,"active_operations":null,"active_operations":[])";
    text += "}";
    const ScopeLists got = ScopeListsOf(text);
    EXPECT_EQ(got.repositories, want.repositories) << text;
    EXPECT_EQ(got.active_operations, want.active_operations) << text;
  }
}

TEST(BatchVersion, GoldenResults) {
  const Digests golden = Golden();
  // Uses the fourth recorded scope, so the order of scopes in the golden file matters; at() throws
  // if there are fewer.
  const std::string& scope = golden.scopes.at(3).scope;
  for (const VersionCase& c : golden.versions) {
    SCOPED_TRACE(c.name);
    base::Result<Result> result = ParseResult(c.result);
    ASSERT_TRUE(result) << result.error().text();
    // Encoding the parsed result must give back the recorded text byte for byte.
    EXPECT_EQ(*base::json::EncodeCompact(*result), c.result);
    base::Result<std::string> version = BatchVersion(scope, *result);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, c.version);
  }
}

}  // namespace
}  // namespace torvex::reservation::v1
