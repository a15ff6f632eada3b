// Edit passport locks through the built repository-control program: real
// locks taken with svn through svnserve as client ids, the worker installed
// as the repository's lock hooks, preparations that release the old lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sstream>

#include "base/files.hpp"
#include "base/time.hpp"
#include "pkg/passport/metadata.hpp"
#include "pkg/repoworker/passport_executions.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "tests/harness/storage_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;

constexpr char kRepo[] = "e0000001-1111-4222-8333-555555555555";
constexpr char kPeer[] = "c0000001-1111-4222-8333-555555555555";     // kRealm
constexpr char kRevoked[] = "c0000002-1111-4222-8333-555555555555";  // kRealm, revoked
constexpr char kOtherRealm[] = "bbbbbbbb-1111-4222-8333-555555555555";
constexpr char kStranger[] = "c0000003-1111-4222-8333-555555555555";  // kOtherRealm
constexpr char kPassportID[] = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr char kInstance[] = "1f0e0d0c-0b0a-4908-8706-050403020100";
// The name is outside ASCII on purpose, so paths pass through svn, the hooks and the JSON payloads
// as UTF-8. The svn and svnlook commands below set a UTF-8 locale for that reason; the plain C
// locale cannot represent the name.
constexpr char kFile[] = "Zażółć.txt";

// A lock comment of the kind the preparation tests use: a format name, a space and a JSON object.
// Just the expiry varies; the hard expiry stays in 2099, so an old expires_at can be tested by
// itself.
std::string Passport(const std::string& expires = "2099-01-01T00:00:00Z") {
  return std::string("torvex.edit-passport/v1 {\"passport_id\":\"") + kPassportID +
         "\",\"instance_uid\":\"" + kInstance + "\",\"realm_id\":\"" + kRealm +
         "\",\"issued_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"" + expires +
         "\",\"hard_expires_at\":\"2099-01-02T00:00:00Z\"}";
}

// Gives a distinct, UUID-shaped operation id per number: Op(1) is
// "d0000001-1111-4222-8333-555555555555". A repeated number means the same operation again, which
// is how the tests ask for a replay; a new number is a new operation. The text is 36 characters
// and fits the buffer.
std::string Op(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "d%07d-1111-4222-8333-555555555555", n);
  return buf;
}

