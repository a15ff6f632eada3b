/*
 * Drives the client entry against a test activation server and checks its exit status, its
 * standard error and the order of the sandbox and child steps it takes. A test stages a client,
 * calls Run with the forced command and the two ids, then reads stderr_text, calls and the
 * activation store. The sandbox and child hooks are process-wide variables, so the fixture swaps
 * them before a test and puts them back afterwards. The remaining tests call demoClientExpired and
 * RunClientEntryProgram directly, without that fixture.
 */
#include "internal/servertool/client_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "base/json.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/servertool/server_file_testing.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/activation/activation_testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
using activation::testing::Id;
using activation::testing::ReadFile;
using activation::testing::WriteFile;

// A server whose activation store is a test activation server, its
// server.json written from that store's settings, and the entry's sandbox
// and children replaced by recorders.
class ClientEntryTest : public ::testing::Test {
 protected:
  // The replacement hooks capture this, so they must not outlive the fixture; TearDown puts the
  // saved ones back before the object is destroyed.
  void SetUp() override {
    saved_ = {sandboxBegin, sandboxApplyForExec, runOwnershipCorrectorProcess,
              runRepositoryWorkerProcess, runReservationWorkerProcess, runMailAfterControl};
    // Records the promises and reports success without applying them, so the test process keeps
    // its own rights and can call Run again.
    sandboxBegin = [this](std::string_view promises) {
      calls.push_back("begin " + std::string(promises));
      return base::Error();
    };
    // Unlike the begin recorder, this one passes the profile on to obsandbox::ApplyForExec, and
    // the entry sees whatever that returns.
    sandboxApplyForExec = [this](const obsandbox::Profile& p, std::string_view exec) {
      calls.push_back("apply " + p.Name + " | " + p.Promises + " | " + std::string(exec));
      profile = p;
      return obsandbox::ApplyForExec(p, exec);
    };
    // The error is read when the hook runs, not when it is installed, so a test can set
    // corrector_error between two calls of Run. The same holds for worker_error in the two worker
    // hooks.
    runOwnershipCorrectorProcess = [this](int) {
      calls.emplace_back("corrector");
      return corrector_error;
    };
    // The results root goes into the recorded line so that a test can tell that the loaded
    // configuration reached the worker, not just the client id.
    runRepositoryWorkerProcess = [this](const serverconfig::Config& c, const std::string& client,
                                        const entryStreams&) {
      calls.push_back("worker " + client + " " + c.Repositories.ResultsRoot);
      return worker_error;
    };
    runReservationWorkerProcess = [this](const std::string& client, const entryStreams&) {
      calls.push_back("serving-state " + client);
      return worker_error;
    };
    // With no mail hook a control request still succeeds but reports that mail delivery is
    // unavailable. Tests that want mail install their own hook, which TearDown removes again.
    runMailAfterControl = nullptr;
    WriteServerConfig();
    err_path = server.dir() + "/stderr";
  }

  void TearDown() override {
    std::tie(sandboxBegin, sandboxApplyForExec, runOwnershipCorrectorProcess,
             runRepositoryWorkerProcess, runReservationWorkerProcess, runMailAfterControl) = saved_;
  }

  // Can be called again to replace the file SetUp wrote. An empty demo_ttl leaves the demo section
  // out; a value such as 1h adds it and sets the deletion retention to 0 days. A failed ASSERT
  // here returns from this helper alone, not from the caller.
  void WriteServerConfig(const std::string& demo_ttl = "") {
    const std::string d = server.dir();
    serverconfig::File f = testing::FixtureServerFile(d, server.config);
    // Placed under data, apart from the activation store, which is why the control profile must
    // list data-authz-parent and data-authz as rows of their own.
    f.Repositories.DataAuthzFile = d + "/data/authz";
    if (!demo_ttl.empty()) {
      f.Demo = serverconfig::DemoFile{.RealmTTL = demo_ttl};
      f.Repositories.DeletionRetentionDays = 0;
    }
    base::Result<std::string> text = base::json::EncodeIndented(f);
    ASSERT_TRUE(text) << text.error().text();
    config_path = d + "/etc/server.json";
    fs::create_directories(d + "/etc");
    WriteFile(config_path, *text + "\n", 0644);
  }

