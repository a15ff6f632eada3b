/*
 * Runs the migration planner against real files in a temporary directory and checks its helpers on
 * manifests built in memory. The fixture owns a Runner whose SysconfDir points into that
 * directory; Plan writes a server.json there and asks for the migration to a given release
 * sequence. The tests cover both directions, the exact output text, the cases with nothing to do,
 * and the refusals with their full messages. A migrated document is also loaded with the server's
 * own loader.
 */
#include "internal/serverinstall/updater/server_config_migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/serverconfig/testing.hpp"

namespace torvex::serverinstall::updater {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;

// Replaces the first match only. A missing match fails the test but returns the text unchanged, so
// a changed fixture shows up here instead of as a puzzling failure later.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The loader's own fixture in version 1: no display_name.
std::string V1() {
  // The replacements match the fixture's exact text, including the indentation and line feed of
  // the display_name line, so they must be kept in step with it.
  std::string text = serverconfig::testing::MinimalServerJSON();
  text = Replace(text, "torvex.server-toolchain/v2", "torvex.server-toolchain/v1");
  return Replace(text, "  \"display_name\": \"Files & More <Test>\",\n", "");
}

// Carries one server program, without which planning stops early, and no config contracts, so the
// sequence alone picks the target schema.
manifest::Manifest Toolchain(std::uint64_t sequence) {
  manifest::Manifest m;
  m.release_id = "r" + std::to_string(sequence);
  m.sequence = sequence;
  manifest::File f;
  f.target = "/usr/local/libexec/torvex/torvex-worker";
  m.files = {f};
  return m;
}

class MigrationTest : public ::testing::Test {
 protected:
  // The directory must exist before path_ is built, and SysconfDir must be set before the tests
  // plan anything. Fetcher and platform are null because planning reads only the configuration and
  // the file.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("migration-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    config_->SysconfDir = dir_ + "/etc";
    ASSERT_EQ(::mkdir(config_->SysconfDir.c_str(), 0755), 0);
    path_ = config_->SysconfDir + "/server.json";
    runner_ = NewRunner(config_, nullptr, nullptr, out_, in_);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Overwrites server.json with a mode that passes the permission check, so the outcome depends on
  // the text and the sequence. The default of 855 asks for version 2.
  base::Result<std::optional<ConfigMigration>> Plan(const std::string& text,
                                                    std::uint64_t sequence = 855) {
    EXPECT_TRUE(WriteText(path_, text, 0644));
    return runner_.planServerConfigMigration(Toolchain(sequence));
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  std::ostringstream out_;
  std::istringstream in_;
  // Declared after the streams it points to, so it is destroyed before them.
  Runner runner_;
};

TEST_F(MigrationTest, V1ToV2LoadsWithTheServerLoader) {
  base::Result<std::optional<ConfigMigration>> mig = Plan(V1());
  ASSERT_TRUE(mig) << mig.error().text();
  ASSERT_TRUE(mig->has_value());
  // Refers into mig, so it must not be used once mig is assigned again below. Passing m.Data to
  // Plan there is fine, because the call finishes before the assignment.
  const ConfigMigration& m = **mig;
  EXPECT_EQ(m.Path, path_);
  EXPECT_EQ(m.FromSchema, "torvex.server-toolchain/v1");
  EXPECT_EQ(m.ToSchema, "torvex.server-toolchain/v2");
  EXPECT_EQ(m.Added, std::vector<std::string>{"display_name"});
  // Members in name order, re-indented, the rest unchanged.
  EXPECT_EQ(m.Data.substr(0, 32), "{\n  \"activation\": {\n    \"root\": ");
  // Checks the neighbours too: display_name must land between the members before it and
  // invitation, and take its value from the server_id that follows.
  EXPECT_NE(m.Data.find("\n  \"display_name\": \"files-example\",\n  \"invitation\": {\n"
                        "    \"server_id\": \"files-example\",\n"),
            std::string::npos)
      << m.Data;
  EXPECT_NE(m.Data.find("\n  \"public_shares\": {},\n"), std::string::npos);
  // The closing brace stands on its own line and is followed by one line feed.
  EXPECT_EQ(m.Data.substr(m.Data.size() - 3), "\n}\n");

  const std::string migrated = dir_ + "/migrated.json";
  ASSERT_TRUE(WriteText(migrated, m.Data, 0644));
  // Shows that the planner's text is a configuration the server accepts, not merely well-formed
  // JSON.
  base::Result<serverconfig::Config> loaded = serverconfig::LoadFor(migrated, 0);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->ServerDisplayName, "files-example");
  EXPECT_EQ(loaded->ServerID, "files-example");

