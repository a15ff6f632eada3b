// The ticket and operation commands of the built torvex-admin as the state
// account, with the invitations delivered to a real relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pkg/repoworker/authority_testing.hpp"
#include "tests/harness/admin_state_fixture.hpp"

namespace torvex::e2e {
namespace {

// Runs ticket and operation commands and compares three views of the result: the printed document,
// the stored onboarding files, and the messages that reached the relay behind sink_.
class AdminTicketsE2E : public AdminStateE2E {
 protected:
  // Reading does not consume the messages, so the counts in a test add up: 1 after a create, 2
  // after a resend. If the relay cannot be read, the test is marked failed and an empty list is
  // returned.
  std::vector<testing::ReceivedMessage> Received() {
    base::Result<std::vector<testing::ReceivedMessage>> got = sink_->messages();
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<testing::ReceivedMessage>{};
  }
  // The printed ticket's outbox entry must not carry the token's text or
  // the mailbox.
  static void ExpectScrubbed(const base::json::Value& ticket) {
    // The outbox entry must exist, since a missing one would make the absence checks below
    // meaningless. The delivery state stays visible.
    const base::json::Value* outbox = ticket.find("invitation_outbox");
    ASSERT_NE(outbox, nullptr);
    EXPECT_EQ(outbox->find("invitation"), nullptr);
    EXPECT_EQ(outbox->find("delivery_address"), nullptr);
    EXPECT_NE(outbox->find("delivery_state"), nullptr);
  }
};

TEST_F(AdminTicketsE2E, CreateMailsTheInvitationAndPrintsTheTicketScrubbed) {
  Outcome created = AsState({"ticket", "create", "ann@example.org", "--ttl", "2h"});
  ASSERT_EQ(created.status, 0) << created.err;
  // Nothing on standard error means the mail step had nothing to report either.
  EXPECT_EQ(created.err, "");
  base::json::Value doc = Document(created);
  EXPECT_EQ(Text(doc, "schema"), "torvex.onboarding-admin/v1");
  EXPECT_EQ(Text(doc, "status"), "ok");
  EXPECT_TRUE(base::IsCanonicalUuid(Text(doc, "request_id")));
  const base::json::Value* ticket = doc.find("ticket");
  ASSERT_NE(ticket, nullptr);
  EXPECT_EQ(Text(*ticket, "email_delivery_address"), "ann@example.org");
  ExpectScrubbed(*ticket);
  // As the store created it, though the step has sent it since.
  EXPECT_EQ(Text(*ticket->find("invitation_outbox"), "delivery_state"), "pending");
  // Searches the raw output, so the key is caught at any depth. "invitation_outbox" does not
  // match, because the pattern wants the quote right after "invitation".
  EXPECT_EQ(created.out.find("invitation\":"), std::string::npos) << created.out;

  std::vector<testing::ReceivedMessage> mails = Received();
  // Must stop the test on a mismatch, as mails[0] is read next.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"ann@example.org"});

  // An address with a stored ticket is refused with status 65, and nothing is printed that could
  // pass for a ticket.
  Outcome repeat = AsState({"ticket", "create", "ann@example.org"});
  EXPECT_EQ(repeat.status, 65);
  EXPECT_EQ(repeat.err, "torvex-admin: onboarding ticket already exists\n");
  EXPECT_EQ(repeat.out, "");

  // Read-only: root lists what the state account stored.
  Outcome listed = Admin({"ticket", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  base::json::Value list = Document(listed);
  ASSERT_EQ(list.find("tickets")->array().size(), 1u);
  ExpectScrubbed(list.find("tickets")->array()[0]);
  // The create printed "pending" from the record as first stored; the list reads the record after
  // the mail step moved it on.
  EXPECT_EQ(Text(*list.find("tickets")->array()[0].find("invitation_outbox"), "delivery_state"),
            "queued");
  const std::string ticket_id = Text(*ticket, "ticket_id");

  Outcome resent = AsState({"ticket", "resend", "--ticket-id", ticket_id});
  ASSERT_EQ(resent.status, 0) << resent.err;
  base::json::Value empty = Document(resent);
  // Schema, status and request id make up three members, so there is no ticket in the answer to a
  // resend.
  EXPECT_EQ(empty.object().size(), 3u) << resent.out;
  // The resend mailed a second message.
  EXPECT_EQ(Received().size(), 2u);

  Outcome revoked = AsState({"ticket", "revoke", "--ticket-id", ticket_id});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  Outcome none = Admin({"ticket", "list"});
  ASSERT_EQ(none.status, 0) << none.err;
  // With no tickets left the member is absent altogether, not an empty array, so readers of the
  // list must expect a null find.
  EXPECT_EQ(Document(none).find("tickets"), nullptr) << none.out;
  // Unlike a share delete, a repeated revoke fails, because the record is gone.
  Outcome again = AsState({"ticket", "revoke", "--ticket-id", ticket_id});
  EXPECT_EQ(again.status, 65);
  EXPECT_EQ(again.err, "torvex-admin: onboarding record not found\n");
}

TEST_F(AdminTicketsE2E, AFailedMailStepStillPrintsTheStoredTicket) {
  // With the relay stopped before the create, the ticket can be stored but its invitation cannot
  // be sent.
  ASSERT_FALSE(sink_->stop());
  Outcome created = AsState({"ticket", "create", "bob@example.org"});
  // Storing the ticket decides the exit status; the failed mail step is told on standard error
  // only.
  ASSERT_EQ(created.status, 0) << created.err;
  // Only the end is compared, because the mail step's own report comes first.
  EXPECT_TRUE(created.err.ends_with(
      "torvex-admin ticket create: stored; the mail step failed (see above)\n"))
      << created.err;
  EXPECT_NE(Document(created).find("ticket"), nullptr);

  RestartSink(-1);
  // The failed attempt's back-off has passed.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/onboarding/tickets")) {
    const std::string path = entry.path();
    // The back-off counts from the stored attempted_at, so moving that time into the past stands
    // in for waiting.
    const std::string text = ReadText(path);
    const std::string aged = std::regex_replace(text, std::regex(R"("attempted_at": "[^"]*")"),
                                                R"("attempted_at": "2026-01-01T00:00:00Z")");
    // Unchanged text would mean that no attempt was recorded in the expected form, and the later
    // send would then fail for a less obvious reason.
    ASSERT_NE(aged, text);
    // Truncating in place keeps the file's owner and mode. The temporary stream closes at the end
    // of the statement, so the text is on disk before MailSend runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << aged;
  }
  Outcome sent = MailSend();
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(sink_->messages()->size(), 1u) << sent.out << sent.err;
  // A second run finds nothing due: a delivered invitation is not mailed again, and the count
  // stays at 1.
  Outcome idle = MailSend();
  ASSERT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(sink_->messages()->size(), 1u);
}

TEST_F(AdminTicketsE2E, InspectsAnOperationTheAdmissionMade) {
  // The admission below needs a stored ticket for the same address.
  ASSERT_EQ(AsState({"ticket", "create", "cy@example.org"}).status, 0);
  // The caller chooses the request id, and it also names the operation file read below.
  const std::string request = "1a2b3c4d-0000-4000-8000-000000000001";
  // torvex-onboard reads its request from standard input.
  std::vector<std::string> argv = AsStateAccount("_torvex-onboard");
  argv.insert(argv.end(), {onboard_, "-config", "/etc/torvex/server.json", "take"});
  Outcome taken =
      RunInNamespace(argv, R"({"schema":"torvex.onboard-request/v1","email":"cy@example.org",)"
                           R"("onboarding_request_id":")" +
                               request + "\"}\n");
  ASSERT_EQ(taken.status, 0) << taken.err;
  base::json::Value bundle;
  // The operation has an id of its own, different from the request id in the file name, so it has
  // to be read from the stored bundle.
  ASSERT_FALSE(
      base::json::Decode(ReadText(dir_ + "/onboarding/operations/" + request + ".json"), bundle));
  const std::string operation = Text(*bundle.find("operation"), "operation_id");
  ASSERT_TRUE(base::IsCanonicalUuid(operation)) << taken.out;

  Outcome inspected = Admin({"operation", "inspect", "--operation-id", operation});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  const base::json::Value inspection = Document(inspected);
  const base::json::Value* op = inspection.find("operation");
  ASSERT_NE(op, nullptr) << inspected.out;
  EXPECT_EQ(Text(*op, "operation_id"), operation) << inspected.out;
  EXPECT_EQ(Text(*op, "onboarding_request_id"), request);

  // A well-formed id that no operation has: the failure is a missing record, not bad usage.
  Outcome unknown =
      Admin({"operation", "inspect", "--operation-id", "00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown.status, 65);
  EXPECT_EQ(unknown.err, "torvex-admin: onboarding record not found\n");
}

TEST_F(AdminTicketsE2E, JoiningARealmByItsAlias) {
  repoworker::testing::AuthorityRecords(wc()).Realm(kRealm, "team");
  HandOver();
  // The leading space and the capital letter are deliberate: " Team" must still find the alias
  // "team".
  Outcome joined = AsState({"ticket", "create", "dee@example.org", "--join-realm-alias", " Team"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  base::json::Value doc = Document(joined);
  // The ticket keeps the realm's id, not the alias that was typed.
  EXPECT_EQ(Text(*doc.find("ticket")->find("approved_policy"), "realm_id"), kRealm);

  Outcome unknown = AsState({"ticket", "create", "eve@example.org", "--join-realm-alias", "crew"});
  EXPECT_EQ(unknown.status, 78);
  EXPECT_EQ(unknown.err,
            "torvex-admin ticket create: resolve --join-realm-alias: realm alias is unavailable\n");

  // A demo server gives every activation its own realm.
  WriteConfig(repos_,
              ",\n\"worker_public_key_file\": \"" + dir_ +
                  "/secrets/worker.pub\",\n\"demo\": {\"realm_ttl\": \"1h\"}",
              ",\n  \"deletion_retention_days\": 0");
  RestartSink(-1);
  // The alias "team" resolved a moment ago, so this refusal can only come from the demo setting.
  Outcome demo = AsState({"ticket", "create", "eve@example.org", "--join-realm-alias", "team"});
  EXPECT_EQ(demo.status, 64);
  EXPECT_EQ(demo.err,
            "torvex-admin ticket create: a demo server allows one activation per "
            "realm; --join-realm-alias is refused\n");
  // The one message is dee's; neither of the refused attempts for eve mailed anything.
  EXPECT_EQ(Received().size(), 1u);
}

}  // namespace
}  // namespace torvex::e2e
