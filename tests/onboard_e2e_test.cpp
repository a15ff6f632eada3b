// Onboarding admission end to end: the onboarding account of a real sshd
// (no secret, the bootstrap entry as its forced command) in front of the
// built torvex-onboard and torvex-mail, the store owned by the state
// account, and aiosmtpd receiving the mails. The program tables run
// torvex-onboard directly as the state account with -config.
#include <gtest/gtest.h>

#include "tests/harness/onboard_fixture.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ReadText;

// Follows one invitation from the ticket to the code: the first mail carries the token, the token
// admits the client, and the admission makes the second mail. No mail pass is started for the
// second one, so it must come from the login itself.
TEST_F(OnboardE2E, InvitationAdmissionMailsTheCode) {
  File(kAnn, kRealmID);
  Outcome invited = MailSend();
  ASSERT_EQ(invited.status, 0) << invited.err;
  std::vector<testing::ReceivedMessage> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const onboarding::Invitation inv = InvitationIn(mails[0].content);
  EXPECT_EQ(inv.KnownHost, known_host_);
  EXPECT_EQ(inv.ServerAddress, "files.example.org:2222");

  // The request names only the token and an id, no address; the code still has to go to the
  // invited address, which the server takes from its ticket.
  Outcome r = Onboard(V2(inv.Token, RequestID(1)));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const onboarding::OnboardResponse answer = Answer(r.out);
  EXPECT_EQ(answer.Schema, "torvex.onboard-response/v3");
  EXPECT_EQ(answer.Status, "accepted");
  EXPECT_EQ(answer.OnboardingRequestID, RequestID(1));
  EXPECT_EQ(answer.WorkerPublicKey, worker_key_);
  EXPECT_EQ(answer.AssignedReversePort, kFirstPort);

  mails = Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].rcpt_tos, std::vector<std::string>{kAnn});
  const std::string code = CodeIn(mails[1].content);
  ASSERT_FALSE(code.empty()) << mails[1].content;
  const onboarding::Bundle b = Bundle(RequestID(1));
  // The store keeps a keyed hash of the code, not the code; the mail is where the test can read it
  // in the clear.
  EXPECT_EQ(b.Operation.OTPHash, Hmac(code));
  // The realm filed with the ticket must arrive both in the proposal and in the approved policy.
  EXPECT_EQ(b.Operation.ProposedRealmID, kRealmID);
  EXPECT_EQ(b.Operation.ApprovedPolicy.RealmID, kRealmID);
  EXPECT_EQ(b.Outbox.DeliveryState, "queued");
}

// The relay refuses the code: the client has its answer and the entry's own
// line, and nothing of the mail pass's diagnostics.
TEST_F(OnboardE2E, RefusedCodeMailReachesTheClientOnlyAsTheEntrysLine) {
  ASSERT_FALSE(sink_->stop());
  testing::SinkOptions refusing;
  // With zero accepted the relay turns every message away, beginning with the invitation.
  refusing.accept_only = 0;
  base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(sink_dir_, refusing);
  ASSERT_TRUE(sink) << sink.error().text();
  sink_.emplace(*std::move(sink));
  // The config is written again after the relay has been replaced, so that the mail program finds
  // the new one.
  Configure("");
  File(kAnn);
  ASSERT_NE(MailSend().status, 0);  // the invitation is refused as well
  // The address form is used here, because the refused invitation mail leaves the client without a
  // token.
  Outcome r = Onboard(V1(kAnn, RequestID(1)));
  // The status reports the failed mail although the answer on standard output says accepted: the
  // admission is already stored at that point, and its bundle is marked failed below.
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(Answer(r.out).Status, "accepted");
  // Compared as a whole, so a further line from the mail program would fail the test. The mail
  // program's 69 appears in the text only; the client's own status is 75.
  EXPECT_EQ(r.err, "torvex-bootstrap-entry mail: exit status 69\n");
  EXPECT_EQ(Bundle(RequestID(1)).Outbox.DeliveryState, "failed");
}

