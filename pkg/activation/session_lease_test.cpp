/*
 * Tests session leases on a real file system, with real FIFOs, forked processes and threads. One
 * group claims through the manager and follows the lease to its close, its revocation or its
 * refusal. Another builds lease directories by hand, or kills a process in the middle of a claim,
 * and checks what the orphan pass removes. The last tests cover the record queries and the expiry
 * pass. The fixture gives each test its own server, manager and session root path, and the root
 * itself exists only once a claim or helper makes it.
 */
#include "pkg/activation/session_lease.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {
namespace {

namespace fs = std::filesystem;
using testing::FixedNow;
using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::StageClient;
using testing::WriteFile;

// A missing directory gives an empty list, just like an empty one; the tests rely on that to say
// "no leases" before the root exists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (entries) {
    for (const base::DirEntry& e : *entries) names.push_back(e.name);
  }
  return names;
}

// Returns the file type bits as well, so callers mask with 07777 to compare permissions. lstat
// keeps a symbolic link from being mistaken for its target.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A process that claims a lease and holds it until it is killed.
struct ForkedClaim {
  pid_t pid = -1;
  // Empty when the claim was refused.
  std::string dir;
};

ForkedClaim ClaimInChild(const Manager& m, const std::string& op, const std::string& client) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    base::Result<SessionLease> lease = m.ClaimSession(op, client);
    // The newline is sent even for a refused claim, otherwise the parent would wait for ever on a
    // child that never exits.
    const std::string dir = lease ? lease->Dir + "\n" : "\n";
    (void)!::write(ready[1], dir.data(), dir.size());
    // The child must stay alive with the lease in scope, since its open pipe is what marks the
    // lease as live.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Reading up to the newline also synchronises the two: when this function returns, the child has
  // finished its claim.
  std::string dir;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') dir.push_back(c);
  ::close(ready[0]);
  return {pid, dir};
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

class SessionLeaseTest : public ::testing::Test {
 public:
  Server server;
  // Built from server, so it has to be declared after it: members are initialised in the order of
  // declaration.
  Manager m = server.NewManager();
  std::string root = server.root() + "/sessions";

  // A hand-made lease directory with a valid record unless told otherwise.
  std::string Lease(const std::string& id, bool record = true, bool fifo = true) {
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    const std::string dir = root + "/session-" + id;
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    if (record) {
      // The session id in the record has to equal the one in the directory name, or the record
      // counts as invalid.
      SessionMetadata meta{std::string(kSessionLeaseSchema), id, Id(1, 'o'), Id(1), Id(1, 'r'),
                           FixedNow()};
      EXPECT_FALSE(atomicWriteJSON(dir + "/session.json", meta, 0600));
    }
    if (fifo) {
      // The FIFO is made but not opened, so the lease looks like one whose holder has died.
      EXPECT_EQ(::mkfifo((dir + "/revoke.fifo").c_str(), 0600), 0);
    }
    return dir;
  }
};