// Sets up the service records, one data repository with the worker as its lock hooks, and a tunnel
// script per client. Tests take locks with Lock(), send control operations with Send() or
// Prepare(), reduce the reply with Answer(), and use Token() to see what the repository really
// holds.
class PassportE2E : public StorageE2E {
 protected:
  void SetUp() override {
    StorageE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repoworker::testing::AuthorityRecords records(wc());
    records.Realm(kOtherRealm);
    records.Client(kPeer, kRealm);
    records.Client(kRevoked, kRealm);
    records.Client(kStranger, kOtherRealm);
    records.Repository(kRepo, kRealm);
    repoworker::ServicePublisher rebuild;
    rebuild.ServiceWC = wc();
    rebuild.DataAuthzFile = dir_ + "/repos-authz";
    rebuild.Runner = std::make_shared<repoworker::SVNPublishRunner>("/usr/bin/svn", wc());
    ASSERT_TRUE(rebuild.rebuildGrantAuthority());
    // The record is changed after the rebuild, so the grant authority was computed while this
    // client was still active. The commit below then stores the revoked record together with the
    // others.
    Revoke(kRevoked);
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "records", wc()});

    Tool("svnadmin", {"create", dir_ + "/repos/" + kRepo});
    for (const char* hook : {"pre-lock", "pre-unlock"}) {
      // The link's target is the worker's installed path. create_symlink does not check that it
      // exists; it is resolved when Subversion runs the hook.
      fs::create_symlink(kInstalledWorker, dir_ + "/repos/" + kRepo + "/hooks/" + hook);
    }
    // svn starts the tunnel command with a host and a remote command appended; the script ignores
    // both and starts svnserve itself. --tunnel-user makes the client id the authenticated name,
    // which is therefore what the hooks and the lock owner see.
    for (const char* client : {kClient, kPeer, kRevoked, kStranger}) {
      WriteText(Tunnel(client),
                "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=" + std::string(client) +
                    " -r " + dir_ + "/repos\n",
                0755);
    }
    WriteText(dir_ + "/import/" + kFile, "text\n");
    WriteText(dir_ + "/import/other.txt", "text\n");
    // Imported as kClient, so the first revision and with it both files have a committer the
    // service records know.
    Outcome imported = As(kClient, {"import", "-m", "first", dir_ + "/import", URL(kClient, "")});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  }

  void Revoke(const std::string& client) {
    const std::string path = wc() + "/admin/clients/" + client + ".json";
    std::string text = Tool("cat", {path});
    const std::string from = "\"state\": \"active\"";
    // If the record does not contain an active state, find gives npos and replace throws
    // std::out_of_range, so a changed record layout does not pass unnoticed.
    text.replace(text.find(from), from.size(), "\"state\": \"revoked\"");
    WriteText(path, text + "\n");
  }
  std::string Tunnel(const std::string& client) const { return dir_ + "/tunnel-" + client; }
  std::string URL(const std::string& client, const std::string& path) const {
    return "svn+t" + client.substr(0, 8) + "://host/" + kRepo + (path.empty() ? "" : "/" + path);
  }
  // Runs svn as one client by defining that client's tunnel on the command line. The separate
  // configuration directory and --no-auth-cache keep the account's own Subversion settings out of
  // the test.
  Outcome As(const std::string& client, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "LC_ALL=C.UTF-8", "/usr/bin/svn",
                                     "--non-interactive", "--no-auth-cache",
                                     "--config-dir", dir_ + "/svn-config", "--config-option",
                                     "config:tunnels:t" + client.substr(0, 8) + "=" +
                                         Tunnel(client)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunInstalled(argv);
  }
  // Locks by URL, without a checkout. With force the request becomes a steal, which the hooks are
  // expected to refuse.
  Outcome Lock(const std::string& client, const std::string& comment,
               const std::string& path = kFile, bool force = false) {
    std::vector<std::string> args = {"lock", "-m", comment};
    if (force) args.push_back("--force");
    args.push_back(URL(client, path));
    return As(client, args);
  }
  // Reads the lock straight from the repository with svnlook, without a client or a hook. An empty
  // string means no lock is there; otherwise the result is the rest of the line after the label.
  std::string Token(const std::string& path = kFile) {
    Outcome o = RunCommand([&] {
      base::Command c;
      c.path = "/usr/bin/svnlook";
      c.args = {"lock", dir_ + "/repos/" + kRepo, "/" + path};
      c.env = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
      return c;
    }());
    const std::string label = "UUID Token: ";
    std::size_t at = o.out.find(label);
    if (at == std::string::npos) return "";
    return o.out.substr(at + label.size(), o.out.find('\n', at) - at - label.size());
  }
  // The client id is given twice, as the worker's argument and inside the ticket. Both come from
  // the same parameter here, so they agree.
  Outcome Send(const std::string& type, const std::string& payload, const std::string& op,
               const std::string& client = kClient, const std::string& request = kRequest) {
    return RunInstalled({TORVEX_WORKER_PATH, "repository-control", client},
                        Ticket(type, payload, op, request, client));
  }
  static std::string PreparePayload(const std::string& token, const std::string& mode = "renew") {
    return std::string(R"({"repo_id":")") + kRepo + R"(","path":")" + kFile +
           R"(","observed_lock_id":")" + token + R"(","passport_id":")" + kPassportID +
           R"(","instance_uid":")" + kInstance + R"(","mode":")" + mode + "\"}";
  }
  // Repeating a call with the same op and request asks for the stored answer; changing either one
  // is a different question, and the tests use both.
  Outcome Prepare(const std::string& token, const std::string& op,
                  const std::string& client = kClient, const std::string& mode = "renew",
                  const std::string& request = kRequest) {
    return Send("PREPARE_PASSPORT_REPLACEMENT", PreparePayload(token, mode), op, client, request);
  }
  // A file that cannot be opened reads as an empty string, so callers that search the text fail on
  // the missing content.
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // "prepared", or the refusal's "code message".
  static std::string Answer(const Outcome& o) {
    // A refusal is a normal reply: the worker exits with 0 and puts the error in its result. A
    // non-zero status is a failure of the exchange itself, and its text is returned so that the
    // caller's comparison shows it.
    EXPECT_EQ(o.status, 0) << o.err;
    if (o.status != 0) return "status " + std::to_string(o.status) + ": " + o.err;
    v1::Result r = ParseLine(o.out);
    if (r.error) return r.error->code + " " + r.error->message;
    // The label is 9 characters long, and the value runs from there to the next quote:
    // {"state":"prepared"} gives "prepared". A result without a state is returned whole, which
    // makes a mismatch readable.
    std::size_t at = r.result.text.find("\"state\":\"");
    return at == std::string::npos ? r.result.text
                                   : r.result.text.substr(at + 9, r.result.text.find('"', at + 9) - at - 9);
  }
};

