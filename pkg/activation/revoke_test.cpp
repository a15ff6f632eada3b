/*
 * Drives Manager::Revoke from the outside and checks what each call leaves behind: the repository
 * head, the committed client and audit files, the stored record, the key and authz files, and the
 * session pipes. Most cases stage or publish a client through the fixture, revoke it, and compare
 * those places with one another. A revocation stores the state "revoking" before its service
 * commit and "revoked" after it, so a call whose commit failed can be repeated with the same
 * reason. The refusal cases also pin down the order in which the checks run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/talk/talk.hpp"

namespace torvex::activation {
namespace {

using testing::FixedNow;
using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::Stored;
using testing::WriteFile;

class RevokeTest : public ::testing::Test {
 protected:
  Server server{true};
  base::Context ctx = base::Background();

  onboarding::ActivationGrant Staged(const Manager& m, int n) {
    return testing::StageClient(server, m, n);
  }
  // Publishing makes a commit of its own, so the first commit a test causes after this helper is
  // the second one overall.
  onboarding::ActivationGrant Published(const Manager& m, int n) {
    onboarding::ActivationGrant g = testing::StageClient(server, m, n, 1, true);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function without a
    // value and this helper must hand back the grant.
    EXPECT_TRUE(m.Publish(ctx, g));
    return g;
  }
};

TEST_F(RevokeTest, RevokesAnActiveClient) {
  Manager m = server.NewManager();
  onboarding::ActivationGrant g = Published(m, 1);
  // The padding is deliberate: the record and the committed file must both hold the trimmed "lost
  // laptop".
  base::Result<std::int64_t> rev = m.Revoke(ctx, g.ClientID, "  lost laptop ");
  ASSERT_TRUE(rev) << rev.error().text();
  EXPECT_EQ(*rev, server.Head());
  // One revision carries both changes: the audit file is new (A), while the client file exists
  // since the publish and is only updated (U).
  EXPECT_EQ(server.Changed(*rev), "A   admin/audit/" + g.OperationID + "-revoke.json\nU   admin/clients/" +
                                      g.ClientID + ".json\n");
  Record r = Stored(m, g);
  EXPECT_EQ(r.state, "revoked");
  EXPECT_EQ(r.revoke_reason, "lost laptop");
  EXPECT_EQ(r.revoked_at, FixedNow());
  EXPECT_EQ(r.service_revision, *rev);
  // This was the only client, so the key file ends up empty and the authz file keeps its sections
  // with no rule for any client.
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), "");
  EXPECT_EQ(ReadFile(server.config.AuthzFile), "[/]\n* =\n\n[/proof]\n");
  const std::string client = server.Committed("admin/clients/" + g.ClientID + ".json");
  EXPECT_NE(client.find("\"revoke_reason\": \"lost laptop\""), std::string::npos);
  EXPECT_NE(client.find("\"state\": \"revoked\""), std::string::npos);
  // Revoking must keep the activation time that publishing recorded, not clear it.
  EXPECT_NE(client.find("\"activated_at\": \"2030-01-02T03:04:05Z\""), std::string::npos);
  const std::string audit = server.Committed("admin/audit/" + g.OperationID + "-revoke.json");
  EXPECT_NE(audit.find("\"event\": \"client_revoked\""), std::string::npos);
  // Compares positions in the text: the members are written in byte order of their names, which
  // puts "at" before "schema".
  EXPECT_LT(audit.find("\"at\""), audit.find("\"schema\""));

  // The same reason again: the stored revision, no commit; another: refused.
  EXPECT_EQ(*m.Revoke(ctx, g.ClientID, "lost laptop\t"), *rev);
  // The tab after the reason is trimmed before the comparison, so the call counts as a repeat and
  // the head stays where it was.
  EXPECT_EQ(server.Head(), *rev);
  EXPECT_EQ(m.Revoke(ctx, g.ClientID, "stolen").error().text(),
            "client was already revoked for a different reason");
}

TEST_F(RevokeTest, StagedClientNeverPublished) {
  Manager m = server.NewManager();
  onboarding::ActivationGrant g = Staged(m, 1);
  ASSERT_TRUE(m.Revoke(ctx, g.ClientID, "abandoned"));
  // With no publish there is no activation time, and the member is written as null rather than
  // left out.
  EXPECT_NE(server.Committed("admin/clients/" + g.ClientID + ".json").find("\"activated_at\": null"),
            std::string::npos);
  EXPECT_EQ(Stored(m, g).state, "revoked");
}

TEST_F(RevokeTest, ResumesFromRevokingWithTheSameReason) {
  // The failure has to hit the revocation's own commit, hence the second one.
  auto failing = std::make_shared<testing::FailingRunner>("commit", 2);  // the first is Publish's
  Manager m = server.NewManager(failing);
  onboarding::ActivationGrant g = Published(m, 1);
  const long head = server.Head();
  base::Result<std::int64_t> first = m.Revoke(ctx, g.ClientID, "compromised");
  ASSERT_FALSE(first);
  // rfind with position 0 compares only the start of the text, so whatever follows the injected
  // failure may vary.
  EXPECT_EQ(first.error().text().rfind("svn commit service revoke: exit status 1: injected failure", 0), 0u)
      << first.error().text();
  EXPECT_EQ(server.Head(), head);
  // The state was saved before the commit was tried; the next call relies on it to know that a
  // revocation is under way.
  EXPECT_EQ(Stored(m, g).state, "revoking");
  // The key is already gone.
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), "");

  failing->Disarm();
  // The stored reason binds the retry. While the record is still "revoking", another reason gets
  // the general state error, not the "different reason" one that a finished revocation gives.
  EXPECT_EQ(m.Revoke(ctx, g.ClientID, "other").error().text(),
            "client is not revocable from its current state");
  base::Result<std::int64_t> again = m.Revoke(ctx, g.ClientID, "compromised");
  ASSERT_TRUE(again) << again.error().text();
  // The failed attempt made no revision, so the resumed one lands exactly one above the old head.
  EXPECT_EQ(*again, head + 1);
  EXPECT_EQ(Stored(m, g).state, "revoked");
}

TEST_F(RevokeTest, PassesOverDamagedRecordsOfOtherClients) {
  std::vector<std::string> lines;
  // The callback holds a reference to the local vector, so it is taken out again right after the
  // call and before the next ASSERT, which could leave the test early.
  talk::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  Manager m = server.NewManager();
  onboarding::ActivationGrant other = Staged(m, 2);
  onboarding::ActivationGrant g = Published(m, 1);
  const std::string damaged = m.recordPath(other.OperationID);
  WriteFile(damaged, "garbage");
  // Two kinds of damage: the first file is not JSON at all, this one parses but lacks a record's
  // members.
  WriteFile(server.root() + "/records/also.json", "{}");
  base::Result<std::int64_t> rev = m.Revoke(ctx, g.ClientID, "detach");
  talk::SetOutput(nullptr);
  ASSERT_TRUE(rev) << rev.error().text();
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), "");  // the damaged one's line is gone too
  ASSERT_EQ(lines.size(), 2u);
  // In name order, each once although the records were listed three times.
  EXPECT_NE(lines[0].find(damaged + ": "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(server.root() + "/records/also.json: "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[0].rfind("warning", 0), 0u) << lines[0];
  // Every other operation keeps refusing the store.
  EXPECT_TRUE(m.renderAccessLocked());
}

TEST_F(RevokeTest, RefusalsBeforeAndAfterTheLookup) {
  Manager m = server.NewManager();
  // Each of these inputs is refused on its form alone, although no client has been staged yet.
  const struct {
    const char* name;
    std::string client;
    std::string reason;
    std::string message;
  } early[] = {
      {"client id", "c", "r", "revoke client_id must be a UUID"},
      {"empty", Id(1), "", "revoke reason must be 1..200 characters on one line"},
      {"blank", Id(1), "  \t", "revoke reason must be 1..200 characters on one line"},
      {"line break", Id(1), "a\nb", "revoke reason must be 1..200 characters on one line"},
      {"201 bytes", Id(1), std::string(201, 'x'), "revoke reason must be 1..200 characters on one line"},
  };
  for (const auto& c : early) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.Revoke(ctx, c.client, c.reason).error().text(), c.message);
  }
  // The lock file is created on first use, so its absence shows that the refusals came before any
  // attempt to lock the working copy.
  EXPECT_FALSE(std::filesystem::exists(server.root() + "/.service-wc.lock"));
  // The upper limit itself is accepted: 200 passes here, 201 is refused in the table.
  EXPECT_TRUE(validateRevokeReason(std::string(200, 'x')));

  // A well-formed id gets past the form checks and fails at the lookup instead.
  EXPECT_TRUE(m.Revoke(ctx, Id(1), "r").error().is(base::ErrNotExist));
  onboarding::ActivationGrant g = Staged(m, 1);
  Record r = Stored(m, g);
  r.state = "expired";
  ASSERT_FALSE(atomicWriteJSON(m.recordPath(g.OperationID), r, 0600));
  EXPECT_EQ(m.Revoke(ctx, g.ClientID, "r").error().text(),
            "client is not revocable from its current state");
  // A second record under another operation id but with the same client id. Both are "expired",
  // yet the error is about the duplicate, so the count is checked before the state.
  r.operation_id = Id(2, 'o');
  ASSERT_FALSE(atomicWriteJSON(m.recordPath(r.operation_id), r, 0600));
  EXPECT_EQ(m.Revoke(ctx, g.ClientID, "r").error().text(), "multiple activation records for client");
}

TEST_F(RevokeTest, SignalsTheClientsSessionsOnly) {
  Manager m = server.NewManager();
  onboarding::ActivationGrant g = Published(m, 1);
  const std::string sessions = server.root() + "/sessions";
  auto lease = [&](const std::string& id, const std::string& client) {
    const std::string dir = sessions + "/session-" + id;
    // The modes are set explicitly afterwards because create_directories leaves them to the umask,
    // and session directories must be private.
    std::filesystem::create_directories(dir);
    ::chmod(sessions.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    // The two leases differ only in session id and client id, so the client id alone decides which
    // one is signalled.
    WriteFile(dir + "/session.json",
              R"({"schema": "torvex.session-lease/v1", "session_id": ")" + id +
                  R"(", "operation_id": ")" + Id(1, 'o') + R"(", "client_id": ")" + client +
                  R"(", "realm_id": ")" + Id(1, 'r') + R"(", "started_at": "2030-01-02T03:04:05Z"})");
    EXPECT_EQ(::mkfifo((dir + "/revoke.fifo").c_str(), 0600), 0);
    // Opening for both reading and writing gives the pipe a reader, as a live session would, and
    // does not wait for a peer.
    return base::OpenFile(dir + "/revoke.fifo", O_RDWR | O_NONBLOCK);
  };
  base::Result<base::Fd> mine = lease(std::string(32, 'a'), g.ClientID);
  base::Result<base::Fd> theirs = lease(std::string(32, 'b'), Id(2));
  ASSERT_TRUE(mine && theirs);
  ASSERT_TRUE(m.Revoke(ctx, g.ClientID, "detach"));
  char byte = 0;
  EXPECT_EQ(::read(mine->get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'R');
  // The descriptor is also a writer, so an empty pipe reports "try again" (-1) and not end of file
  // (0): nothing was sent to the other client.
  EXPECT_EQ(::read(theirs->get(), &byte, 1), -1);
}

}  // namespace
}  // namespace torvex::activation