  // The entry as sshd starts it; the lines it wrote on standard error.
  int Run(const std::string& command, std::vector<std::string> args,
          const SessionSupervisor& svn = nullptr, const SessionSupervisor& vadir = nullptr) {
    // O_TRUNC empties the file on each call, so stderr_text holds the lines of the latest run and
    // tests can compare it whole.
    base::Result<base::Fd> err =
        base::OpenFile(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(err);
    // Standard input and output are the test's own descriptors; standard error alone goes to the
    // file.
    entryStreams streams{0, 1, err->get()};
    // Other names yield a non-empty word rather than nothing, so an entry that looked up the wrong
    // variable would get a command it has to reject.
    const EnvLookup env = [command](const std::string& name) {
      return name == "SSH_ORIGINAL_COMMAND" ? command : std::string("ignored");
    };
    // Supervisors left out by the test arrive here as null; a session command then ends with 70
    // and the line that the supervisor is unavailable.
    const int status = runClientEntry(config_path, args, streams, env, svn, vadir);
    stderr_text = ReadFile(err_path);
    return status;
  }

  onboarding::ActivationGrant Staged(int n = 1) {
    return activation::testing::StageClient(server, manager, n);
  }

  // Rewrites the grant's record.
  void Edit(const onboarding::ActivationGrant& g,
            const std::function<void(activation::Record&)>& change) {
    // Loads the stored record, applies the change and writes the whole record back to the
    // manager's path. This bypasses the manager's own operations, so a test can set up states such
    // as an expiry in 1970.
    activation::Record record = activation::testing::Stored(manager, g);
    change(record);
    ASSERT_FALSE(activation::atomicWriteJSON(manager.recordPath(g.OperationID), record, 0600));
  }

  // A sessions directory that cannot be read gives an empty list, so an empty result means no
  // lease was found, whether or not the directory was ever created.
  std::vector<std::string> Leases() const {
    std::vector<std::string> names;
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(server.root() + "/sessions");
    if (entries) {
      for (const base::DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  // Must stay above manager: members are initialised in declaration order, and the manager is made
  // from this server.
  activation::testing::Server server;
  activation::Manager manager = server.NewManager(nullptr, true);
  std::string config_path;
  std::string err_path;
  std::string stderr_text;
  // Grows over all calls of Run in one test. Clear it before a run whose steps are to be compared
  // or counted apart from earlier ones.
  std::vector<std::string> calls;
  obsandbox::Profile profile;
  // An empty error means success, so both children succeed until a test says otherwise.
  // worker_error serves the repository worker and the reservation worker alike.
  base::Error corrector_error;
  base::Error worker_error;

 private:
  // The order of the types must match both the list in SetUp and the std::tie in TearDown, or a
  // hook is restored from the wrong slot.
  std::tuple<decltype(sandboxBegin), decltype(sandboxApplyForExec),
             decltype(runOwnershipCorrectorProcess), decltype(runRepositoryWorkerProcess),
             decltype(runReservationWorkerProcess), decltype(runMailAfterControl)>
      saved_;
};

TEST_F(ClientEntryTest, RefusedBeforeAnythingIsRead) {
  // The unreadable configuration is what proves the order: had the entry loaded it before judging
  // the command, these cases would end with 78 instead of 69.
  WriteFile(config_path, "{ broken", 0644);
  // The pair a valid call carries: operation id first, client id second.
  const std::vector<std::string> two = {Id(1, 'o'), Id(1)};
  // The first six cases have two arguments and a wrong command: trailing space, extra option,
  // empty, a shell, an extra word, upper case. The match is therefore exact and case-sensitive.
  // The last three have an accepted command with one, three or no arguments, so the count must be
  // exactly two.
  struct Case {
    std::string command;
    std::vector<std::string> args;
  } cases[] = {
      {"svnserve -t ", two},       {"svnserve -t -r /x", two}, {"", two},
      {"/bin/sh -c id", two},      {"torvex-proof/v1 x", two}, {"TORVEX-PROOF/V1", two},
      {"torvex-proof/v1", {Id(1, 'o')}},
      {"torvex-proof/v1", {Id(1, 'o'), Id(1), "extra"}},
      {"svnserve -t", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " with " + std::to_string(c.args.size()) + " arguments");
    EXPECT_EQ(Run(c.command, c.args), 69);
    EXPECT_EQ(stderr_text, "torvex-client-entry: rejected command\n");
  }
  // Not even the first sandbox step ran, so the refusal comes before sandboxBegin.
  EXPECT_TRUE(calls.empty());
  // An accepted command reaches the configuration.
  EXPECT_EQ(Run("torvex-proof/v1", two), 78);
  // Status 78 is EX_CONFIG in sysexits, while the refusals above use 69, EX_UNAVAILABLE. Only the
  // prefix is compared because the rest is the parser's text.
  EXPECT_TRUE(stderr_text.starts_with("torvex-client-entry config: ")) << stderr_text;
}

TEST_F(ClientEntryTest, ProofRecordsTheReceiptOnly) {
  onboarding::ActivationGrant g = Staged();
  ASSERT_EQ(Run("torvex-proof/v1", {g.OperationID, g.ClientID}), 0) << stderr_text;
  EXPECT_EQ(stderr_text, "");
  // HasProof returns an error value, so false means that the receipt was found. A client without
  // one gives ErrNotExist, as the refused session below shows.
  EXPECT_FALSE(manager.HasProof(g));
  // Comparing the whole list also shows that neither the corrector nor a worker ran. The last
  // column is what an executed program would keep; it lacks wpath, cpath and fattr.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "begin stdio rpath wpath cpath fattr flock proc exec",
                       "apply torvex-client-entry/proof | stdio rpath wpath cpath fattr flock "
                       "proc exec | stdio rpath flock prot_exec"}));

  // Expired, revoked, another client's key, no record at all: refused.
  onboarding::ActivationGrant expired = Staged(2);
  // One second after the Unix epoch, so the record has expired whatever the clock says.
  Edit(expired, [](activation::Record& r) { r.expires_at = base::Time::FromUnix(1); });
  onboarding::ActivationGrant revoked = Staged(3);
  Edit(revoked, [](activation::Record& r) { r.state = activation::kStateRevoked; });
  // The third pair joins the operation of client 1 with the id of client 2. Both exist, but the
  // record belongs to another client, and the entry answers with the same line as for expired and
  // revoked ones.
  const std::vector<std::vector<std::string>> refused = {
      {expired.OperationID, expired.ClientID},
      {revoked.OperationID, revoked.ClientID},
      {g.OperationID, expired.ClientID}};
  for (const auto& args : refused) {
    EXPECT_EQ(Run("torvex-proof/v1", args), 69);
    EXPECT_EQ(stderr_text,
              "torvex-client-entry proof: proof does not match one live staged or active client\n");
  }
  EXPECT_EQ(Run("torvex-proof/v1", {Id(9, 'o'), g.ClientID}), 69);
  EXPECT_TRUE(stderr_text.starts_with("torvex-client-entry proof: ")) << stderr_text;
  // A malformed operation id gets its own message, unlike a well-formed id that matches no live
  // client.
  EXPECT_EQ(Run("torvex-proof/v1", {"not-a-uuid", g.ClientID}), 69);
  EXPECT_EQ(stderr_text, "torvex-client-entry proof: proof operation_id must be a UUID\n");
}

TEST_F(ClientEntryTest, ControlRunsCorrectorWorkerAndMailStep) {
  onboarding::ActivationGrant g = Staged();
  const std::string worker = "worker " + g.ClientID + " " + server.dir() + "/results";
  // Status 0 although no mail hook is set: once the worker has succeeded, trouble with mail is
  // reported but does not change the result.
  ASSERT_EQ(Run("torvex control-v1", {g.OperationID, g.ClientID}), 0);
  EXPECT_EQ(stderr_text,
            "torvex-client-entry mail trigger: mail delivery after control requests is "
            "unavailable\n");
  // Fixes the order of the steps: the corrector runs before the profile is applied, and the worker
  // after it. Compared with the proof command, begin asks for inet and dns as well. The applied
  // profile has the same name for both commands.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "begin stdio rpath wpath cpath fattr flock proc exec inet dns",
                       "corrector",
                       "apply torvex-client-entry/proof | stdio rpath wpath cpath fattr flock "
                       "proc exec inet dns | stdio rpath wpath cpath fattr flock inet proc exec "
                       "dns unveil",
                       worker}));
  EXPECT_FALSE(manager.HasProof(g));

  // The mail step gets the SMTP-masked configuration; its failure is
  // reported and the request still succeeds.
  std::string mailed;
  runMailAfterControl = [&](int, const serverconfig::Config& c) {
    mailed = c.SMTPFrom;
    return base::Error::New("smtp relay refused");
  };
  // The same grant is used again, so a client that already has its receipt must be accepted a
  // second time.
  EXPECT_EQ(Run("torvex control-v1", {g.OperationID, g.ClientID}), 0);
  EXPECT_EQ(mailed, "noreply@example.org");
  EXPECT_EQ(stderr_text, "torvex-client-entry mail trigger: smtp relay refused\n");

  // A failed worker is 70 and no mail; the child's status is not passed on.
  mailed.clear();
  worker_error = base::Error::New("exit status 65");
  EXPECT_EQ(Run("torvex control-v1", {g.OperationID, g.ClientID}), 70);
  EXPECT_EQ(stderr_text, "torvex-client-entry control: exit status 65\n");
  EXPECT_EQ(mailed, "");

  // A failed corrector: 70 before the proof, no worker.
  calls.clear();
  // worker_error is still set from the step above. The message names the corrector, which shows
  // that its failure ended the request first.
  corrector_error = base::Error::New("exit status 78");
  EXPECT_EQ(Run("torvex control-v1", {g.OperationID, g.ClientID}), 70);
  EXPECT_EQ(stderr_text,
            "torvex-client-entry service-WC ownership: run ownership corrector: exit status 78\n");
  // The corrector being the last entry shows that neither the profile nor the worker followed it.
  EXPECT_EQ(calls.back(), "corrector");
}