TEST_F(PassportE2E, RenewalReleasesTheOldLockOnceAndReplaysItsAnswer) {
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string token = Token();
  ASSERT_FALSE(token.empty());

  const Outcome first = Prepare(token, Op(1));
  EXPECT_EQ(Answer(first), "prepared") << first.out << first.err;
  EXPECT_EQ(Token(), "");
  // A new operation with the old token is judged afresh and finds that lock gone, while the repeat
  // of Op(1) below returns the stored answer byte for byte.
  EXPECT_EQ(Answer(Prepare(token, Op(2))), "LOCK-2102 passport.replacement_stale");

  // A lock taken in between is not touched by the repeat.
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string relocked = Token();
  const Outcome again = Prepare(token, Op(1));
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(Token(), relocked);

  // The operation id and payload are those of the first call, but the request id differs. That is
  // answered as a conflict, not with the stored "prepared".
  EXPECT_EQ(Answer(Prepare(token, Op(1), kClient, "renew", "88888888-2222-4333-8444-000000000002")),
            "LOCK-2105 passport.replacement_request_conflict");
}

TEST_F(PassportE2E, RefusedPreparationsKeepTheLock) {
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string token = Token();
  struct Case {
    std::string name, client, token, mode, want;
  };
  // Each row changes one thing about an otherwise acceptable request: who renews, which token was
  // observed, or which realm the migrating client belongs to. The lock must survive every row.
  const Case cases[] = {
      {"another client renews", kPeer, token, "renew", "LOCK-2101 passport.replacement_denied"},
      {"stale token", kClient, "opaquelocktoken:00000000-0000-4000-8000-000000000000", "renew",
       "LOCK-2102 passport.replacement_stale"},
      {"other realm migrates", kStranger, token, "migrate",
       "LOCK-2101 passport.replacement_denied"},
  };
  int n = 10;
  for (const Case& c : cases) {
    // The increment comes first, so the rows use Op(11) to Op(13). Reusing an id would test the
    // replay of an earlier answer instead of the check the row is about.
    EXPECT_EQ(Answer(Prepare(c.token, Op(++n), c.client, c.mode)), c.want) << c.name;
    EXPECT_EQ(Token(), token) << c.name;
  }
  // After the refusals the client can still lock another file, and a comment that is not a
  // passport is accepted for an ordinary lock.
  ASSERT_EQ(Lock(kClient, "plain", "other.txt").status, 0);
}

TEST_F(PassportE2E, ExpiredPassportCannotBeRenewed) {
  // expires_at is in the past and hard_expires_at is still far ahead, so it is the first of the
  // two that stops the renewal.
  ASSERT_EQ(Lock(kClient, Passport("2026-01-02T00:00:00Z")).status, 0);
  const std::string token = Token();
  EXPECT_EQ(Answer(Prepare(token, Op(20))), "LOCK-2101 passport.replacement_denied");
  EXPECT_EQ(Token(), token);
}

TEST_F(PassportE2E, MigrationFromARevokedClientOfTheOwningRealm) {
  // The revoked client's lock is left from before its revocation: take it
  // with the record active for a moment.
  const std::string path = wc() + "/admin/clients/" + std::string(kRevoked) + ".json";
  ASSERT_EQ(Lock(kRevoked, Passport()).status, 0);
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  // kPeer belongs to the same realm as the revoked holder; the same mode is refused to kStranger,
  // whose realm is another.
  EXPECT_EQ(Answer(Prepare(token, Op(30), kPeer, "migrate")), "prepared");
  EXPECT_EQ(Token(), "");
  // Releasing the lock must not bring the holder back: its record still says revoked.
  EXPECT_EQ(Tool("cat", {path}).find("\"state\": \"revoked\"") != std::string::npos, true);
}

TEST_F(PassportE2E, CancelBeforePrepareLeavesATombstone) {
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string token = Token();
  // The cancellation carries the complete ticket of the preparation it is about, including its
  // operation and request ids. That lets the worker close Op(40) although it has not yet seen it.
  const std::string prep = Ticket("PREPARE_PASSPORT_REPLACEMENT", PreparePayload(token), Op(40));
  const std::string cancel = std::string(R"({"preparation":)") + prep + "}";
  EXPECT_EQ(Answer(Send("CANCEL_PASSPORT_PREPARATION", cancel, Op(41))), "canceled");
  EXPECT_EQ(Answer(Send("CANCEL_PASSPORT_PREPARATION", cancel, Op(41))), "canceled");
  // The late preparation finds its operation already closed, so it is aborted and the lock
  // remains, even though the token is current.
  EXPECT_EQ(Answer(Prepare(token, Op(40))), "LOCK-2107 passport.preparation_aborted");
  EXPECT_EQ(Token(), token);
  // The same operation with another request is not this preparation.
  const std::string other = Ticket("PREPARE_PASSPORT_REPLACEMENT", PreparePayload(token), Op(40),
                                   "88888888-2222-4333-8444-000000000003");
  EXPECT_EQ(Answer(Send("CANCEL_PASSPORT_PREPARATION", std::string(R"({"preparation":)") + other + "}",
                        Op(42))),
            "LOCK-2105 passport.replacement_request_conflict");
}