  // The migrated document is itself at the target: nothing more to do.
  mig = Plan(m.Data);
  ASSERT_TRUE(mig) << mig.error().text();
  EXPECT_FALSE(mig->has_value());
}

TEST_F(MigrationTest, DisplayNameIsTheTrimmedServerID) {
  base::Result<std::optional<ConfigMigration>> mig =
      Plan(Replace(V1(), "\"server_id\": \"files-example\"", "\"server_id\": \" files-example \""));
  ASSERT_TRUE(mig) << mig.error().text();
  ASSERT_TRUE(mig->has_value());
  EXPECT_NE((*mig)->Data.find("\"display_name\": \"files-example\""), std::string::npos);
  // The blanks must survive in the invitation: the name is derived from server_id, which itself is
  // not cleaned up.
  EXPECT_NE((*mig)->Data.find("\"server_id\": \" files-example \""), std::string::npos);
}

TEST_F(MigrationTest, V2ToV1AndBack) {
  // 854 is the last sequence that falls back to version 1, so the version 2 fixture has to go
  // down.
  base::Result<std::optional<ConfigMigration>> down =
      Plan(serverconfig::testing::MinimalServerJSON(), 854);
  ASSERT_TRUE(down) << down.error().text();
  ASSERT_TRUE(down->has_value());
  EXPECT_EQ((*down)->FromSchema, "torvex.server-toolchain/v2");
  EXPECT_EQ((*down)->ToSchema, "torvex.server-toolchain/v1");
  EXPECT_TRUE((*down)->Added.empty());
  EXPECT_EQ((*down)->Data.find("display_name"), std::string::npos);
  // HTML characters of other members are escaped when written.
  EXPECT_NE((*down)->Data.find("\"schema\": \"torvex.server-toolchain/v1\""), std::string::npos);

  base::Result<std::optional<ConfigMigration>> up = Plan((*down)->Data, 855);
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_TRUE(up->has_value());
  // The fixture's own name, "Files & More <Test>", does not come back; going up derives the name
  // from server_id.
  EXPECT_NE((*up)->Data.find("\"display_name\": \"files-example\""), std::string::npos);

  // Version 1 at a version 1 release: nothing to do.
  up = Plan((*down)->Data, 854);
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->has_value());
}

TEST_F(MigrationTest, EncodingEscapes) {
  // Top-level members come out sorted, a before b, but the nested object keeps z before a because
  // its text is raw. The null member stays, and display_name goes with the move down to version 1.
  const std::string doc =
      R"({"schema":"torvex.server-toolchain/v2","display_name":"A & B","b":["<x>",{"z":1,"a":"\u2028"}],"a":null})";
  base::Result<std::optional<ConfigMigration>> mig = Plan(doc, 854);
  ASSERT_TRUE(mig) << mig.error().text();
  ASSERT_TRUE(mig->has_value());
  EXPECT_EQ((*mig)->Data,
            "{\n  \"a\": null,\n  \"b\": [\n    \"\\u003cx\\u003e\",\n    {\n      \"z\": 1,\n"
            "      \"a\": \"\\u2028\"\n    }\n  ],\n  \"schema\": \"torvex.server-toolchain/v1\"\n}\n");
}

TEST_F(MigrationTest, NothingToMigrate) {
  // No server program in the release: server.json is not even read.
  ASSERT_TRUE(WriteText(path_, "not json", 0666));
  manifest::Manifest other = Toolchain(900);
  // torvex-admin is not one of the programs that read server.json. The text and the 0666 mode
  // would each be refused if the file were opened.
  other.files[0].target = "{sbin_dir}/torvex-admin";
  base::Result<std::optional<ConfigMigration>> mig = runner_.planServerConfigMigration(other);
  ASSERT_TRUE(mig);
  EXPECT_FALSE(mig->has_value());
  // No server.json: a first install.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // This release does carry a server program, so the empty result comes from the absent file.
  mig = runner_.planServerConfigMigration(Toolchain(900));
  ASSERT_TRUE(mig);
  EXPECT_FALSE(mig->has_value());
}

