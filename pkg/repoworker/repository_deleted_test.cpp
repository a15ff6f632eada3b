/*
 * Writes repository and grant records into a temporary working copy and checks the deletion answer
 * for an owner, a grant recipient and a stranger. Files are placed through the same path functions
 * the checked code uses, so the cases vary record contents and not locations.
 */
#include "pkg/repoworker/repository_deleted.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {
namespace {

// Distinct ids, so an owner, recipient and stranger can't match by accident.
constexpr char kRepo[] = "11111111-2222-4333-8444-555555555555";
constexpr char kOwner[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kRecipient[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kStranger[] = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Creates the parent directories first, because an ofstream doesn't. The encoding result is
// dereferenced unchecked, so the record must be encodable.
template <class T>
void Write(const std::string& path, const T& record) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << *base::json::EncodeIndented(record);
}

repositoryRecord Repo(const std::string& state) {
  repositoryRecord r;
  r.schema = std::string(kRepositoryRecordSchema);
  r.repo_id = kRepo;
  r.owner_realm_id = kOwner;
  r.state = state;
  r.created_at = base::Time::FromUnix(1'700'000'000);
  return r;
}

// The owner is a parameter so that a case can file a grant naming someone other than the
// repository's owner.
RealmGrantRecord RevokedGrant(const std::string& owner) {
  RealmGrantRecord g;
  g.schema = std::string(kRealmGrantSchema);
  g.repo_id = kRepo;
  g.owner_realm_id = owner;
  g.recipient_realm_id = kRecipient;
  g.state = "revoked";
  g.created_at = base::Time::FromUnix(1'700'000'000);
  g.updated_at = base::Time::FromUnix(1'700'000'100);
  return g;
}

// The deleted state alone isn't enough, nor is ownership: an unrelated realm and the owner of an
// active repository both get false.
TEST(RepositoryDeletedForRealm, Table) {
  struct Case {
    const char* name;
    std::string state;              // of the repository record; empty: none written
    std::function<void(const std::string&)> extra;  // more files in the working copy
    std::string realm;
    bool want;
  };
  const auto grant = [](const std::string& owner) {
    // Captures the owner by value, since the returned function runs after this call has ended.
    return [owner](const std::string& wc) {
      Write(*realmGrantPath(wc, kRepo, kRecipient), RevokedGrant(owner));
    };
  };
  const auto none = [](const std::string&) {};
  const Case cases[] = {
      {"deleted, owner", "deleted", none, kOwner, true},
      {"deleted, revoked grant on record", "deleted", grant(kOwner), kRecipient, true},
      {"deleted, grant names another owner", "deleted", grant(kStranger), kRecipient, false},
      {"deleted, no relation", "deleted", none, kStranger, false},
      {"active, owner", "active", none, kOwner, false},
      {"no record", "", none, kOwner, false},
      {"unreadable record", "",
       [](const std::string& wc) {
         std::filesystem::create_directories(wc + "/admin/repositories");
         std::ofstream(wc + "/admin/repositories/" + kRepo + ".json") << "{not json";
       },
       kOwner, false},
      {"realm not a UUID", "deleted", none, "owner", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> dir = base::MakeTempDir("deleted-for-realm-");
    ASSERT_TRUE(dir) << dir.error().text();
    const std::string wc = *dir + "/wc";
    // With an empty state no record is written here; the unreadable case then puts broken JSON at
    // that place itself.
    if (!c.state.empty()) Write(*repositoryRecordPath(wc, kRepo), Repo(c.state));
    c.extra(wc);
    EXPECT_EQ(RepositoryDeletedForRealm(wc, kRepo, c.realm), c.want);
    std::filesystem::remove_all(*dir);
  }
}

}  // namespace
}  // namespace torvex::repoworker