// Killed while svnadmin unlock runs: the next attempt closes the operation
// instead of releasing a lock a second time.
TEST_F(PassportE2E, AKilledPreparationIsClosedForGood) {
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string token = Token();
  // Points the configuration at a wrapper that halts during "svnadmin unlock", which gives
  // RequestAndKill a fixed moment at which to end the worker.
  Configure(PausingWrapper("svnadmin", "unlock"));
  RequestAndKill(Ticket("PREPARE_PASSPORT_REPLACEMENT", PreparePayload(token), Op(60)));
  // The "started" record was written before the unlock finished. This is what a later attempt
  // finds, and why it can tell an interrupted operation from a new one.
  EXPECT_NE(Read(dir_ + "/results/passport-preparations/" + Op(60) + ".json").find("\"started\""),
            std::string::npos);
  Configure("/usr/bin/svnadmin");
  // Locking without --force succeeds just when the path is free, so this also shows that the
  // interrupted attempt had already released the old lock.
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string relocked = Token();
  // The token is current, but Op(60) was recorded with another one, so the request does not match
  // the stored operation. With the original token it matches and is reported as aborted, twice
  // with the same answer.
  EXPECT_EQ(Answer(Prepare(relocked, Op(60))), "LOCK-2105 passport.replacement_request_conflict");
  EXPECT_EQ(Answer(Prepare(token, Op(60))), "LOCK-2107 passport.preparation_aborted");
  EXPECT_EQ(Answer(Prepare(token, Op(60))), "LOCK-2107 passport.preparation_aborted");
  EXPECT_EQ(Token(), relocked);
}

TEST_F(PassportE2E, ArchivedRepositoryRefusesPreparation) {
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string token = Token();
  const std::string record = wc() + "/admin/repositories/" + std::string(kRepo) + ".json";
  std::string text = Read(record);
  const std::size_t end = text.rfind('}');
  // Inserted before the record's last closing brace, so the policy becomes the final member of the
  // outer object; the leading comma separates it from the member before it.
  text.insert(end, ",\"archive_policy\":{\"schema\":\"torvex.repository-archive-policy/v1\","
                   "\"operation_id\":\"d1000001-1111-4222-8333-555555555555\","
                   "\"repository_uuid\":\"d2000001-1111-4222-8333-555555555555\",\"revision\":1,"
                   "\"epoch\":1,\"state\":\"archived\",\"started_at\":\"2026-01-01T00:00:00Z\"}");
  WriteText(record, text);
  Tool("svn", {"commit", "-q", "-m", "archived", wc()});
  EXPECT_EQ(Answer(Prepare(token, Op(70))), "LOCK-2101 passport.replacement_denied");
  EXPECT_EQ(Token(), token);
}

// A file committed by an installation the server has no record of: who owns
// the paths of the repository cannot be established.
TEST_F(PassportE2E, MigrationWithoutAKnownOwnerIsRefused) {
  const std::string ghost = "c0000009-1111-4222-8333-555555555555";
  // SetUp wrote tunnel scripts for its four clients, so this id needs its own before As() can use
  // it.
  WriteText(Tunnel(ghost),
            "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=" + ghost + " -r " + dir_ +
                "/repos\n",
            0755);
  WriteText(dir_ + "/ghost/g.txt", "text\n");
  ASSERT_EQ(As(ghost, {"import", "-m", "ghost", dir_ + "/ghost", URL(ghost, "ghost")}).status, 0);
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string token = Token();
  EXPECT_EQ(Answer(Prepare(token, Op(80), kPeer, "migrate")),
            "LOCK-2106 passport.path_owner_unavailable");
  EXPECT_EQ(Token(), token);
}

constexpr char kAcquisition[] = "a0000001-1111-4222-8333-555555555555";

