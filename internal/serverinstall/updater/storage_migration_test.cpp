/*
 * Runs the planner on small configuration files written to a scratch directory and inspects the
 * plan it returns. The fixture points the runner at its own etc and downloads paths, and a helper
 * builds the release manifest that announces the new storage layout. The tests cover which roots
 * move, how max_size turns into required bytes, what is refused, and how a storage move joins a
 * schema migration of the same file. Nothing is installed, so the planned text and directories are
 * judged from the plan alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "internal/serverinstall/updater/server_config_migration.hpp"
#include "pkg/serverconfig/testing.hpp"

namespace torvex::serverinstall::updater {
namespace {

// The smallest manifest that makes the planner look at storage: one contract whose layout key
// changes to the expected value. The sequence number is a parameter because the merge test needs
// another one.
manifest::Manifest StorageRelease(std::uint64_t sequence = 1) {
  manifest::Manifest m;
  m.sequence = sequence;
  manifest::ConfigContract c;
  c.name = "public-download-storage";
  c.default_changed = {{"layout", "temporary", "torvex.public-download-storage/v1"}};
  m.configs = {c};
  return m;
}

class StorageMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Off /tmp, which the planner refuses as temporary storage.
    base::Result<std::string> dir = base::MakeTempDir("storage-migration-test-", "/dev/shm");
    ASSERT_TRUE(dir);
    dir_ = std::filesystem::canonical(*dir).string();
    config_->SysconfDir = dir_ + "/etc";
    config_->PublicDownloadsDir = dir_ + "/downloads";
    // Only etc is created. The downloads directory may be missing at planning time, as the planner
    // asks just for its parent, here dir_.
    std::filesystem::create_directory(config_->SysconfDir);
    runner_ = NewRunner(config_, nullptr, nullptr, out_, in_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Replaces a file of the same name, so a test can go through several configurations. The mode is
  // set explicitly because the planner refuses files that group or others may write, and the umask
  // could otherwise decide that.
  void Write(const std::string& name, const std::string& text) {
    const std::string p = config_->SysconfDir + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0644);
  }

  std::string dir_;
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  std::ostringstream out_;
  std::istringstream in_;
  Runner runner_;
};

// The authority root is a known temporary path with a trailing slash and has to move; /srv/cache
// is a choice of the operator and has to stay, so a single entry is expected. The member z has
// nothing to do with storage and shows that the rest of the document survives the rewrite.
TEST_F(StorageMigrationTest, TemporaryLeavesMovedOperatorPathsKept) {
  Write("server.json",
        R"({"public_shares":{"enabled":true,"authority_staging_root":"/tmp/torvex-public-share-authority/","max_size":3221225472},"z":[1,{"a":"<&>"}]})");
  Write("public-links.json",
        R"({"schema":"torvex.public-links/v1","cache":{"enabled":true,"root":"/srv/cache"}})");
  base::Result<std::vector<ConfigMigration>> plan = runner_.planConfigMigrations(StorageRelease());
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->size(), 1u);
  const ConfigMigration& m = (*plan)[0];
  EXPECT_EQ(m.Path, config_->SysconfDir + "/server.json");
  EXPECT_EQ(m.FromSchema, "temporary-storage");
  EXPECT_EQ(m.ToSchema, "torvex.public-download-storage/v1");
  EXPECT_EQ(m.Added, std::vector<std::string>{"public_shares.authority_staging_root=" + dir_ +
                                              "/downloads/authority"});
  ASSERT_EQ(m.Directories.size(), 1u);
  EXPECT_EQ(m.Directories[0].Root, dir_ + "/downloads");
  EXPECT_EQ(m.Directories[0].Owner, "_torvex-state");
  // max_size is 3221225472, or 3 GiB, and the authority budget is double that, 6 GiB.
  EXPECT_EQ(m.Directories[0].Required, std::int64_t{6} << 30);
  base::Result<ServerConfigDocument> doc = decodeServerConfigDocument(m.Data);
  ASSERT_TRUE(doc) << m.Data;
  base::Result<ServerConfigDocument> section = decodeServerConfigDocument((*doc)["public_shares"].text);
  ASSERT_TRUE(section);
  std::string root;
  ASSERT_FALSE(base::json::Decode((*section)["authority_staging_root"].text, root));
  EXPECT_EQ(root, dir_ + "/downloads/authority");
  // Decoded values are compared rather than text, so the encoder may escape "<&>" as it likes.
  base::json::Value z, want;
  ASSERT_FALSE(base::json::Decode((*doc)["z"].text, z));
  ASSERT_FALSE(base::json::Decode(R"([1,{"a":"<&>"}])", want));
  EXPECT_EQ(z, want) << "other members keep their meaning";
  EXPECT_EQ(m.Data.back(), '\n');
}

TEST_F(StorageMigrationTest, MaxSizeTable) {
  struct Case {
    std::string server_max, links_max;
    std::int64_t server_required, links_required;
    std::string error;
  } cases[] = {
      {"", "", std::int64_t{2} << 30, std::int64_t{10} << 30, ""},
      {"0", "5", std::int64_t{2} << 30, 5, ""},
      {"7", "", 14, std::int64_t{10} << 30, ""},
      {"", "0", 0, 0, "invalid cache.max_size"},
      {"", "-1", 0, 0, "invalid cache.max_size"},
      {"-1", "", 0, 0, "invalid public_shares.max_size"},
      {"4611686018427387904", "", 0, 0, "invalid public_shares.max_size"},
      {"1.5", "", 0, 0, "invalid public_shares.max_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_max + "/" + c.links_max);
    // No authority root is given at all, which the planner treats like a temporary one, so this
    // document is always part of a good plan.
    Write("server.json", R"({"public_shares":{"enabled":true)" +
                             (c.server_max.empty() ? "" : ",\"max_size\":" + c.server_max) + "}}");
    Write("public-links.json", R"({"schema":"torvex.public-links/v1","cache":{"enabled":true,"root":"/var/tmp/torvex-public-shares-cache")" +
                                   (c.links_max.empty() ? "" : ",\"max_size\":" + c.links_max) + "}}");
    base::Result<std::vector<ConfigMigration>> plan = runner_.planConfigMigrations(StorageRelease());
    // Each failing row spoils one document only, so the message also shows which one was at fault.
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_EQ(plan->size(), 2u);
    // The entries follow the planner's document table: server.json first, public-links.json
    // second.
    EXPECT_EQ((*plan)[0].Directories[0].Required, c.server_required);
    EXPECT_EQ((*plan)[1].Directories[0].Required, c.links_required);
    EXPECT_EQ((*plan)[1].Directories[0].Owner, "_torvex-links");
  }
}

// The steps build on each other: files and settings stay in place from one to the next, so moving
// a step changes what the later ones test.
TEST_F(StorageMigrationTest, RefusalsAndNothingToDo) {
  Write("server.json", R"({"public_shares":{"enabled":false}})");
  base::Result<std::vector<ConfigMigration>> plan = runner_.planConfigMigrations(StorageRelease());
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty());
  Write("server.json", R"({"public_shares":{"enabled":true}})");
  // The section is enabled now, but an empty manifest announces no layout change, so the planner
  // stops before reading it.
  plan = runner_.planConfigMigrations(manifest::Manifest{});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty()) << "no storage contract";
  // The schema is checked before the section is looked up, so this file needs no cache member to
  // be refused.
  Write("public-links.json", R"({"schema":"torvex.public-links/v2"})");
  plan = runner_.planConfigMigrations(StorageRelease());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "unsupported public links configuration schema");
  // Left in place, this file would be an error of its own and could hide why the next plans fail.
  std::filesystem::remove(config_->SysconfDir + "/public-links.json");
  // The two roots fail at different points: "/" before any document is read, the one below
  // /var/tmp only when the enabled server.json asks for a move.
  for (const std::string& root : {std::string("/var/tmp/downloads"), std::string("/")}) {
    config_->PublicDownloadsDir = root;
    plan = runner_.planConfigMigrations(StorageRelease());
    ASSERT_FALSE(plan) << root;
  }
  // The parent dir_/missing doesn't exist, and the planner reports that rather than creating it.
  config_->PublicDownloadsDir = dir_ + "/missing/downloads";
  plan = runner_.planConfigMigrations(StorageRelease());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "public downloads parent must already exist");
  // The good root is put back so that only the file mode can be the cause: 0666 & 022 is not 0.
  config_->PublicDownloadsDir = dir_ + "/downloads";
  ::chmod((config_->SysconfDir + "/server.json").c_str(), 0666);
  plan = runner_.planConfigMigrations(StorageRelease());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(),
            "unsafe public storage configuration: " + config_->SysconfDir + "/server.json");
}

// Turns a current server document into an older one by putting back the v1 schema name and cutting
// out display_name, then enables public_shares with no root. One file thus needs both the schema
// step and the storage move. Each find is asserted first, so a change in the sample text fails
// here and not in some confusing later check.
TEST_F(StorageMigrationTest, MergedWithTheSchemaMigration) {
  std::string v1 = serverconfig::testing::MinimalServerJSON();
  const auto at = v1.find("torvex.server-toolchain/v2");
  ASSERT_NE(at, std::string::npos);
  v1.replace(at, 26, "torvex.server-toolchain/v1");
  const auto name = v1.find("  \"display_name\": \"Files & More <Test>\",\n");
  ASSERT_NE(name, std::string::npos);
  v1.erase(name, 42);
  const auto ps = v1.find("\"public_shares\": {}");
  ASSERT_NE(ps, std::string::npos) << v1;
  v1.replace(ps, 19, "\"public_shares\": {\"enabled\": true}");
  Write("server.json", v1);
  manifest::Manifest m = StorageRelease(855);
  manifest::File f;
  f.target = "/usr/local/libexec/torvex/torvex-worker";
  m.files = {f};
  base::Result<std::vector<ConfigMigration>> plan = runner_.planConfigMigrations(m);
  ASSERT_TRUE(plan) << plan.error().text();
  // One entry and not two: separate entries for the same path would each hold a document lacking
  // the other's change.
  ASSERT_EQ(plan->size(), 1u);
  const ConfigMigration& mig = (*plan)[0];
  // The names come from the schema step; "temporary-storage" appears only in entries the storage
  // step creates itself.
  EXPECT_EQ(mig.FromSchema, "torvex.server-toolchain/v1");
  EXPECT_EQ(mig.ToSchema, "torvex.server-toolchain/v2");
  // The schema step runs first, so its addition is listed ahead of the moved root.
  EXPECT_EQ(mig.Added, (std::vector<std::string>{"display_name", "public_shares.authority_staging_root=" +
                                                                    dir_ + "/downloads/authority"}));
  // Both changes must be in the final text, which proves that the storage step worked on the
  // migrated document and not on the file.
  EXPECT_NE(mig.Data.find("\"display_name\""), std::string::npos);
  EXPECT_NE(mig.Data.find(dir_ + "/downloads/authority"), std::string::npos);
}

}  // namespace
}  // namespace torvex::serverinstall::updater