TEST_F(OnboardE2E, UnknownCallersGetTheSameAnswerAndNoMail) {
  const std::string token = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // One address without an invitation and one token without a ticket. Both get status, worker key
  // and port just as an invited client would, so the answer does not tell a caller who is invited.
  for (const std::string& request :
       {V1("nobody@example.org", RequestID(1)), V2(token, RequestID(2))}) {
    Outcome r = Onboard(request);
    ASSERT_EQ(r.status, 0) << r.err;
    const onboarding::OnboardResponse answer = Answer(r.out);
    EXPECT_EQ(answer.Status, "accepted");
    EXPECT_EQ(answer.WorkerPublicKey, worker_key_);
    EXPECT_EQ(answer.AssignedReversePort, kFirstPort);
  }
  EXPECT_TRUE(Mails().empty());
  // Although the answer named a port, no operation was stored, so nothing holds that port for an
  // unknown caller.
  EXPECT_TRUE(Operations().empty());
}

TEST_F(OnboardE2E, BadRequestsChangeNothingAndSendNoMail) {
  File(kAnn);  // its invitation mail stays pending: no pass runs
  // Taken after the ticket is filed, so the comparison at the end also shows that the bad requests
  // left the ticket and its pending mail alone.
  const std::string before = Snapshot();
  // In turn: broken JSON, a member that the v1 request does not have, a valid request behind 20000
  // spaces, and an id with a stray character at each end. The third would decode if it were read
  // in full; "unexpected end" shows that reading stops before the request is complete. All errors
  // are given as beginnings, since the decoder's own words may follow.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"{", "torvex-onboard request: decode onboard request: "},
      {R"({"schema":"torvex.onboard-request/v1","email":"ann@example.org","realm":"x",)"
       R"("onboarding_request_id":"1a2b3c4d-0000-4000-8000-000000000001"})",
       "torvex-onboard request: decode onboard request: "},
      {std::string(20000, ' ') + V1(kAnn, RequestID(1)),
       "torvex-onboard request: decode onboard request: unexpected end of JSON input"},
      {V1(kAnn, "{" + RequestID(1) + "/"),
       "torvex-onboard request: onboarding_request_id must be a UUID"},
  };
  for (const Case& c : cases) {
    Outcome r = Onboard(c.input);
    EXPECT_EQ(r.status, 75) << c.input.substr(0, 100);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    // The entry's line closes the output and gives the program's 65, while ssh returns the entry's
    // 75, as checked above.
    EXPECT_TRUE(r.err.ends_with("torvex-bootstrap-entry onboard: exit status 65\n")) << r.err;
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(OnboardE2E, HeldWritesAndTakenPortsAreTemporary) {
  const onboarding::Ticket t = File(kAnn);
  SetGatePhase("held");
  // SetGatePhase writes as the test's own account, so the files have to go back to the state
  // account before the next login reads them. The same holds after the gate is opened again.
  ChownTree(dir_ + "/act", account_);
  Outcome held = Onboard(V1(kAnn, RequestID(1)));
  EXPECT_EQ(held.status, 75);
  EXPECT_TRUE(held.err.starts_with("server capacity write stop: ")) << held.err;
  // The hold must stop the request before anything is stored; the same request id is used again
  // later in this test.
  EXPECT_TRUE(Operations().empty());
  SetGatePhase("open");
  ChownTree(dir_ + "/act", account_);

  // Every reverse port is held by a live operation of someone else.
  onboarding_.reverse_port_last = onboarding_.reverse_port_first;
  Configure("");
  File("bob@example.org");
  ASSERT_EQ(Take(V1("bob@example.org", RequestID(2))).status, 0);
  Outcome busy = Onboard(V1(kAnn, RequestID(1)));
  EXPECT_EQ(busy.status, 75);
  EXPECT_TRUE(busy.err.starts_with("torvex-onboard: no reverse port available: ")) << busy.err;
  // The only port comes free when Bob's operation expires, and the message gives the client that
  // wait.
  EXPECT_NE(busy.err.find("; next activation slot expiry in 15 min"), std::string::npos)
      << busy.err;
  base::Result<std::vector<onboarding::Ticket>> tickets = Store().ListTickets();
  ASSERT_TRUE(tickets);
  // Bob's ticket was used up by his admission. Ann's is still there after two refusals, so she can
  // send her request again without a new invitation.
  ASSERT_EQ(tickets->size(), 1u);
  EXPECT_EQ((*tickets)[0].TicketID, t.TicketID);
  EXPECT_EQ(Operations(), std::vector<std::string>{RequestID(2) + ".json"});
}

TEST_F(OnboardE2E, RepeatedRequestMakesOneOperationAndOneMail) {
  File(kAnn);
  ASSERT_EQ(MailSend().status, 0);  // the invitation
  Outcome first = Onboard(V1(kAnn, RequestID(1)));
  ASSERT_EQ(first.status, 0) << first.err;
  // Answered from the stored operation, whatever address the repeat carries.
  Outcome second = Onboard(V1("other@example.org", RequestID(1)));
  ASSERT_EQ(second.status, 0) << second.err;
  // Byte for byte the same answer, although the repeat names another address: the request id alone
  // selects the stored operation.
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(Operations(), std::vector<std::string>{RequestID(1) + ".json"});
  std::vector<testing::ReceivedMessage> mails = Mails();
  // The invitation and one code; the repeat must not send a second code, to either address.
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_FALSE(CodeIn(mails[1].content).empty());
}

TEST_F(OnboardE2E, DemoAdmissionByTheConnectionAddress) {
  Outcome none = Onboard(Demo(kAnn, kUID, RequestID(1)));
  EXPECT_EQ(none.status, 75);
  EXPECT_TRUE(
      none.err.starts_with("torvex-onboard request: this server does not offer demo activation\n"))
      << none.err;

  // Has to be set before Configure, which puts it into the config together with the demo section.
  repositories_extra_ = ", \"deletion_retention_days\": 0";
  Configure(",\n\"demo\": {\"realm_ttl\": \"1h\"}");
  Outcome admitted = Onboard(Demo(kAnn, kUID, RequestID(1)));
  ASSERT_EQ(admitted.status, 0) << admitted.err;
  EXPECT_EQ(Answer(admitted.out).Status, "accepted");
  const onboarding::Bundle b = Bundle(RequestID(1));
  ASSERT_TRUE(b.DemoOrigin);
  // The client connects over loopback, so the hash must be that of 127.0.0.1. The address comes
  // from the connection, as the request does not carry one.
  EXPECT_EQ(b.DemoOrigin->IPHash, Store().demoHash("ip", "127.0.0.1"));
  ASSERT_EQ(Mails().size(), 1u);
  EXPECT_EQ(Mails()[0].rcpt_tos, std::vector<std::string>{kAnn});

  // Address, user id and request id all differ from the first request; only the connection's
  // address is the same, so that must be what refuses it.
  Outcome second =
      Onboard(Demo("bob@example.org", "0f0e0d0c-0b0a-4909-8807-060504030202", RequestID(2)));
  ASSERT_EQ(second.status, 0) << second.err;
  const onboarding::OnboardResponse refusal = Answer(second.out);
  // The refusal is a regular answer with exit status 0. It leaves out the worker key and the port,
  // so the client has nothing to go on with, and names the minutes to wait.
  EXPECT_EQ(refusal.Status, "demo_request_pending");
  EXPECT_EQ(refusal.WorkerPublicKey, "");
  EXPECT_EQ(refusal.AssignedReversePort, 0);
  EXPECT_EQ(refusal.RetryAfterMinutes, 15);
  EXPECT_EQ(Operations(), std::vector<std::string>{RequestID(1) + ".json"});
}

TEST_F(OnboardE2E, NoShellNoTTYNoForward) {
  const std::string marker = dir_ + "/shell-ran";
  // A command is ignored: the entry runs, reads no request and fails.
  Outcome command = Onboard("", {"-T"}, "touch " + marker);
  EXPECT_EQ(command.status, 75);
  EXPECT_NE(command.err.find("torvex-onboard request: "), std::string::npos) << command.err;
  // With -tt ssh asks for a terminal even though its own input is not one, so the request really
  // reaches the server.
  Outcome tty = Onboard("", {"-tt"}, "touch " + marker);
  EXPECT_NE(tty.status, 0);
  // Covers both logins above: neither with nor without a terminal was the touch command run.
  EXPECT_FALSE(fs::exists(marker));

  // A remote forward is refused at once.
  const int port = FreePort();
  Outcome remote = Onboard(V1("nobody@example.org", RequestID(1)),
                           {"-T", "-R", std::to_string(port) + ":127.0.0.1:22"});
  EXPECT_NE(remote.status, 0);
  EXPECT_NE(remote.err.find("remote port forwarding failed"), std::string::npos) << remote.err;

  // A local forward listens on the client's side; a connection through it
  // must not reach sshd's greeting.
  base::Result<base::Pipe> in = base::MakePipe();
  ASSERT_TRUE(in);
  base::Command local =
      Ssh({"-T", "-L", std::to_string(port) + ":127.0.0.1:" + std::to_string(sshd_->port())});
  // The pipe stays open and empty, so the entry keeps waiting for its request and the connection
  // lives long enough to try the forward.
  local.stdin_from = base::Input::FromFd(in->read.get());
  base::Result<base::Process> client = local.start(base::Background());
  ASSERT_TRUE(client);
  (void)in->read.close();
  // Waits up to about five seconds for the client to listen. The loop does not fail by itself when
  // the time is up.
  for (int i = 0; i < 500 && !Accepts(port); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThroughForward(port), "");
  (void)in->write.close();
  // Closing the write end above ended the entry's input, so the client should now finish; the wait
  // is bounded in case it does not.
  base::Result<base::ProcessState> ended = base::testing::WaitWithin(*client, "ssh -L client");
  EXPECT_TRUE(ended) << ended.error().text();
}

TEST_F(OnboardE2E, HangingClientDoesNotHoldTheGate) {
  ASSERT_EQ(Take(V1("nobody@example.org", RequestID(1))).status, 0);  // the gate's lock exists
  base::Result<base::Pipe> in = base::MakePipe();
  ASSERT_TRUE(in);
  base::Command cmd = Ssh({"-T"});
  cmd.stdin_from = base::Input::FromFd(in->read.get());
  cmd.stdout_to = base::Output::Discard();
  base::Result<base::Process> client = cmd.start(base::Background());
  ASSERT_TRUE(client) << client.error().text();
  (void)in->read.close();
  // Sends the start of a request and keeps the pipe open, so the admission program is left in the
  // middle of its read.
  ASSERT_FALSE(base::WriteAll(in->write.get(), "{\"schema\":"));
  // Until the admission program has started and is waiting for the rest.
  for (int i = 0; i < 500; ++i) {
    // pgrep -f looks at the whole command line and gives 0 once a process matches. Without this
    // wait the lock could be tried before the admission runs, and the test would show nothing.
    Outcome ps = RunCommand([] {
      base::Command c;
      c.path = "/usr/bin/pgrep";
      c.args = {"-f", "torvex-onboard take"};
      c.env = {"PATH=/usr/bin:/bin"};
      return c;
    }());
    if (ps.status == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  base::Command flock;
  flock.path = "/usr/bin/flock";
  // Asks for the lock exclusively and gives up after 5 seconds with a nonzero status. It is
  // granted only if nobody holds the lock, shared or exclusive, so the program must not take it
  // before it has read its request.
  flock.args = {"-x", "-w", "5", dir_ + "/act/.capacity-writers.lock", "/bin/true"};
  flock.env = {"PATH=/usr/bin:/bin"};
  Outcome exclusive = RunCommand(flock);
  EXPECT_EQ(exclusive.status, 0) << exclusive.err;
  (void)in->write.close();
  base::Result<base::ProcessState> ended =
      base::testing::WaitWithin(*client, "ssh client of the hanging admission");
  ASSERT_TRUE(ended) << ended.error().text();
  // The input ended after {"schema": and so was not a whole request; the client gets the same 75
  // as for other bad requests.
  EXPECT_EQ(ended->exit_code, 75);
}

// The admission killed before each of its renames and syncs in turn (strace
// delivers SIGKILL on entry to the k-th call), then sent again: one
// operation with the invitation's realm, the ticket gone, one code mail.
TEST_F(OnboardE2E, KilledInvitationAdmissionsCompleteOnRetry) {
  onboarding_.reverse_port_last = 20100;  // every round keeps its port
  Configure("");
  int round = 0;
  int killed = 0;
  // strace counts the calls of each name separately, so each name needs its own series. Which of
  // the rename and sync calls are used depends on the program and its C library; a name that does
  // not occur ends its series at k = 1.
  for (const char* syscall : {"rename", "renameat", "renameat2", "fsync", "fdatasync"}) {
    // Has no end condition, because the number of calls is not known: with three fsync calls, k =
    // 1 to 3 kill the program, and at k = 4 it completes and the break is taken. The limit of 30
    // below catches a program that does not get through.
    for (int k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("{} #{}", syscall, k));
      ASSERT_LT(k, 30) << "the admission never completed";
      // A new address per round, since the mails of earlier rounds stay in the sink and the codes
      // are counted by address.
      const std::string email = fmt::format("user{}@example.org", round);
      File(email, kRealmID);
      ASSERT_EQ(MailSend().status, 0);  // the invitation
      std::vector<testing::ReceivedMessage> mails = Mails();
      ASSERT_FALSE(mails.empty());
      const onboarding::Invitation inv = InvitationIn(mails.back().content);
      // The offset of 100 keeps the ids at the same number of digits as long as there are fewer
      // than 900 rounds. The counter moves on here, so after the loops it is the number of rounds.
      const std::string id = RequestID(100 + round++);

      base::Command cmd = AsStateCommand({Program("torvex-onboard"), "-config", Config(), "take"});
      // Builds the command from back to front: the original program becomes the first argument,
      // the strace options are then put before it, and the path is replaced last. The result is
      // strace, its options, --, and the old command unchanged; -f is needed to follow processes
      // started on the way.
      cmd.args.insert(cmd.args.begin(), cmd.path);
      cmd.args.insert(cmd.args.begin(),
                      {"-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + syscall, "-e",
                       fmt::format("inject={}:signal=SIGKILL:when={}", syscall, k), "--"});
      cmd.path = "/usr/bin/strace";
      cmd.stdin_from = base::Input::Bytes(V2(inv.Token, id));
      Outcome first = RunCommand(cmd);
      // strace passes on the status of the program it runs, so 0 means that the k-th call did not
      // occur and nothing was killed.
      const bool completed = first.status == 0;

      // The same token and id as in the killed run. Depending on where that stopped, this admits
      // the client or is answered from the stored operation; the checks below must hold in both
      // cases.
      Outcome retry = Take(V2(inv.Token, id));
      ASSERT_EQ(retry.status, 0) << retry.err;
      EXPECT_EQ(Answer(retry.out).Status, "accepted");
      if (completed) {
        EXPECT_EQ(first.out, retry.out);
      }
      const onboarding::Bundle b = Bundle(id);
      EXPECT_EQ(b.Operation.ProposedRealmID, kRealmID);
      int accepted = 0;
      for (const onboarding::AuditEvent& e : b.Audit) accepted += e.Event == "invitation_accepted";
      // A retry that went through the admission a second time would leave two such events, and one
      // that trusted a half-finished state might leave none.
      EXPECT_EQ(accepted, 1);
      base::Result<std::vector<onboarding::Ticket>> left = Store().ListTickets();
      ASSERT_TRUE(left);
      EXPECT_TRUE(left->empty());
      // Take runs the program without the entry, so the code mail is sent by this pass. The next
      // one must find no work, otherwise the retry queued a second mail.
      ASSERT_EQ(MailSend().status, 0);
      EXPECT_NE(MailSend().out.find("no_work"), std::string::npos);
      int codes = 0;
      for (const testing::ReceivedMessage& m : Mails()) {
        if (m.rcpt_tos == std::vector<std::string>{email} && !CodeIn(m.content).empty()) ++codes;
      }
      EXPECT_EQ(codes, 1);
      if (completed) break;
      ++killed;
    }
  }
  // Guards against a test that passes without testing: if the injection hit no call, every series
  // would end at once with nothing killed.
  EXPECT_GE(killed, 4) << "too few kill points reached the admission";
  // One operation for each round, over all rounds, so no killed run left an extra one behind.
  EXPECT_EQ(static_cast<int>(Operations().size()), round);
}

// The program itself, as the state account with -config.
TEST_F(OnboardE2E, ProgramTable) {
  File(kAnn);
  // The rows run in order on one store. First come wrong arguments: a relative config path, a
  // missing one and a word too many. The unknown address is accepted without being stored, so the
  // last row can use the same request id for the invited one and must be the only row that leaves
  // an operation.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out_status;  // the response's status, when one is expected
    std::string err_prefix;
  } cases[] = {
      {{"-config", "etc/server.json", "take"},
       V1(kAnn, RequestID(1)),
       64,
       "",
       "usage: torvex-onboard [-config path] take < request.json\n"},
      {{"-config"}, V1(kAnn, RequestID(1)), 64, "", "usage: "},
      {{"-config", Config(), "take", "extra"}, V1(kAnn, RequestID(1)), 64, "", "usage: "},
      {{"-config", Config(), "take"}, V1("x@example.org", RequestID(1)), 0, "accepted", ""},
      {{"-config", Config(), "take"},
       Demo(kAnn, kUID, RequestID(1)),
       65,
       "",
       "torvex-onboard request: this server does not offer demo activation\n"},
      {{"-config", dir_ + "/etc/missing.json", "take"},
       V1(kAnn, RequestID(1)),
       78,
       "",
       "capacity gate config: "},
      {{"-config", Config(), "take"}, V1(kAnn, RequestID(1)), 0, "accepted", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Program("torvex-onboard")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome r = AsState(argv, c.input);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << c.input << r.err;
    // An empty prefix matches any text, so the accepted rows do not check what is written to
    // standard error.
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    if (c.out_status.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(Answer(r.out).Status, c.out_status);
    }
  }
  EXPECT_EQ(Operations(), std::vector<std::string>{RequestID(1) + ".json"});
}

// A demo realm needs its quota free on the repositories' file system:
// exactly the quota admits; with that one live, or one page less free, the
// next is refused until a live one stops counting, or for an hour.
TEST_F(OnboardE2E, DemoCapacityAtExactlyTheQuota) {
  const std::string demo = ",\n\"demo\": {\"realm_ttl\": \"1h\"}";
  // Each n gives its own address, user id and request id, and each call names another client IP;
  // otherwise the limit on pending requests per address would answer before the capacity is looked
  // at. n must be a single digit, since it replaces the last of the 36 characters of the user id.
  auto request = [&](int n, const std::string& connection) {
    return Take(Demo(fmt::format("d{}@example.org", n),
                     std::string(kUID).substr(0, 35) + std::to_string(n), RequestID(n)),
                {"SSH_CONNECTION=" + connection});
  };
  repositories_extra_ = ", \"deletion_retention_days\": 0";
  // The file system has 1073741824 bytes, that is 1 GiB and exactly one quota: the first request
  // fits with nothing to spare.
  Configure(demo, MountTmpfs("demo-exact", "size=1073741824"));
  Outcome first = request(1, "192.0.2.1 5 127.0.0.1 22");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Answer(first.out).Status, "accepted");
  Outcome second = request(2, "192.0.2.2 5 127.0.0.1 22");
  ASSERT_EQ(second.status, 0) << second.err;
  // The first realm has written nothing yet, so the space is still free on the disk; the refusal
  // shows that a live request is counted with its full quota.
  EXPECT_EQ(Answer(second.out).Status, "demo_capacity");
  EXPECT_EQ(Answer(second.out).RetryAfterMinutes, 15);  // the live request's expiry

  // Removes the live request, so that the next refusal can come only from the size of the new file
  // system.
  fs::remove(dir_ + "/onboarding/operations/" + RequestID(1) + ".json");
  // 1073737728 is 1073741824 less 4096, one page below the quota.
  Configure(demo, MountTmpfs("demo-short", "size=1073737728"));
  Outcome short_by_a_page = request(3, "192.0.2.3 5 127.0.0.1 22");
  ASSERT_EQ(short_by_a_page.status, 0) << short_by_a_page.err;
  EXPECT_EQ(Answer(short_by_a_page.out).Status, "demo_capacity");
  // With no live request there is no expiry to wait for, so the fixed hour is given, in place of
  // the 15 minutes above.
  EXPECT_EQ(Answer(short_by_a_page.out).RetryAfterMinutes, 60);
  EXPECT_TRUE(Operations().empty());

  // The value has three fields where the others have four: the server port is missing. A malformed
  // value is refused as a whole, although the client address in it could be read.
  Outcome no_address = request(4, "192.0.2.4 5 127.0.0.1");
  EXPECT_EQ(no_address.status, 65);
  EXPECT_EQ(no_address.err, "torvex-onboard demo: SSH_CONNECTION is not set by sshd\n");
}

}  // namespace
}  // namespace torvex::e2e