// A canonical acquisition comment, times relative to now, to the second.
std::string Acquisition(std::chrono::seconds expires_in = std::chrono::hours(1),
                        std::chrono::seconds issued_in = std::chrono::seconds(-60),
                        const std::string& acquisition = kAcquisition) {
  // Cut to whole seconds, because a passport comment holds its times to the second; a fraction
  // would be lost on the way through the comment.
  const base::Time now = base::Clock::SystemNow().truncate_to_seconds();
  passport::Metadata m;
  m.acquisition_id = acquisition;
  m.passport_id = kPassportID;
  m.instance_uid = kInstance;
  m.realm_id = kRealm;
  m.issued_at.utc = now.add(issued_in);
  m.expires_at.utc = now.add(expires_in);
  // The hard expiry follows the expiry by 30 minutes. With the defaults the passport was issued 60
  // seconds ago, expires in 1 hour and ends for good after 1 hour 30 minutes.
  m.hard_expires_at.utc = now.add(expires_in + std::chrono::minutes(30));
  return passport::CanonicalComment(m);
}

// Adds the operations on armed acquisitions and access to their record files. An acquisition has
// one JSON record per id, and its state moves from "armed" through "started" and "closing" to
// "closed"; the tests follow it with Record() and sometimes rewrite it to imitate an interruption.
class AcquisitionE2E : public PassportE2E {
 protected:
  // The comment is JSON itself and travels inside a JSON string, so quotes and backslashes are
  // escaped: {"a":1} becomes {\"a\":1}. An empty comment leaves the member out, which is the form
  // the expiry operation uses.
  static std::string Payload(const std::string& comment, const std::string& path = kFile) {
    std::string escaped;
    for (char c : comment) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return std::string(R"({"repo_id":")") + kRepo + R"(","path":")" + path +
           (comment.empty() ? std::string() : R"(","comment":")" + escaped) + "\"}";
  }
  Outcome Arm(const std::string& comment, const std::string& op,
              const std::string& client = kClient) {
    return Send("ARM_PASSPORT_ACQUISITION", Payload(comment), op, client);
  }
  Outcome Settle(const std::string& comment, const std::string& op) {
    return Send("SETTLE_PASSPORT_ACQUISITION", Payload(comment), op);
  }
  Outcome Expire(const std::string& op) { return Send("EXPIRE_PASSPORT_PATH", Payload(""), op); }
  std::string RecordDir() const {
    return dir_ + "/repos/" + repoworker::kPassportExecutionRegistry.data() + "/" + kRepo;
  }
  std::string RecordPath(const std::string& id = kAcquisition) const {
    return RecordDir() + "/" + id + ".json";
  }
  // A record that cannot be read fails the test and yields a default one, so the caller's
  // comparisons can still run.
  repoworker::passportExecution Record(const std::string& id = kAcquisition) {
    base::Result<repoworker::passportExecution> r = repoworker::readExecution(RecordPath(id));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : repoworker::passportExecution{};
  }
  // Before the first arming the directory may not exist, which counts as 0. Other files in it are
  // ignored, since only names ending in .json add 1.
  std::size_t RecordCount() const {
    std::size_t n = 0;
    if (!fs::exists(RecordDir())) return 0;
    for (const auto& e : fs::directory_iterator(RecordDir())) n += e.path().extension() == ".json";
    return n;
  }
};

TEST_F(AcquisitionE2E, ArmedLockIsAdmittedAndSettlingReleasesIt) {
  const std::string comment = Acquisition();
  EXPECT_EQ(Answer(Arm(comment, Op(100))), "armed");
  Outcome locked = Lock(kClient, comment);
  ASSERT_EQ(locked.status, 0) << locked.out << locked.err;
  // The lock hook has moved the record on. An armed record holds 0 as executor_pid, so a value of
  // at least 2 shows that a real process id was stored.
  repoworker::passportExecution started = Record();
  EXPECT_EQ(started.state, "started");
  EXPECT_GE(started.executor_pid, 2);
  EXPECT_NE(Token(), "");

  EXPECT_EQ(Answer(Settle(comment, Op(101))), "closed");
  EXPECT_EQ(Token(), "");
  // Lists the locks of the whole repository, where Token() looks at one path.
  EXPECT_EQ(RunCommand([&] {
              base::Command c;
              c.path = "/usr/bin/svnadmin";
              c.args = {"lslocks", dir_ + "/repos/" + kRepo};
              return c;
            }()).out,
            "");
  EXPECT_EQ(Record().state, "closed");
  // The token seen at closing is kept in the record, although the lock it named is gone.
  EXPECT_FALSE(Record().observed_token.empty());
  // Settling a closed acquisition is a plain success.
  EXPECT_EQ(Answer(Settle(comment, Op(102))), "closed");
}