TEST_F(ClientEntryTest, ReservationRunsTheServingState) {
  onboarding::ActivationGrant g = Staged();
  ASSERT_EQ(Run("torvex reservation-v1", {g.OperationID, g.ClientID}), 0) << stderr_text;
  EXPECT_EQ(calls.back(), "serving-state " + g.ClientID);
  // The three entries leave room for begin and apply ahead of the worker recorded last.
  EXPECT_EQ(calls.size(), 3u);  // no corrector
  EXPECT_FALSE(manager.HasProof(g));
  worker_error = base::Error::New("exit status 3");
  EXPECT_EQ(Run("torvex reservation-v1", {g.OperationID, g.ClientID}), 70);
  EXPECT_EQ(stderr_text, "torvex-client-entry reservation: exit status 3\n");
}

TEST_F(ClientEntryTest, DemoRealmPastItsLifeIsRefused) {
  WriteServerConfig("1h");
  onboarding::ActivationGrant g = Staged();
  onboarding::ActivationGrant sibling = Staged(2);
  // Activation exactly one lifetime ago is enough: the entry reads the clock later than this line,
  // so the age is at least one hour, and the end itself counts as expired.
  Edit(g, [](activation::Record& r) {
    r.activated_at = base::Clock::SystemNow().add(-std::chrono::hours(1));
  });
  EXPECT_EQ(Run("torvex-proof/v1", {g.OperationID, g.ClientID}), 69);
  EXPECT_EQ(stderr_text, "torvex-client-entry demo: demo realm has expired\n");
  // No supervisor is passed, which would give 70 if the entry got that far. The 69 and the missing
  // lease show that the demo check comes earlier.
  EXPECT_EQ(Run("svnserve -t", {g.OperationID, g.ClientID}), 69);
  EXPECT_TRUE(Leases().empty());
  // A client of the realm is refused whichever its own record says.
  EXPECT_EQ(Run("torvex-proof/v1", {sibling.OperationID, sibling.ClientID}), 69);
  // Here the operation is that of g and the client is the sibling. The mismatch is reported
  // instead of the expiry, so ownership of the record is checked first.
  EXPECT_EQ(Run("torvex-proof/v1", {g.OperationID, sibling.ClientID}), 69);
  EXPECT_EQ(stderr_text, "torvex-client-entry demo: activation record does not belong to client\n");

  // With 59 of 60 minutes used, the realm has one minute left, ample for the run below.
  Edit(g, [](activation::Record& r) {
    r.activated_at = base::Clock::SystemNow().add(-std::chrono::minutes(59));
  });
  EXPECT_EQ(Run("torvex-proof/v1", {g.OperationID, g.ClientID}), 0) << stderr_text;
}

