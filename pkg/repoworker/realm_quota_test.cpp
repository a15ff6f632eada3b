/*
 * Exercises the quota code on real repositories made with svnadmin in a temporary directory. The
 * fixture supplies the repository root and an executable for the hook link, and the tests install
 * markers or write them by hand. The guard is called in process with its arguments, so no commit
 * is made; its exit status and message are checked directly. Covered are installing and repeating,
 * the sum over one realm, and the refusal of markers that cannot be used.
 */
#include "pkg/repoworker/realm_quota.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/files.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::WriteText;

constexpr const char* kRealm = "0b8e1c52-2f7d-4f34-9d0e-6c1a5b7e3d21";
constexpr const char* kOther = "5d6c7b8a-1e2f-4a3b-8c9d-0e1f2a3b4c5d";
constexpr std::int64_t kGiB = 1073741824;

class RealmQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("realm-quota-test-");
    root_ = dir_ + "/repos";
    std::filesystem::create_directories(root_);
    worker_ = dir_ + "/worker";
    // InstallRealmQuota passes this path to CheckLockGuardExecutable and makes it the target of
    // the hook link, so the file must exist and be executable before any install.
    WriteText(worker_, "#!/bin/sh\nprintf 'torvex.lock-force-guard/v2\\n'\n");
    ::chmod(worker_.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Repo(const std::string& name) {
    const std::string path = root_ + "/" + name;
    EXPECT_EQ(testing::RunTool(testing::kSvnadmin, {"create", path}).exit_code, 0);
    return path;
  }
  // Returns exit status and message together, so a silent pass can be compared as the pair of 0
  // and an empty string.
  static std::pair<int, std::string> Guard(const std::vector<std::string>& args) {
    std::ostringstream err;
    int status = RunRealmQuotaGuard(args, err);
    return {status, err.str()};
  }

  std::string dir_;
  std::string root_;
  std::string worker_;
};

TEST_F(RealmQuotaTest, InstallWritesTheMarkerAndLinkOnceAndRefusesAnotherRealm) {
  const std::string repo = Repo("a");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the install
  // succeeded.
  ASSERT_FALSE(InstallRealmQuota(repo, worker_, kRealm, kGiB));
  const std::string marker = repo + "/hooks/torvex-realm-quota.json";
  EXPECT_EQ(ReadText(marker), std::string("{\"schema\":\"torvex.realm-quota/v1\",\"realm_id\":\"") +
                                  kRealm + "\",\"quota_bytes\":1073741824}\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(std::filesystem::read_symlink(repo + "/hooks/pre-commit").string(), worker_);
  // The same realm and quota again match the stored marker, so repeating the install succeeds.
  ASSERT_FALSE(InstallRealmQuota(repo, worker_, kRealm, kGiB));

  EXPECT_EQ(InstallRealmQuota(repo, worker_, kOther, kGiB).text(),
            "repository already belongs to another realm quota");
  // Same realm, one byte more: the quota is part of the comparison, so an install cannot change an
  // existing limit.
  EXPECT_EQ(InstallRealmQuota(repo, worker_, kRealm, kGiB + 1).text(),
            "repository already belongs to another realm quota");
  EXPECT_EQ(InstallRealmQuota(repo, worker_, "0B8E1C52-2F7D-4F34-9D0E-6C1A5B7E3D21", kGiB).text(),
            "realm quota realm_id must be a canonical UUID");
  EXPECT_EQ(InstallRealmQuota(repo, worker_, kRealm, 0).text(), "realm quota must be positive");

  // A blocking pre-commit script is never replaced.
  const std::string other = Repo("b");
  WriteText(other + "/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(InstallRealmQuota(other, worker_, kRealm, kGiB).text(),
            "preserving existing pre-commit: explicit hook integration required");
  EXPECT_EQ(ReadText(other + "/hooks/pre-commit"), "#!/bin/sh\nexit 1\n");
}

TEST_F(RealmQuotaTest, UsageSumsApparentSizesOfTheRealmsRepositoriesOnly) {
  const std::string a = Repo("a");
  const std::string b = Repo("b");
  const std::string c = Repo("c");
  ASSERT_FALSE(InstallRealmQuota(a, worker_, kRealm, kGiB));
  ASSERT_FALSE(InstallRealmQuota(b, worker_, kRealm, kGiB));
  ASSERT_FALSE(InstallRealmQuota(c, worker_, kOther, kGiB));
  base::Result<std::int64_t> a_size = treeSize(a);
  base::Result<std::int64_t> base_usage = RealmQuotaUsage(root_, kRealm);
  ASSERT_TRUE(a_size && base_usage);
  // Repository c lies under the same root but has another realm's marker, so only a and b may
  // appear in the sum.
  EXPECT_EQ(*base_usage, *a_size + *treeSize(b));

  // A sparse file counts with its apparent size; a link counts nothing.
  WriteText(b + "/big", "");
  ASSERT_EQ(::truncate((b + "/big").c_str(), kGiB), 0);
  ASSERT_EQ(::symlink((b + "/big").c_str(), (a + "/link").c_str()), 0);
  // The growth is exactly 1 GiB: truncate sets the size without writing data, and the link in a,
  // which points to that file, adds neither its target's size nor its own.
  EXPECT_EQ(*RealmQuotaUsage(root_, kRealm), *base_usage + kGiB);
  EXPECT_EQ(*RealmQuotaUsage(root_, kOther), *treeSize(c));

  // The guard counts the whole realm and names both figures.
  auto [status, err] = Guard({a, "1-1"});
  // The large file is in b, yet the guard refuses for a. The quota is 1073741824 / 1048576 = 1024
  // MB, and the repositories' own files push the usage just past it, which rounds up to 1025.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Torvex: this demo account is limited to 1024 MB of storage; the commit would "
                 "use 1025 MB.\n");
  EXPECT_EQ(Guard({c, "1-1"}).first, 0);
  std::filesystem::remove(b + "/big");
  EXPECT_EQ(Guard({a, "1-1"}), std::make_pair(0, std::string()));
}

