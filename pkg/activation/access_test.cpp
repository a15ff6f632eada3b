/*
 * Checks the rendered key and authorization files byte for byte against text put together
 * independently by small helpers. The fixture makes one real key and builds records that differ
 * only in client, realm, state and kind. The tests cover rendering from given records, failures
 * that must leave the earlier files in place, and rendering from records read back from disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {
namespace {

using testing::FixedNow;
using testing::Id;
using testing::ReadFile;
using testing::Server;

class AccessTest : public ::testing::Test {
 protected:
  Server server;
  testing::Key key = server.NewKey("a", "with a comment");
  // Cuts the comment off, leaving the key type and the base64 text, which cannot contain " with"
  // itself. It is initialized from `key`, and `key` from `server`, so the three must stay declared
  // in this order.
  std::string blob = key.public_text.substr(0, key.public_text.find(" with"));

  // The records share one key, and their expiry equals their creation time, because rendering goes
  // by state and does not look at the times.
  Record Make(int client, int realm, std::string state, std::string kind = "") {
    Record r;
    r.schema = kRecordSchema;
    r.operation_id = Id(client, 'o');
    r.deploy_request_id = Id(1, 'd');
    r.client_id = Id(client);
    r.realm_id = Id(realm, 'r');
    r.kind = std::move(kind);
    r.installation_public_key = key.public_text;
    r.installation_fingerprint = key.fingerprint;
    r.state = std::move(state);
    r.created_at = FixedNow();
    r.expires_at = FixedNow();
    return r;
  }

  // The expected key line. It ends in the client id where the original key had its comment, so the
  // key's own comment must not show up in the output.
  std::string Line(const std::string& entry, int client) const {
    return "restrict,command=\"" + entry + " " + Id(client, 'o') + " " + Id(client) + "\" " +
           blob + " torvex:" + Id(client) + "\n";
  }
};

TEST_F(AccessTest, RendersFromRecords) {
  const std::string desktop = server.config.ClientEntryPath;
  const std::string mobile = server.config.MobileEntryPath;
  const std::string head = "[/]\n* =\n\n[/proof]\n";
  auto reads = [](int client) { return Id(client) + " = r\n"; };
  auto section = [&](int client) {
    return "\n[/clients/" + Id(client) + "]\n" + reads(client);
  };
  // In the two-realm case clients 1 and 3 are in realm 2 and client 2 in realm 1, yet realm 1
  // comes first, as alert sections follow the realm ids. The active mobile client gets its own
  // section but no alerts, and a staged one gets only its /proof line.
  const struct {
    const char* name;
    std::vector<Record> records;
    std::string keys;
    std::string authz;
  } cases[] = {
      {"none", {}, "", head},
      {"staged desktop", {Make(1, 1, "staged")}, Line(desktop, 1), head + reads(1)},
      {"active mobile",
       {Make(1, 1, "active", "mobile")},
       Line(mobile, 1),
       head + reads(1) + section(1)},
      {"two realms, desktop named so",
       {Make(1, 2, "active"), Make(2, 1, "active", "desktop"), Make(3, 2, "active")},
       Line(desktop, 1) + Line(desktop, 2) + Line(desktop, 3),
       head + reads(1) + reads(2) + reads(3) + section(1) + section(2) + section(3) +
           "\n[/alerts/" + Id(1, 'r') + "]\n" + reads(2) + "\n[/alerts/" + Id(2, 'r') + "]\n" +
           reads(1) + reads(3)},
      {"only live records count",
       {Make(1, 1, "revoked"), Make(2, 1, "revoking"), Make(3, 1, "expired"),
        Make(4, 1, "staged")},
       Line(desktop, 4),
       head + reads(4)},
  };
  Manager manager = server.NewManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An error converts to true, so false means success. Each case renders over the files of the
    // one before, which shows that nothing of the old content stays.
    ASSERT_FALSE(manager.renderAccessFrom(c.records));
    EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), c.keys);
    EXPECT_EQ(ReadFile(server.config.AuthzFile), c.authz);
  }
}

TEST_F(AccessTest, FailuresKeepBothFiles) {
  Manager manager = server.NewManager();
  // A good render first, so that there is content for the failures to spoil.
  ASSERT_FALSE(manager.renderAccessFrom({Make(1, 1, "staged")}));
  const std::string keys = ReadFile(server.config.AuthorizedKeysFile);
  const std::string authz = ReadFile(server.config.AuthzFile);

  server.config.MobileEntryPath.clear();
  Manager no_mobile = server.NewManager();
  // The first record is valid, so the error arises when part of the text has already been built.
  EXPECT_EQ(no_mobile.renderAccessFrom({Make(1, 1, "staged"), Make(2, 1, "active", "mobile")}).text(),
            "activation record " + Id(2) + " is kind mobile but mobile_entry_path is not configured");
  Record broken = Make(2, 1, "staged");
  // The key type is a real one but the data is not base64, so parsing has to fail.
  broken.installation_public_key = "ssh-ed25519 !!!";
  EXPECT_TRUE(manager.renderAccessFrom({Make(1, 1, "staged"), broken}));
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), keys);
  EXPECT_EQ(ReadFile(server.config.AuthzFile), authz);
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(server.root())) {
    EXPECT_EQ(entry.path().filename().string().find(".activation-"), std::string::npos);
  }
}

TEST_F(AccessTest, RenderingReadsTheStore) {
  Manager manager = server.NewManager();
  // A missing directory counts as no records, and the files are still written.
  ASSERT_FALSE(manager.renderAccessLocked());  // no records directory
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), "");
  // Client 2 is stored first but client 1 is expected first, so the order of the output must not
  // come from the order of writing.
  ASSERT_FALSE(atomicWriteJSON(manager.recordPath(Id(2, 'o')), Make(2, 1, "staged"), 0600));
  ASSERT_FALSE(atomicWriteJSON(manager.recordPath(Id(1, 'o')), Make(1, 1, "active"), 0600));
  ASSERT_FALSE(manager.renderAccessLocked());
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile),
            Line(server.config.ClientEntryPath, 1) + Line(server.config.ClientEntryPath, 2));
}

}  // namespace
}  // namespace torvex::activation