// Checks the expiry rule with a fixed clock. Activation is at 1000000 and the lifetime is 3600
// seconds, so 59 minutes later, at 1003540, the client is accepted, and at 1003600 it is refused:
// the end is exclusive.
TEST(DemoClientExpired, Table) {
  const base::Time at = base::Time::FromUnix(1000000);
  serverconfig::DemoPolicy on;
  on.Enabled = true;
  on.RealmTTL = std::chrono::hours(1);
  const base::Error broken = base::Error::New("records unreadable");
  // An empty want means no error. The off case has both a failing reader and a time far past the
  // end, so a disabled policy must ignore the two. With found false there is no activation to
  // count from, and five hours make no difference.
  struct Case {
    const char* name;
    bool enabled;
    bool found;
    base::Error read;
    base::Time now;
    std::string want;
  } cases[] = {
      {"off", false, true, broken, at.add(std::chrono::hours(5)), ""},
      {"unreadable", true, true, broken, at, "records unreadable"},
      {"never activated", true, false, {}, at.add(std::chrono::hours(5)), ""},
      {"just before", true, true, {}, at.add(std::chrono::minutes(59)), ""},
      {"at the end", true, true, {}, at.add(std::chrono::hours(1)), "demo realm has expired"},
  };
  for (const Case& c : cases) {
    serverconfig::DemoPolicy policy = on;
    policy.Enabled = c.enabled;
    // Also checks that the ids reach the reader in the order operation, client; both are string
    // views, so a swap would compile.
    const clientRealmActivation reader = [&](std::string_view op, std::string_view client) {
      EXPECT_EQ(op, "op");
      EXPECT_EQ(client, "client");
      return std::tuple<base::Time, bool, base::Error>{at, c.found, c.read};
    };
    EXPECT_EQ(demoClientExpired(policy, reader, "op", "client", c.now).text(), c.want) << c.name;
  }
}