TEST_F(RealmQuotaTest, GuardRefusesWhatItCannotJudge) {
  const std::string repo = Repo("a");
  const std::string marker = repo + "/hooks/torvex-realm-quota.json";
  EXPECT_EQ(Guard({repo, "1-1"}), std::make_pair(0, std::string())) << "no marker, no quota";
  EXPECT_EQ(Guard({repo}), std::make_pair(1, std::string("Torvex: pre-commit expects REPOS TXN\n")));
  EXPECT_EQ(Guard({"relative", "1-1"}).first, 1);

  const std::string good = std::string("\"schema\":\"torvex.realm-quota/v1\",\"realm_id\":\"") +
                           kRealm + "\"";
  // Each text fails for its own reason: no value, a missing, zero, negative or quoted quota, an
  // unknown key, another schema, or an upper-case id. In the last, 4090 spaces leave only 6 bytes
  // of the object within the 4096-byte read limit.
  const std::vector<std::string> bad = {
      "",
      "not json",
      "{" + good + "}",
      "{" + good + ",\"quota_bytes\":0}",
      "{" + good + ",\"quota_bytes\":-5}",
      "{" + good + ",\"quota_bytes\":10,\"extra\":1}",
      "{\"schema\":\"torvex.realm-quota/v2\",\"realm_id\":\"" + std::string(kRealm) +
          "\",\"quota_bytes\":10}",
      "{\"schema\":\"torvex.realm-quota/v1\",\"realm_id\":\"0B8E1C52-2F7D-4F34-9D0E-6C1A5B7E3D21\","
      "\"quota_bytes\":10}",
      "{" + good + ",\"quota_bytes\":\"10\"}",
      std::string(4090, ' ') + "{" + good + ",\"quota_bytes\":10}",
  };
  for (const std::string& text : bad) {
    WriteText(marker, text);
    auto [status, err] = Guard({repo, "1-1"});
    EXPECT_EQ(status, 1) << text;
    // Only the prefix is compared, as the rest is the reader's own error text.
    EXPECT_EQ(err.rfind("Torvex: realm storage limit cannot be checked: ", 0), 0u) << err;
  }
  // What follows the first value is not read.
  WriteText(marker, "{" + good + ",\"quota_bytes\":1099511627776}\ngarbage");
  // The quota is 1 TiB, so a fresh repository passes once the marker is accepted.
  EXPECT_EQ(Guard({repo, "1-1"}).first, 0);
}

}  // namespace
}  // namespace torvex::repoworker