TEST_F(SessionLeaseTest, ClaimHoldsTheLeaseUntilClose) {
  onboarding::ActivationGrant g = StageClient(server, m, 1);
  base::Result<SessionLease> lease = m.ClaimSession(g.OperationID, g.ClientID);
  ASSERT_TRUE(lease) << lease.error().text();

  EXPECT_EQ(Names(root), std::vector<std::string>{"session-" + lease->Metadata.session_id});
  EXPECT_EQ(lease->Dir, root + "/session-" + lease->Metadata.session_id);
  EXPECT_EQ(Mode(root) & 07777, 0700u);
  EXPECT_EQ(Mode(lease->Dir) & 07777, 0700u);
  // An exact list: no temporary file of the record write may remain beside the two entries.
  EXPECT_EQ(Names(lease->Dir), (std::vector<std::string>{"revoke.fifo", "session.json"}));
  EXPECT_TRUE(S_ISFIFO(Mode(lease->Dir + "/revoke.fifo")));
  EXPECT_EQ(Mode(lease->Dir + "/revoke.fifo") & 07777, 0600u);
  EXPECT_EQ(Mode(lease->Dir + "/session.json") & 07777, 0600u);
  const std::string id = lease->Metadata.session_id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Compares the whole file, so the order of the members, the indentation and the final newline
  // are part of the format under test.
  EXPECT_EQ(ReadFile(lease->Dir + "/session.json"),
            "{\n  \"schema\": \"torvex.session-lease/v1\",\n  \"session_id\": \"" + id +
                "\",\n  \"operation_id\": \"" + g.OperationID + "\",\n  \"client_id\": \"" +
                g.ClientID + "\",\n  \"realm_id\": \"" + g.RealmID +
                "\",\n  \"started_at\": \"2030-01-02T03:04:05Z\"\n}\n");
  // What every reader accepts, and the proof of the claim.
  base::Result<SessionMetadata> read = readSessionMetadata(lease->Dir);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, lease->Metadata);
  // HasProof returns an error, so false means that the receipt exists: the claim itself left it.
  EXPECT_FALSE(m.HasProof(g));

  // One revocation is seen once.
  EXPECT_EQ(lease->Revoked(), false);
  // The manager is bypassed here; writing to the pipe is all it takes for the holder to notice.
  ASSERT_FALSE(signalSessionLeases(root, g.ClientID, ""));
  EXPECT_EQ(lease->Revoked(), true);
  // The byte was consumed by the call before, so a supervisor has to act on the first true.
  EXPECT_EQ(lease->Revoked(), false);

  ASSERT_FALSE(lease->Close());
  EXPECT_TRUE(Names(root).empty());
  EXPECT_EQ(lease->Revoked().error().text(), "session lease is closed");
  EXPECT_FALSE(lease->Close());  // again: nothing left to do
  // A lease that never existed answers like a closed one.
  EXPECT_EQ(SessionLease().Revoked().error().text(), "session lease is closed");
  EXPECT_FALSE(SessionLease().Close());
}

TEST_F(SessionLeaseTest, RefusedClaimsLeaveNoLeaseAndNoReceipt) {
  onboarding::ActivationGrant g = StageClient(server, m, 1);
  onboarding::ActivationGrant other = StageClient(server, m, 2);
  struct Case {
    const char* name;
    std::string op, client;
    bool stop;
    // Empty for the case where only the kind of error is checked, not its text.
    std::string want;
  } cases[] = {
      {"operation", "nope", g.ClientID, false, "session operation_id must be a UUID"},
      {"client", g.OperationID, "", false, "session client_id must be a UUID"},
      {"foreign record", g.OperationID, other.ClientID, false,
       "proof does not match one live staged or active client"},
      {"no record", Id(9, 'o'), g.ClientID, false, ""},
      {"installation stop", g.OperationID, g.ClientID, true,
       "server admission stopped for a coordinated installation"},
  };
  // The order counts: the installation stop written for the last case stays in place and would
  // change the result of any case after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stop) {
      ASSERT_FALSE(storagewatch::testing::WriteInstallationStop(
          server.root(), storagewatch::testing::ValidInstallationStop()));
    }
    base::Result<SessionLease> lease = m.ClaimSession(c.op, c.client);
    ASSERT_FALSE(lease);
    if (c.want.empty()) {
      EXPECT_TRUE(lease.error().is(base::ErrNotExist)) << lease.error().text();
    } else {
      EXPECT_EQ(lease.error().text(), c.want);
    }
    // Checked after each case, so a refusal at any stage leaves neither a lease directory nor a
    // receipt.
    EXPECT_TRUE(Names(root).empty());
    EXPECT_TRUE(m.HasProof(g).is(base::ErrNotExist));
  }
}