TEST_F(ClientEntryTest, SessionsClaimALeaseForTheSupervisor) {
  onboarding::ActivationGrant g = Staged();
  std::string seen;
  // Runs while the lease is held and checks what a supervisor may rely on: the client is allowed,
  // exactly one lease directory exists, named after the session id, and its metadata can already
  // be read. The odd status 3 shows that the entry returns the supervisor's status unchanged.
  const SessionSupervisor svn = [&](const std::string& client, const activation::Manager& m,
                                    activation::SessionLease& lease, int, int,
                                    const serverconfig::Config& c, int) {
    seen = client + " " + c.Activation.Root;
    EXPECT_TRUE(m.SessionAllowed(g.OperationID, client));
    EXPECT_EQ(Leases(), std::vector<std::string>{"session-" + lease.Metadata.session_id});
    EXPECT_TRUE(activation::readSessionMetadata(lease.Dir).has_value());
    return std::pair<int, base::Error>{3, {}};
  };
  EXPECT_EQ(Run("svnserve -t", {g.OperationID, g.ClientID}, svn), 3);
  EXPECT_EQ(seen, g.ClientID + " " + server.root());
  // The entry removes the lease after the supervisor returns, so nothing is left here.
  EXPECT_TRUE(Leases().empty());
  EXPECT_FALSE(manager.HasProof(g));
  // There is no apply entry, because a real supervisor confines itself after it has started its
  // child. The dpath promise is the one pledge requires for making a FIFO, which a lease has.
  EXPECT_EQ(calls, std::vector<std::string>{
                       "begin stdio rpath wpath cpath fattr flock dpath proc exec"});

  // The large-file session runs the corrector first and its own supervisor.
  calls.clear();
  // Passes just the supervisor for svnserve. The entry must not fall back on it for the large-file
  // command, and it leaves no lease behind.
  EXPECT_EQ(Run("torvex vadir-v1", {g.OperationID, g.ClientID}, svn), 70);
  EXPECT_EQ(stderr_text, "torvex-client-entry: session supervisor unavailable\n");
  EXPECT_EQ(calls.back(), "corrector");
  EXPECT_TRUE(Leases().empty());

  const SessionSupervisor failing = [&](const std::string&, const activation::Manager&,
                                        activation::SessionLease&, int, int,
                                        const serverconfig::Config&, int) {
    // An error outranks the status: the pair holds 0, yet the entry ends with 70.
    return std::pair<int, base::Error>{0, base::Error::New("relay broke")};
  };
  EXPECT_EQ(Run("torvex vadir-v1", {g.OperationID, g.ClientID}, nullptr, failing), 70);
  EXPECT_EQ(stderr_text, "torvex-client-entry supervisor: relay broke\n");
  EXPECT_TRUE(Leases().empty());

  // A supervisor whose lease vanished under it: reported, status kept.
  const SessionSupervisor meddling = [&](const std::string&, const activation::Manager&,
                                         activation::SessionLease& lease, int, int,
                                         const serverconfig::Config&, int) {
    // A file that the lease code does not know makes the cleanup stop and name it, instead of
    // deleting it with the directory.
    WriteFile(lease.Dir + "/foreign", "x");
    return std::pair<int, base::Error>{0, {}};
  };
  EXPECT_EQ(Run("svnserve -t", {g.OperationID, g.ClientID}, meddling), 0);
  EXPECT_TRUE(stderr_text.starts_with(
      "torvex-client-entry session cleanup: refusing to remove unknown session lease artifact "
      "foreign"))
      << stderr_text;
}