TEST_F(MigrationTest, UnsafeFilesAreRefusedBeforeReading) {
  const std::string want = "server configuration " + path_ +
                           " must be regular and not writable by group or others";
  const std::string real = dir_ + "/real.json";
  // The link target is a valid file with an accepted mode, so only the link itself can cause the
  // refusal.
  ASSERT_TRUE(WriteText(real, V1(), 0644));

  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  base::Result<std::optional<ConfigMigration>> mig = runner_.planServerConfigMigration(Toolchain(855));
  ASSERT_FALSE(mig);
  EXPECT_EQ(mig.error().text(), want);
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // A FIFO nobody writes to must not hang the run.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // Opening without O_NONBLOCK would wait here for a writer. With it the open succeeds, and the
  // file type check refuses the FIFO.
  mig = runner_.planServerConfigMigration(Toolchain(855));
  ASSERT_FALSE(mig);
  EXPECT_EQ(mig.error().text(), want);
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // A directory can be opened for reading, so it too is caught by the type check and not by the
  // open.
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  mig = runner_.planServerConfigMigration(Toolchain(855));
  ASSERT_FALSE(mig);
  EXPECT_EQ(mig.error().text(), want);
  ASSERT_EQ(::rmdir(path_.c_str()), 0);

  // One mode for each forbidden bit: 0664 is writable by the group, 0646 by others.
  for (mode_t mode : {0664, 0646}) {
    ASSERT_TRUE(WriteText(path_, V1(), mode));
    mig = runner_.planServerConfigMigration(Toolchain(855));
    ASSERT_FALSE(mig);
    EXPECT_EQ(mig.error().text(), want);
  }
  // The counterpart: group read access alone is accepted, so the check is about writing and not
  // about sharing.
  ASSERT_TRUE(WriteText(path_, V1(), 0640));
  EXPECT_TRUE(runner_.planServerConfigMigration(Toolchain(855)));
}

// Each case is a file with an accepted mode whose content stops the plan, and the whole message is
// compared. The order of the planner's checks matters: the "already named" case needs a usable
// server_id first, or it would fail with the invitation message.
TEST_F(MigrationTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t sequence;
    std::string want;
  };
  // Left without its closing brace so that the cases can append members and close the object
  // themselves.
  const std::string v1 = R"({"schema":"torvex.server-toolchain/v1")";
  const Case cases[] = {
      {"null", " null ", 855, "decode server configuration for migration: root must be an object"},
      {"array", "[]", 855,
       "decode server configuration for migration: json: cannot unmarshal array into value of "
       "type map[string]json"},
      {"broken", "{\"schema\":", 855,
       "decode server configuration for migration: unexpected end of JSON input"},
      {"second object", "{} {\"a\":1}", 855,
       "decode server configuration for migration: trailing JSON value"},
      {"then null", "{}\nnull", 855, "decode server configuration for migration: trailing JSON value"},
      {"then a number", "{} 5", 855,
       "decode server configuration for migration: trailing data: json: cannot unmarshal number "
       "into value of type map[string]json"},
      {"then garbage", "{} x", 855,
       "decode server configuration for migration: trailing data: invalid character 'x' looking "
       "for beginning of value"},
      {"no schema", "{}", 855, "server configuration migration requires a string schema"},
      {"number schema", R"({"schema":5})", 855, "server configuration migration requires a string schema"},
      {"null schema", R"({"schema":null})", 855,
       "no server configuration migration from schema \"\" to \"torvex.server-toolchain/v2\""},
      {"unknown schema", R"({"schema":"torvex.server-toolchain/v3"})", 855,
       "no server configuration migration from schema \"torvex.server-toolchain/v3\" to "
       "\"torvex.server-toolchain/v2\""},
      {"no invitation", v1 + "}", 855, "server configuration migration requires invitation.server_id"},
      {"invitation not an object", v1 + R"(,"invitation":"x"})", 855,
       "server configuration migration requires invitation.server_id"},
      {"server_id not a string", v1 + R"(,"invitation":{"server_id":7}})", 855,
       "server configuration migration requires invitation.server_id"},
      {"null invitation", v1 + R"(,"invitation":null})", 855,
       "derive display_name from invitation.server_id: must be non-empty and have no surrounding "
       "whitespace"},
      {"blank server_id", v1 + R"(,"invitation":{"server_id":"  "}})", 855,
       "derive display_name from invitation.server_id: must be non-empty and have no surrounding "
       "whitespace"},
      {"control in server_id", v1 + R"(,"invitation":{"server_id":"a\u0007b"}})", 855,
       "derive display_name from invitation.server_id: must not contain control characters"},
      {"already named", v1 + R"(,"invitation":{"SERVER_ID":"s"},"display_name":"s"})", 855,
       "v1 server configuration unexpectedly already contains display_name"},
      {"v2 without name", R"({"schema":"torvex.server-toolchain/v2"})", 855,
       "server configuration v2 requires a string display_name"},
      {"v2 numeric name", R"({"schema":"torvex.server-toolchain/v2","display_name":1})", 855,
       "server configuration v2 requires a string display_name"},
      {"v2 trailing blank", R"({"schema":"torvex.server-toolchain/v2","display_name":"Files "})", 855,
       "server configuration display_name: must be non-empty and have no surrounding whitespace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With sequence 855 the target is version 2, so version 1 texts take the upward path and
    // version 2 texts only have their name checked.
    base::Result<std::optional<ConfigMigration>> mig = Plan(c.text, c.sequence);
    ASSERT_FALSE(mig);
    EXPECT_EQ(mig.error().text(), c.want);
  }
}