TEST_F(SessionLeaseTest, SessionRootRules) {
  EXPECT_EQ(validateSessionRoot("relative/sessions").text(), "session root must be absolute");

  // None of the parents exist yet, so this also covers creating the whole chain.
  const std::string deep = server.dir() + "/a/b/sessions";
  ASSERT_FALSE(validateSessionRoot(deep));
  EXPECT_EQ(Mode(deep) & 07777, 0700u);

  const std::string link = server.dir() + "/linked";
  // The target is a perfectly good private directory at this point; only the link makes the check
  // fail.
  fs::create_directory_symlink(deep, link);
  EXPECT_EQ(validateSessionRoot(link).text(), "session root must be a private directory");
  ::chmod(deep.c_str(), 0750);
  // 0750 lets the group in, and an existing directory is refused, not repaired.
  EXPECT_EQ(validateSessionRoot(deep).text(), "session root must be a private directory");

  // The configuration is changed before the manager is made, and the claim then has to report the
  // same root error.
  server.config.SessionRoot = link;
  Manager linked = server.NewManager();
  onboarding::ActivationGrant g = StageClient(server, linked, 1);
  EXPECT_EQ(linked.ClaimSession(g.OperationID, g.ClientID).error().text(),
            "session root must be a private directory");
}

TEST_F(SessionLeaseTest, SessionIdsAndCollisions) {
  SessionMetadata meta{"", "", Id(1, 'o'), Id(1), Id(1, 'r'), FixedNow()};
  // Always the same bytes, so every id is the byte 01 repeated 16 times and the second lease must
  // collide with the first.
  const base::RandomSource same = [](std::size_t n) -> base::Result<std::string> {
    return std::string(n, '\x01');
  };
  base::Result<SessionLease> first = createSessionLease(root, meta, same);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Metadata.session_id, "01010101010101010101010101010101");
  EXPECT_EQ(first->Metadata.schema, kSessionLeaseSchema);
  // All four tries meet the directory of the first lease, which is left untouched.
  EXPECT_EQ(createSessionLease(root, meta, same).error().text(),
            "create session lease: repeated random identifier collision");

  const base::RandomSource broken = [](std::size_t) -> base::Result<std::string> {
    return base::Fail(base::Error::New("no entropy"));
  };
  EXPECT_EQ(createSessionLease(root, meta, broken).error().text(),
            "generate session id: no entropy");
  // One missing member is enough for a refusal. The caller's empty schema and session id do not
  // matter, as both are filled in during creation.
  SessionMetadata incomplete = meta;
  incomplete.realm_id.clear();
  EXPECT_EQ(createSessionLease(root, incomplete).error().text(),
            "session lease metadata is incomplete");
  // Only the first lease is there: none of the three failed calls left a directory behind.
  EXPECT_EQ(Names(root).size(), 1u);
  EXPECT_FALSE(first->Close());
}