TEST_F(ClientEntryTest, SessionRefusedAtTheClaim) {
  onboarding::ActivationGrant g = Staged();
  // The stop is in place before the session starts, so admission must fail when the lease is
  // claimed, with the supervisor count still 0.
  ASSERT_FALSE(storagewatch::testing::WriteInstallationStop(
      server.root(), storagewatch::testing::ValidInstallationStop()));
  int supervised = 0;
  const SessionSupervisor svn = [&](const std::string&, const activation::Manager&,
                                    activation::SessionLease&, int, int,
                                    const serverconfig::Config&, int) {
    ++supervised;
    return std::pair<int, base::Error>{0, {}};
  };
  EXPECT_EQ(Run("svnserve -t", {g.OperationID, g.ClientID}, svn), 69);
  EXPECT_EQ(stderr_text,
            "torvex-client-entry session: server admission stopped for a coordinated "
            "installation\n");
  EXPECT_EQ(supervised, 0);
  EXPECT_TRUE(Leases().empty());
  // The refused session leaves no receipt either, unlike the successful one, which records it.
  EXPECT_TRUE(manager.HasProof(g).is(base::ErrNotExist));
}

TEST_F(ClientEntryTest, ProfilePathsFollowTheConfiguration) {
  base::Result<serverconfig::Config> c =
      serverconfig::LoadFor(config_path, serverconfig::SecretActivation);
  ASSERT_TRUE(c) << c.error().text();
  // Reduces each row to label and permissions, leaving out the path. The vectors are compared
  // element by element, so the order of the rows is part of the expectation.
  auto labels = [&](entryCommand command) {
    std::vector<std::string> out;
    for (const obsandbox::Path& p : clientEntryProfilePaths(command, *c)) {
      out.push_back(p.Label + ":" + p.Perms);
    }
    return out;
  };
  // These ten rows open the list of all three commands tested here; control and reservation append
  // their own after them.
  const std::vector<std::string> base = {
      "activation:rwc",  "svnserve:rx",         "service-repository:r", "authz:r",
      "loader:rx",       "loader-hints:r",      "system-libraries:r",   "local-libraries:r",
      "sasl-config:r",   "random:r"};
  EXPECT_EQ(labels(entryCommand::kProof), base);

  std::vector<std::string> control = base;
  // The data authz file lies outside the activation root; svnlook and
  // svndumpfilter are found beside svnadmin; no archive or spool of their
  // own; public shares are off.
  for (const char* row :
       {"capacity-write-gate:rwc", "server-config:r", "resolver:r", "hosts:r", "null-device:rw",
        "service-wc-parent:r", "service-repository-control:rwc", "svn-system-config:r",
        "repository-worker:rx", "service-wc:rwc", "repository-root:rwc", "repository-results:rwc",
        "svnadmin:rx", "svn:rx", "data-authz-parent:rwc", "data-authz:rwc", "svnlook:rx",
        "svndumpfilter:rx", "onboarding-root:rwc", "otp-pepper:r"}) {
    control.push_back(row);
  }
  EXPECT_EQ(labels(entryCommand::kControl), control);

  // Reservation reads where control writes: service-wc and repository-root are r here but rwc in
  // the control list.
  std::vector<std::string> reservation = base;
  for (const char* row :
       {"capacity-write-policy:r", "capacity-results-volume:r", "service-working-copy-lock:rwc",
        "server-config:r", "service-wc-parent:r", "service-wc:r", "repository-root-parent:r",
        "repository-root:r", "reservation-projection:rwc", "svn-lock-index:rx",
        "svn-utf8-locale:r", "svn:rx", "reservation-worker:rx", "svn-system-config:r",
        "null-device:rw"}) {
    reservation.push_back(row);
  }
  EXPECT_EQ(labels(entryCommand::kReservation), reservation);

  // Settings beside the configuration add their rows after the policy.
  const std::string state = server.dir() + "/capacity";
  WriteFile(server.dir() + "/etc/capacity-alerts.json",
            "{\"schema\":\"torvex.capacity-alerts/v1\",\"realm_id\":\"" + Id(1, 'r') +
                "\",\"admin_email\":\"ops@example.org\",\"state_dir\":\"" + state + "\"}",
            0644);
  // No observation file exists yet, so the settings row stands alone. Once capacity.json is
  // written into the state directory, a second row follows it.
  std::vector<obsandbox::Path> read = storageWriteReadPaths(config_path);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], (obsandbox::Path{"capacity-settings", server.dir() + "/etc/capacity-alerts.json", "r"}));
  fs::create_directories(state);
  WriteFile(state + "/capacity.json", "{}");
  read = storageWriteReadPaths(config_path);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], (obsandbox::Path{"capacity-observation", state + "/capacity.json", "r"}));
  std::vector<std::string> with = labels(entryCommand::kReservation);
  // The base has ten rows, so index 10 is capacity-write-policy, and the two added rows are at 11
  // and 12. The configuration was loaded before these files existed, so the rows are looked up
  // when the profile is built.
  EXPECT_EQ(with[base.size() + 1], "capacity-settings:r");
  EXPECT_EQ(with[base.size() + 2], "capacity-observation:r");
  // Settings that do not load add nothing.
  WriteFile(server.dir() + "/etc/capacity-alerts.json", "{}", 0644);
  // The observation file is still there, but its place is known from the settings alone, so both
  // rows vanish together.
  EXPECT_TRUE(storageWriteReadPaths(config_path).empty());
}

TEST(ClientEntryProgram, SessionChildRolesRefuseBadArguments) {
  base::Result<std::string> dir = base::MakeTempDir("client-entry-");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/stderr";
  base::Result<base::Fd> err = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(err);
  // Argument errors end the roles before the gate, without a line.
  for (const char* role : {"--session-child", "--vadir-session-child"}) {
    // Two arguments after the role are not what it takes, and the result is 64, EX_USAGE. The
    // environment lookup is null, so this outcome must not depend on it.
    EXPECT_EQ(RunClientEntryProgram({"torvex-client-entry", role, "a", "b"},
                                    entryStreams{0, 1, err->get()}, nullptr),
              64);
  }
  EXPECT_EQ(ReadFile(path), "");
  // Anything else is the entry: without a command, refused.
  EXPECT_EQ(RunClientEntryProgram({"torvex-client-entry"}, entryStreams{0, 1, err->get()},
                                  [](const std::string&) { return std::string(); }),
            69);
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::servertool