// Covers both sources of the target schema: the sequence on either side of 855, and contracts that
// overrule it. Sequence 900 with a version 1 contract gives version 1, and sequence 2 with a
// version 2 contract gives version 2.
TEST(TargetSchemaTest, ContractOrSequence) {
  struct Case {
    const char* name;
    std::uint64_t sequence;
    std::vector<manifest::ConfigContract> contracts;
    std::string want;
  };
  // Builds a contract from the fields the lookup reads. In each change the first value is the key
  // and the last the new default.
  auto contract = [](std::string name, std::string path, std::vector<manifest::DefaultChange> ch) {
    manifest::ConfigContract c;
    c.name = std::move(name);
    c.path = std::move(path);
    c.default_changed = std::move(ch);
    return c;
  };
  const Case cases[] = {
      {"854", 854, {}, "torvex.server-toolchain/v1"},
      {"855", 855, {}, "torvex.server-toolchain/v2"},
      {"1", 1, {}, "torvex.server-toolchain/v1"},
      {"named server overrides", 900,
       {contract("server", "/x", {{" Schema ", "", " torvex.server-toolchain/v1 "}})},
       "torvex.server-toolchain/v1"},
      {"path names server.json", 2,
       {contract("other", "/etc/torvex/server.json", {{"schema", "", "torvex.server-toolchain/v2"}})},
       "torvex.server-toolchain/v2"},
      {"blank new is skipped", 2,
       {contract("server", "", {{"schema", "", " "}, {"schema", "", "torvex.server-toolchain/v2"}})},
       "torvex.server-toolchain/v2"},
      {"other files do not count", 2,
       {contract("install", "/etc/torvex/install.conf", {{"schema", "", "torvex.server-toolchain/v2"}})},
       "torvex.server-toolchain/v1"},
      {"unsupported", 2, {contract("server", "", {{"schema", "", "v9"}})}, "!unsupported target server configuration schema \"v9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m;
    m.sequence = c.sequence;
    m.configs = c.contracts;
    base::Result<std::string> got = targetServerConfigSchema(m);
    // A leading "!" marks an expected error; the rest of the string is the message.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Only the last path element counts, whatever the directory or separator: a file below a directory
// named torvex-worker does not match, and a null manifest carries nothing.
TEST(ToolchainTest, ServerProgramsByBaseName) {
  EXPECT_FALSE(manifestCarriesServerToolchain(nullptr));
  manifest::Manifest m;
  for (const auto& [target, want] : std::vector<std::pair<std::string, bool>>{
           {"{libexec_dir}/torvex/torvex-worker", true},
           {"C:\\torvex\\torvex-operation", true},
           {"/usr/local/libexec/torvex/torvex-public-authority", true},
           {"/usr/local/sbin/torvex-admin", false},
           {"/usr/local/libexec/torvex-worker/helper", false},
       }) {
    manifest::File f;
    f.target = target;
    // Replaces the list, so each target is judged alone and an earlier match can't carry over.
    m.files = {f};
    EXPECT_EQ(manifestCarriesServerToolchain(&m), want) << target;
  }
}

}  // namespace
}  // namespace torvex::serverinstall::updater