// Every kind of lease directory the orphan pass can meet, one per case, each
// in a fresh session root.
TEST_F(SessionLeaseTest, OrphanPassRemovesOnlyWhatItRecognises) {
  const std::string a(32, 'a');
  struct Case {
    const char* name;
    std::function<std::string(SessionLeaseTest&)> make;  // the lease directory
    // How many leases the pass reports as removed; a refused one counts as 0.
    int count;
    std::string error;  // empty: none
    bool kept;
  } cases[] = {
      {"orphan without reader", [&](SessionLeaseTest& t) { return t.Lease(a); }, 1, "", false},
      {"record only", [&](SessionLeaseTest& t) { return t.Lease(a, true, false); }, 1, "", false},
      {"empty valid directory", [&](SessionLeaseTest& t) { return t.Lease(a, false, false); }, 1,
       "", false},
      {"invalid name",
       [&](SessionLeaseTest& t) {
         std::string dir = t.Lease(a, false, false);
         // "xyz" is not a session id, so the name is refused even though the directory is empty
         // and would otherwise be removable.
         fs::rename(dir, t.root + "/session-xyz");
         return t.root + "/session-xyz";
       },
       0, "refusing to remove invalid session lease path", true},
      {"extra file",
       [&](SessionLeaseTest& t) {
         std::string dir = t.Lease(a);
         WriteFile(dir + "/notes", "x");
         return dir;
       },
       0, "refusing to remove unknown session lease artifact notes", true},
      {"fifo without record", [&](SessionLeaseTest& t) { return t.Lease(a, false, true); }, 0,
       "session lease FIFO has no metadata", true},
      {"record of another directory",
       [&](SessionLeaseTest& t) {
         std::string dir = t.Lease(a);
         // The record still names the 'a' session while the directory now carries the 'b' id.
         fs::rename(dir, t.root + "/session-" + std::string(32, 'b'));
         return t.root + "/session-" + std::string(32, 'b');
       },
       0, "session lease metadata is invalid", true},
      {"unsafe directory",
       [&](SessionLeaseTest& t) {
         std::string dir = t.Lease(a);
         ::chmod(dir.c_str(), 0750);
         return dir;
       },
       0, "refusing to remove unsafe session lease", true},
      {"record-write leftover",
       [&](SessionLeaseTest& t) {
         std::string dir = t.Lease(a, false, false);
         // A record cut off in the middle of a word. Leftovers are judged by name, type and mode
         // and never parsed, so this does not matter.
         WriteFile(dir + "/.activation-123456.tmp", "{\"sche");
         return dir;
       },
       1, "", false},
      {"leftover beside a record",
       [&](SessionLeaseTest& t) {
         std::string dir = t.Lease(a, true, false);
         WriteFile(dir + "/.activation-9.tmp", "");
         return dir;
       },
       1, "", false},
      {"leftover shared with the group",
       [&](SessionLeaseTest& t) {
         std::string dir = t.Lease(a, false, false);
         // The name fits, but mode 0640 fails the private-file check, so it is treated like any
         // unknown entry.
         WriteFile(dir + "/.activation-1.tmp", "", 0640);
         return dir;
       },
       0, "refusing to remove unknown session lease artifact .activation-1.tmp", true},
      {"other temporary name",
       [&](SessionLeaseTest& t) {
         std::string dir = t.Lease(a, false, false);
         // Only the ".activation-" prefix is recognised; another temporary name keeps the lease.
         WriteFile(dir + "/.publish-1.tmp", "");
         return dir;
       },
       0, "refusing to remove unknown session lease artifact .publish-1.tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A lease kept by the previous case would otherwise add its own error to this one.
    fs::remove_all(root);
    const std::string dir = c.make(*this);
    auto [count, err] = m.CleanupOrphanedSessionLeases();
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(fs::exists(dir), c.kept);
    // The session's own removal never accepts leftovers.
    if (c.kept) {
      // Each kept lease must be refused on this path too, where the default leaves temporaries
      // unaccepted.
      EXPECT_TRUE(removeSessionLease(dir));
    }
  }
  fs::remove_all(root);
  // A missing root or a missing lease is no error: both calls report that nothing is left to do.
  EXPECT_EQ(m.CleanupOrphanedSessionLeases(), (std::pair<int, base::Error>{0, {}}));
  EXPECT_EQ(removeSessionLease(root + "/session-" + a), base::Error());
}

TEST_F(SessionLeaseTest, OrphanPassRemovesAKilledHolderAndLeavesALiveOne) {
  onboarding::ActivationGrant one = StageClient(server, m, 1);
  onboarding::ActivationGrant two = StageClient(server, m, 2);
  // Each child opens its own FIFO after the fork, so neither the parent nor the other child holds
  // a copy that would keep the killed session looking alive.
  ForkedClaim killed = ClaimInChild(m, one.OperationID, one.ClientID);
  ForkedClaim live = ClaimInChild(m, two.OperationID, two.ClientID);
  ASSERT_FALSE(killed.dir.empty());
  ASSERT_FALSE(live.dir.empty());
  Kill(killed.pid);

  auto [count, err] = m.CleanupOrphanedSessionLeases();
  // One removed and no error: a live lease is simply passed over.
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(killed.dir));
  EXPECT_TRUE(fs::exists(live.dir + "/session.json"));
  // The probe wrote nothing: the live holder's pipe is empty.
  base::Result<base::Fd> fifo = base::OpenFile(live.dir + "/revoke.fifo", O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(fifo);
  char byte = 0;
  // Both 0 (end of file) and -1 (try again) mean that no byte is waiting; only a 1 would show that
  // the probe had written one.
  EXPECT_LE(::read(fifo->get(), &byte, 1), 0);
  Kill(live.pid);
}

// A claim that dies while it writes session.json leaves its directory with
// only the temporary file in it: the barrier sees a lease being made until
// the orphan pass takes it away.
TEST_F(SessionLeaseTest, ClaimKilledInsideTheRecordWrite) {
  onboarding::ActivationGrant g = StageClient(server, m, 1, 1, true);
  // Active: the claim writes no receipt before the lease record.
  Record record = testing::Stored(m, g);
  // The state is written straight into the record, without a publish.
  record.state = kStateActive;
  ASSERT_FALSE(atomicWriteJSON(m.recordPath(g.OperationID), record, 0600));
  // Made in the parent, so the killed child has only the lease directory itself to create below
  // it.
  ASSERT_FALSE(validateSessionRoot(root));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The record's first write exceeds this: SIGXFSZ ends the process there.
    struct rlimit limit {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)m.ClaimSession(g.OperationID, g.ClientID);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If the claim got through in spite of the limit, the child would exit normally and the test
  // would stop here.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  std::vector<std::string> leases = Names(root);
  ASSERT_EQ(leases.size(), 1u);
  std::vector<std::string> inside = Names(root + "/" + leases[0]);
  ASSERT_EQ(inside.size(), 1u);
  // Ties the recognised name pattern to the names the record write really uses; if one changed
  // without the other, this would fail.
  EXPECT_TRUE(storeTemporaryName(inside[0])) << inside[0];

  // The step does nothing, so an error can only come from the wait for the sessions. The short
  // timeout ends that wait, because this lease has no process left that could remove it.
  auto stopped = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
    base::Error err = m.WithRealmSessionsStopped(ctx, g.RealmID, [] { return base::Error(); });
    cancel();
    return err;
  };
  EXPECT_TRUE(stopped());
  EXPECT_EQ(m.CleanupOrphanedSessionLeases(), (std::pair<int, base::Error>{1, {}}));
  EXPECT_TRUE(Names(root).empty());
  // The same barrier now passes, so the leftover directory was all that held it up.
  EXPECT_FALSE(stopped());
}