TEST_F(AcquisitionE2E, OnlyTheArmedRequestIsAdmitted) {
  const std::string unarmed = Acquisition(std::chrono::hours(1), std::chrono::seconds(-60),
                                          "a0000009-1111-4222-8333-555555555555");
  const std::string armed = Acquisition();
  ASSERT_EQ(Answer(Arm(armed, Op(110))), "armed");
  struct Case {
    const char* name;
    std::string client, comment, path, refusal;
  };
  // The arming is bound to path and client as well as to the comment. The same comment on another
  // file or from another client meets this refusal.
  const std::string not_armed =
      "lock acquisition admission: acquisition is not armed for this SVN request";
  const Case cases[] = {
      // No record to read: the read failure itself is the refusal.
      {"never armed", kClient, unarmed, kFile, "lock acquisition admission: "},
      {"another path", kClient, armed, "other.txt", not_armed},
      {"another client", kPeer, armed, kFile, not_armed},
  };
  for (const Case& c : cases) {
    Outcome o = Lock(c.client, c.comment, c.path);
    EXPECT_NE(o.status, 0) << c.name;
    EXPECT_NE((o.out + o.err).find(c.refusal), std::string::npos) << c.name << ": " << o.err;
  }
  // The refused attempts did not use up the arming, and the matching request that follows is still
  // admitted.
  EXPECT_EQ(Record().state, "armed");
  ASSERT_EQ(Lock(kClient, armed).status, 0);
  // A steal is refused whatever the comment says.
  Outcome stolen = Lock(kPeer, "mine now", kFile, true);
  EXPECT_NE(stolen.status, 0);
  EXPECT_NE(stolen.err.find("forced lock replacement/release is forbidden"), std::string::npos)
      << stolen.err;
}

TEST_F(AcquisitionE2E, ArmingChecksTheCommentAndTheClock) {
  const std::string comment = Acquisition();
  EXPECT_EQ(Answer(Arm(comment, Op(120))), "armed");
  // A second operation with the same comment is accepted and adds no record, because the record's
  // file is named by the acquisition id and not by the operation.
  EXPECT_EQ(Answer(Arm(comment, Op(121))), "armed");
  EXPECT_EQ(RecordCount(), 1u);

  std::string blank = Acquisition(std::chrono::hours(1), std::chrono::seconds(-60),
                                  "a0000002-1111-4222-8333-555555555555");
  // Puts a space after the first colon between two strings. The JSON means the same but its bytes
  // differ from the canonical form, which is enough for a refusal.
  blank.replace(blank.find("\":\""), 3, "\": \"");
  struct Case {
    const char* name;
    std::string comment;
  };
  const Case refused[] = {
      {"not canonical", blank},
      {"expires beyond a day",
       Acquisition(std::chrono::hours(25), std::chrono::hours(2),
                   "a0000003-1111-4222-8333-555555555555")},
      {"issued in the future",
       Acquisition(std::chrono::hours(1), std::chrono::seconds(90),
                   "a0000004-1111-4222-8333-555555555555")},
  };
  int n = 130;
  for (const Case& c : refused) {
    EXPECT_EQ(Answer(Arm(c.comment, Op(++n))), "LOCK-2101 passport.replacement_denied") << c.name;
  }
  // The refused comments left no record behind. The expired one below is different: its answer is
  // "aborted" and it does get a record, already closed.
  EXPECT_EQ(RecordCount(), 1u);

  const std::string expired = Acquisition(std::chrono::seconds(-10), std::chrono::seconds(-600),
                                          "a0000005-1111-4222-8333-555555555555");
  EXPECT_EQ(Answer(Arm(expired, Op(140))), "LOCK-2107 passport.preparation_aborted");
  EXPECT_EQ(Record("a0000005-1111-4222-8333-555555555555").state, "closed");
}

TEST_F(AcquisitionE2E, ExpiryReleasesOnlyAnExpiredLegacyPassport) {
  // The comment ends in a line feed: the lock listing must give it back
  // exactly for the passport to be read at all.
  ASSERT_EQ(Lock(kClient, Passport("2026-01-02T00:00:00Z") + "\n").status, 0);
  ASSERT_EQ(Lock(kClient, Passport(), "other.txt").status, 0);
  // The answer is "checked" whether or not a lock was released, so the tokens have to show the
  // difference between the two files.
  EXPECT_EQ(Answer(Expire(Op(150))), "checked");
  EXPECT_EQ(Token(), "");
  EXPECT_EQ(Answer(Send("EXPIRE_PASSPORT_PATH", Payload("", "other.txt"), Op(151))), "checked");
  EXPECT_NE(Token("other.txt"), "");
}