TEST_F(SessionLeaseTest, ManyClaimersBesideABarrier) {
  constexpr int kClaimers = 8;
  std::vector<onboarding::ActivationGrant> grants;
  for (int n = 1; n <= kClaimers; ++n) grants.push_back(StageClient(server, m, n));
  std::atomic<int> claimed{0};
  // Set if a barrier's step ever runs while a lease exists, which is the failure this test looks
  // for.
  std::atomic<bool> leases_at_step{false};
  std::vector<std::thread> sessions;
  for (const onboarding::ActivationGrant& g : grants) {
    sessions.emplace_back([&, g] {
      base::Result<SessionLease> lease = m.ClaimSession(g.OperationID, g.ClientID);
      if (!lease) {
        ADD_FAILURE() << lease.error().text();
        return;
      }
      // Counted only once the lease exists, so the main loop cannot finish before the last claim
      // has been made.
      ++claimed;
      // A session that obeys its revocation.
      for (;;) {
        base::Result<bool> revoked = lease->Revoked();
        // An error ends the loop as well, and the session then closes its lease either way.
        if (!revoked || *revoked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(lease->Close());
    });
  }
  int steps = 0;
  // Each barrier ends the sessions it finds; claims made after it stay until
  // the next one.
  while (claimed < kClaimers || !Names(root).empty()) {
    // Runs at least once more while a claim is outstanding or a lease remains, since each barrier
    // only reaches the sessions that exist when it starts.
    ASSERT_FALSE(m.WithRealmSessionsStopped(base::Background(), Id(1, 'r'), [&] {
      ++steps;
      // No claim can get in while the step runs and the earlier sessions are gone, so the root has
      // to be empty here.
      if (!Names(root).empty()) leases_at_step = true;
      return base::Error();
    }));
  }
  for (std::thread& t : sessions) t.join();
  EXPECT_GE(steps, 1);
  EXPECT_FALSE(leases_at_step);
  EXPECT_EQ(claimed, kClaimers);
}

TEST_F(SessionLeaseTest, SessionAllowedFollowsTheRecord) {
  onboarding::ActivationGrant staged = StageClient(server, m, 1);
  onboarding::ActivationGrant active = StageClient(server, m, 2, 1, true);
  Record record = testing::Stored(m, active);
  record.state = kStateActive;
  // This time is what the realm query further down is expected to find.
  record.activated_at = FixedNow();
  ASSERT_FALSE(atomicWriteJSON(m.recordPath(active.OperationID), record, 0600));
  onboarding::ActivationGrant revoked = StageClient(server, m, 3);
  record = testing::Stored(m, revoked);
  record.state = kStateRevoked;
  ASSERT_FALSE(atomicWriteJSON(m.recordPath(revoked.OperationID), record, 0600));

  Manager later = server.NewManager();
  // This manager reads the same store but with a clock that has reached the staged client's
  // expiry.
  later.SetClock([] { return testing::Later(); });
  struct Case {
    const Manager* manager;
    std::string op, client;
    bool want;
  } cases[] = {
      {&m, staged.OperationID, staged.ClientID, true},
      {&later, staged.OperationID, staged.ClientID, false},  // expired at its expiry
      {&later, active.OperationID, active.ClientID, true},
      {&m, active.OperationID, staged.ClientID, false},
      {&m, revoked.OperationID, revoked.ClientID, false},
      {&m, Id(9, 'o'), staged.ClientID, false},
  };
  // A mismatched client, a revoked record and a missing record all give plain false; the function
  // has no way to report an error.
  for (const Case& c : cases) {
    EXPECT_EQ(c.manager->SessionAllowed(c.op, c.client), c.want) << c.op << " " << c.client;
  }

  auto [at, found, err] = m.ClientRealmActivatedAt(staged.OperationID, staged.ClientID);
  EXPECT_FALSE(err);
  EXPECT_TRUE(found);
  // The staged client was never activated itself; the time comes from the active client of the
  // same realm saved above.
  EXPECT_EQ(at, FixedNow());
  EXPECT_EQ(std::get<2>(m.ClientRealmActivatedAt(staged.OperationID, active.ClientID)).text(),
            "activation record does not belong to client");
  EXPECT_TRUE(std::get<2>(m.ClientRealmActivatedAt(Id(9, 'o'), staged.ClientID))
                  .is(base::ErrNotExist));
  onboarding::ActivationGrant elsewhere = StageClient(server, m, 4, 2);
  // A realm without an activation is a normal answer: not found, but no error.
  auto [none_at, none_found, none_err] =
      m.ClientRealmActivatedAt(elsewhere.OperationID, elsewhere.ClientID);
  EXPECT_FALSE(none_err);
  EXPECT_FALSE(none_found);
}

TEST_F(SessionLeaseTest, CleanupExpiredRendersAlways) {
  onboarding::ActivationGrant g = StageClient(server, m, 1, 1, true);
  ::unlink(server.config.AuthorizedKeysFile.c_str());
  // Nothing has expired, yet the deleted key file has to come back with the client's line in it.
  EXPECT_EQ(m.CleanupExpired(), (std::pair<int, base::Error>{0, {}}));
  EXPECT_NE(ReadFile(server.config.AuthorizedKeysFile).find(g.ClientID), std::string::npos);

  Manager later = server.NewManager();
  later.SetClock([] { return testing::Later(); });
  // The later clock expires the one staged record. Its key line goes in the same call, because
  // rendering follows the expiry.
  EXPECT_EQ(later.CleanupExpired(), (std::pair<int, base::Error>{1, {}}));
  EXPECT_EQ(testing::Stored(m, g).state, kStateExpired);
  EXPECT_TRUE(m.HasProof(g).is(base::ErrNotExist));
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), "");
}

}  // namespace
}  // namespace torvex::activation