// Settling while the Subversion server process that was admitted still
// runs and no lock is seen: the outcome is not known yet.
TEST_F(AcquisitionE2E, SettleWaitsForARunningExecutor) {
  const std::string comment = Acquisition();
  ASSERT_EQ(Answer(Arm(comment, Op(160))), "armed");
  // Stands in for the admitted server process: what the test needs is a live process whose id can
  // be put into the record.
  base::Command sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.args = {"600"};
  base::Result<base::Process> executor = sleeper.start(base::Background());
  ASSERT_TRUE(executor);
  std::string record = Read(RecordPath());
  // Edits the record by hand from "armed" to "started" with the sleeper's id, as if the lock hook
  // had run but no lock had been taken yet. The assertion in the loop stops the test if the file's
  // layout no longer contains the expected text.
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"state\": \"armed\"",
                                                              "\"state\": \"started\""},
                          {"\"executor_pid\": 0", "\"executor_pid\": " +
                                                        std::to_string(executor->pid())}}) {
    ASSERT_NE(record.find(from), std::string::npos) << record;
    record.replace(record.find(from), from.size(), to);
  }
  WriteText(RecordPath(), record, 0600);

  EXPECT_EQ(Answer(Settle(comment, Op(161))), "LOCK-2103 passport.replacement_uncertain");
  // The intention to close is stored even though the answer is "uncertain", so a later settle
  // continues from there.
  EXPECT_EQ(Record().state, "closing");
  ASSERT_FALSE(executor->signal(SIGKILL));
  // A killed child keeps its process id until it is waited for. Without this step the executor
  // could still look alive to the second settle.
  ASSERT_TRUE(executor->wait());
  EXPECT_EQ(Answer(Settle(comment, Op(162))), "closed");
  EXPECT_EQ(Record().state, "closed");
}

// Drives the maintenance pass over acquisitions and its health check. A pass leaves its result in
// a status file, and --check judges that file; WriteStatus() lets a test supply the file without
// running a pass.
class ReapE2E : public AcquisitionE2E {
 protected:
  Outcome Reap(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {TORVEX_WORKER_PATH, "passport-reap"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunInstalled(argv);
  }
  std::string StatusFile() const { return dir_ + "/results/passport-maintenance/status.json"; }
  // The start is set one second before the finish, so the times are in order for whatever finish a
  // test picks. The error member is written only for a non-empty text, which allows the
  // contradictory "checked" with an error.
  void WriteStatus(const std::string& state, base::Time finished, const std::string& error = "") {
    WriteText(StatusFile(),
              "{\"schema\":\"torvex.passport-maintenance/v1\",\"state\":\"" + state +
                  "\",\"started_at\":\"" + base::FormatRFC3339(finished.add(-std::chrono::seconds(1))) +
                  "\",\"finished_at\":\"" + base::FormatRFC3339(finished) + "\"" +
                  (error.empty() ? "" : ",\"error\":\"" + error + "\"") + "}\n",
              0600);
  }
};

TEST_F(ReapE2E, PassFinishesAClosingAcquisitionAndCheckJudgesIt) {
  const std::string comment = Acquisition();
  ASSERT_EQ(Answer(Arm(comment, Op(200))), "armed");
  ASSERT_EQ(Lock(kClient, comment).status, 0);
  ASSERT_NE(Token(), "");
  // A settle that died after "closing" was written.
  std::string record = Read(RecordPath());
  const std::string from = "\"state\": \"started\"";
  ASSERT_NE(record.find(from), std::string::npos) << record;
  // The lock is still held while the record says "closing", and no further settle is sent.
  // Releasing the lock and closing the record is left to the pass.
  record.replace(record.find(from), from.size(), "\"state\": \"closing\"");
  WriteText(RecordPath(), record, 0600);

  Outcome pass = Reap();
  EXPECT_EQ(pass.status, 0) << pass.err;
  EXPECT_EQ(pass.err, "");
  EXPECT_NE(pass.out.find("\"state\":\"checked\""), std::string::npos) << pass.out;
  EXPECT_EQ(Token(), "");
  EXPECT_EQ(Record().state, "closed");

  Outcome check = Reap({"--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  // The check prints the same line the pass printed, so a scheduler sees one form from both.
  EXPECT_EQ(check.out, pass.out);
  Outcome named = Reap({"-config", "/etc/torvex/server.json", "--check"});
  EXPECT_EQ(named.status, 0) << named.err;
}

TEST_F(ReapE2E, CheckRefusesStaleFailedAndOversizedStatus) {
  fs::create_directories(dir_ + "/results/passport-maintenance");
  const base::Time now = base::Clock::SystemNow();
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  // The rows cover age, a reported failure, a contradiction, a finish time ahead of the clock, and
  // size: 16385 is one byte more than 16 KiB. Each row overwrites the file, so the order does not
  // matter.
  const Case cases[] = {
      {"301 s old", [&] { WriteStatus("checked", now.add(-std::chrono::seconds(301))); }},
      {"failed", [&] { WriteStatus("failed", now, "boom"); }},
      {"checked with an error", [&] { WriteStatus("checked", now, "boom"); }},
      {"finished in the future", [&] { WriteStatus("checked", now.add(std::chrono::hours(1))); }},
      {"oversized", [&] { WriteText(StatusFile(), std::string(16385, ' '), 0600); }},
  };
  for (const Case& c : cases) {
    c.write();
    Outcome o = Reap({"--check"});
    EXPECT_EQ(o.status, 75) << c.name;
    EXPECT_EQ(o.err.rfind("passport maintenance health: ", 0), 0u) << c.name << ": " << o.err;
  }
  // A five-second-old success passes, which shows that the refusals above come from their contents
  // and not from the way the test writes the file.
  WriteStatus("checked", now.add(-std::chrono::seconds(5)));
  EXPECT_EQ(Reap({"--check"}).status, 0);
}

TEST_F(ReapE2E, BusyLocksArgumentsRootsAndGate) {
  fs::create_directories(dir_ + "/results/passport-maintenance");
  WriteStatus("checked", base::Clock::SystemNow());
  const std::string before = Read(StatusFile());
  // flock holds the worker lock while it runs the command and passes on its exit status, so the
  // pass meets a lock that stays busy for its whole run.
  Outcome busy = RunInstalled({"/usr/bin/flock", dir_ + "/results/.worker.lock", TORVEX_WORKER_PATH,
                               "passport-reap"});
  EXPECT_EQ(busy.status, 75);
  EXPECT_NE(busy.out.find("\"state\":\"busy\""), std::string::npos) << busy.out;
  EXPECT_EQ(busy.err,
            "passport maintenance: repository worker lock is busy; retry next scheduled pass\n");
  // A pass that finds the worker lock busy leaves the last result alone. A busy service working
  // copy, tried next, has the same exit status but does replace the status with "failed".
  EXPECT_EQ(Read(StatusFile()), before);

  Outcome service = RunInstalled({"/usr/bin/flock", dir_ + "/act/.service-wc.lock",
                                  TORVEX_WORKER_PATH, "passport-reap"});
  EXPECT_EQ(service.status, 75);
  EXPECT_NE(Read(StatusFile()).find("\"state\": \"failed\""), std::string::npos)
      << Read(StatusFile());

  // Wrong usage is answered with 64 and nothing on standard error: a relative or empty
  // configuration path, an extra word after --check, and an unknown option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-config", "relative.json"},
        std::vector<std::string>{"--check", "extra"}, std::vector<std::string>{"--now"},
        std::vector<std::string>{"-config", ""}}) {
    Outcome o = Reap(args);
    EXPECT_EQ(o.status, 64) << args[0];
    EXPECT_EQ(o.err, "") << args[0];
  }

  // The link leads to the very same results directory, so the refusal is about the root being a
  // link and not about what it contains.
  fs::create_directory_symlink(dir_ + "/results", dir_ + "/results-link");
  std::string config = Read(dir_ + "/etc/server.json");
  const std::string from = "\"results_root\": \"" + dir_ + "/results\"";
  ASSERT_NE(config.find(from), std::string::npos);
  std::string linked = config;
  linked.replace(linked.find(from), from.size(),
                 "\"results_root\": \"" + dir_ + "/results-link\"");
  WriteText(dir_ + "/etc/server.json", linked);
  Outcome link = Reap();
  EXPECT_EQ(link.status, 78);
  EXPECT_EQ(link.err.rfind("passport maintenance root: ", 0), 0u) << link.err;
  // The original configuration has to be back before the next step, or the run would stop at the
  // results root with 78 and not reach the capacity gate.
  WriteText(dir_ + "/etc/server.json", config);

  SetGatePhase("held");
  Outcome held = Reap();
  EXPECT_EQ(held.status, 75);
  EXPECT_EQ(held.err.rfind("server capacity write stop: ", 0), 0u) << held.err;
}

}  // namespace
}  // namespace torvex::e2e
