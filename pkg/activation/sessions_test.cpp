/*
 * Runs the session barrier against real directories, pipes and child processes that play the
 * sessions. BarrierTest lays out leases under a test server's root, Holder keeps a lease's pipe
 * open from a bash child, and Barrier calls the manager with a short deadline. The outcome is read
 * from three places: the error text, the `steps` counter raised by the publication callback, and
 * the bytes left in a pipe. A lease has to exist before its Holder starts, because the child opens
 * the pipe from inside that directory.
 */
#include "pkg/activation/sessions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/command.hpp"
#include "base/files.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {
namespace {

using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::WriteFile;

// Long enough for roughly a dozen 25 ms polls, yet short for the tests that are meant to time out.
constexpr auto kShort = std::chrono::milliseconds(300);
// The prefix is added only in the drain loop, so this text proves the barrier got past the lock
// and the signalling. A timeout while waiting for the lock has the bare context message.
const std::string kPolicyUnchanged =
    "policy unchanged: session shutdown not acknowledged: context deadline exceeded";

// The extra "pid" key has no counterpart in SessionMetadata, so the passing tests also show that
// unknown keys are tolerated.
std::string LeaseJSON(const std::string& id, const std::string& realm, const std::string& client,
                      const std::string& schema = "torvex.session-lease/v1") {
  return R"({"schema": ")" + schema + R"(", "session_id": ")" + id + R"(", "operation_id": ")" +
         Id(1, 'o') + R"(", "client_id": ")" + client + R"(", "realm_id": ")" + realm +
         R"(", "started_at": "2030-01-02T03:04:05Z", "pid": 4})";
}

// A child process that holds a lease's pipe open for reading and writing.
class Holder {
 public:
  // `script` runs in the lease directory with the pipe on descriptor 3.
  Holder(const std::string& lease, const std::string& script) {
    base::Result<base::Pipe> ready = base::MakePipe();
    EXPECT_TRUE(ready);
    base::Command cmd;
    cmd.path = "/bin/bash";
    // Opening with <> does not wait for a writer, and since the child then holds a write end too,
    // its read sees no end of file when the barrier closes its side. "ready" is printed after the
    // open, so its arrival proves the pipe has a reader.
    cmd.args = {"-c", "exec 3<>revoke.fifo; echo ready; " + script};
    cmd.dir = lease;
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stdout_to = base::Output::ToFd(ready->write.get());
    base::Result<base::Process> process = cmd.start(base::Background());
    EXPECT_TRUE(process) << process.error().text();
    (void)ready->write.close();
    // The parent's write end is closed by now, so a child that dies early makes this read return 0
    // and fail the check instead of hanging.
    char c = 0;
    EXPECT_EQ(::read(ready->read.get(), &c, 1), 1);  // the pipe is held from here on
    if (process) process_.emplace(*std::move(process));
  }
  ~Holder() {
    if (!process_) return;
    (void)process_->signal(SIGKILL);
    (void)process_->wait();
  }
  // Call at most once, and only after a successful start, since process_ is dereferenced
  // unchecked. Clearing it keeps the destructor from signalling a child that has already been
  // reaped.
  int Wait() {
    base::Result<base::ProcessState> state = process_->wait();
    process_.reset();
    return state ? state->exit_code : -1;
  }

 private:
  std::optional<base::Process> process_;
};

// Reads the byte, notes it and tears the lease down as a session does.
const std::string kObeys =
    "read -r -n1 -u3 byte; echo \"$byte\" > ../got-$(basename \"$PWD\"); exec 3<&-; "
    "rm revoke.fifo session.json; cd ..; rmdir \"$OLDPWD\"";

class BarrierTest : public ::testing::Test {
 protected:
  Server server;
  // Built from `server`, which therefore has to be declared first.
  Manager manager = server.NewManager();
  // Not created until the first Lease call, which lets a test run the barrier with no session root
  // at all.
  std::string root = server.root() + "/sessions";
  int steps = 0;
  std::function<base::Error()> step = [this] {
    ++steps;
    return base::Error();
  };

  // Builds a lease that passes every check. The explicit chmod calls fix the directory modes
  // whatever the umask; without a Holder the result is an orphan whose pipe has no reader.
  std::string Lease(const std::string& id, const std::string& realm, int client = 1) {
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0700);
    const std::string dir = root + "/session-" + id;
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    WriteFile(dir + "/session.json", LeaseJSON(id, realm, Id(client)));
    EXPECT_EQ(::mkfifo((dir + "/revoke.fifo").c_str(), 0600), 0);
    return dir;
  }

  base::Error Barrier(const std::string& realm, std::chrono::milliseconds limit = kShort) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
    base::Error err = manager.WithRealmSessionsStopped(ctx, realm, step);
    cancel();
    return err;
  }

  // What is waiting in a pipe, read without blocking.
  static std::string Pending(const std::string& lease) {
    // A non-blocking read-only open of a pipe succeeds even without a writer. Unread bytes last
    // only while some process keeps the pipe open, so the Holder must still be alive here.
    base::Result<base::Fd> fd = base::OpenFile(lease + "/revoke.fifo", O_RDONLY | O_NONBLOCK);
    if (!fd) return "?";
    char buf[16];
    // Takes the bytes out of the pipe, so a second call would not see them again. The buffer has
    // room for more than one byte, so signalling twice would show as "RR". End of file and an
    // empty pipe both give "".
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
};

TEST_F(BarrierTest, StopsTheRealmsSessionsThenPublishesOnce) {
  const std::string a(32, 'a');
  const std::string b = "0123456789ABCDEF0123456789ABCDEF";  // upper case is accepted
  const std::string lease_a = Lease(a, Id(1, 'r'));
  const std::string lease_b = Lease(b, Id(1, 'r'), 2);
  Holder first(lease_a, kObeys);
  Holder second(lease_b, kObeys);
  const std::string other = Lease(std::string(32, 'c'), Id(2, 'r'), 3);
  Holder unrelated(other, "sleep 60");

  // The longer limit gives both shells time to remove their leases; 300 ms could run out on a slow
  // machine.
  ASSERT_FALSE(Barrier(Id(1, 'r'), std::chrono::seconds(15)));
  EXPECT_EQ(steps, 1);
  // The script's last command is rmdir, so exit code 0 means the lease directory really was
  // removed.
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(ReadFile(root + "/got-session-" + a), "R\n");
  EXPECT_EQ(ReadFile(root + "/got-session-" + b), "R\n");
  EXPECT_FALSE(std::filesystem::exists(lease_a));
  // The other realm's lease was neither signalled nor waited for.
  EXPECT_EQ(Pending(other), "");
}

TEST_F(BarrierTest, UnacknowledgedSessionsLeaveThePolicyUnchanged) {
  const std::string deaf = Lease(std::string(32, 'a'), Id(1, 'r'));
  Holder ignores(deaf, "sleep 60");
  EXPECT_EQ(Barrier(Id(1, 'r')).text(), kPolicyUnchanged);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(Pending(deaf), "R");  // signalled once

  // An orphaned lease (no reader) is not signalled and still counts.
  std::filesystem::remove_all(deaf);
  // No Holder is started, so opening the pipe fails with ENXIO, which signalling passes over. The
  // directory remains, so the drain runs into its deadline.
  Lease(std::string(32, 'b'), Id(1, 'r'));
  EXPECT_EQ(Barrier(Id(1, 'r')).text(), kPolicyUnchanged);
  EXPECT_EQ(steps, 0);

  // The caller's cancellation ends the wait the same way.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The text lacks the "policy unchanged" prefix because the context was over before the drain
  // began.
  EXPECT_EQ(manager.WithRealmSessionsStopped(ctx, Id(1, 'r'), step).text(), "context canceled");
}

TEST_F(BarrierTest, WaitsForTheActivationLockWithinItsLimit) {
  const std::string lease = Lease(std::string(32, 'a'), Id(1, 'r'));
  Holder session(lease, "sleep 60");
  base::Result<base::Pipe> in = base::MakePipe();
  base::Result<base::Pipe> ready = base::MakePipe();
  ASSERT_TRUE(in && ready);
  base::Command flock;
  flock.path = "/usr/bin/flock";
  // flock starts the shell only once it has the lock, so reading "held" proves ownership. The
  // shell then waits in read until the test closes the write end of `in`, which ends it and frees
  // the lock.
  flock.args = {manager.lockPath(), "/bin/sh", "-c", "echo held; read x"};
  flock.stdin_from = base::Input::FromFd(in->read.get());
  flock.stdout_to = base::Output::ToFd(ready->write.get());
  base::Result<base::Process> holder = flock.start(base::Background());
  ASSERT_TRUE(holder);
  (void)ready->write.close();
  char c = 0;
  ASSERT_EQ(::read(ready->read.get(), &c, 1), 1);

  base::Error err = Barrier(Id(1, 'r'));
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(Pending(lease), "");  // nothing signalled without the lock
  (void)in->write.close();
  (void)holder->wait();
}

TEST_F(BarrierTest, ArgumentsAndEmptyRoots) {
  EXPECT_EQ(manager.WithRealmSessionsStopped(base::Background(), "x", step).text(),
            "session barrier requires realm and publication");
  // A null callback becomes an empty std::function, which is refused before the lock is requested.
  EXPECT_EQ(manager.WithRealmSessionsStopped(base::Background(), Id(1, 'r'), nullptr).text(),
            "session barrier requires realm and publication");
  ASSERT_FALSE(Barrier(Id(1, 'r')));  // no session root
  EXPECT_EQ(steps, 1);
  // The barrier of every realm signals and waits for every lease.
  const std::string lease = Lease(std::string(32, 'a'), Id(2, 'r'));
  Holder session(lease, kObeys);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
  // Called directly because WithRealmSessionsStopped rejects an empty realm.
  ASSERT_FALSE(manager.withSessionsStopped(ctx, "", step));
  cancel();
  EXPECT_EQ(session.Wait(), 0);
  EXPECT_EQ(steps, 2);
}

TEST_F(BarrierTest, UnsafeLeasesStopTheBarrier) {
  const std::string id(32, 'f');
  const struct {
    const char* name;
    // Receives the session root and the directory of a fresh lease, and breaks one thing about it.
    std::function<void(const std::string& root, const std::string& dir)> spoil;  // on a realm 2 lease
    std::string message;
  } cases[] = {
      {"no record", [](const std::string&, const std::string& d) { std::filesystem::remove(d + "/session.json"); },
       "session lease metadata is unsafe"},
      {"record readable by the group",
       [](const std::string&, const std::string& d) { ::chmod((d + "/session.json").c_str(), 0640); },
       "session lease metadata is unsafe"},
      {"record behind a link",
       [](const std::string&, const std::string& d) {
         // The target stays a sound private file, so the refusal comes from lstat seeing the link
         // itself.
         std::filesystem::rename(d + "/session.json", d + "/real.json");
         std::filesystem::create_symlink("real.json", d + "/session.json");
       },
       "session lease metadata is unsafe"},
      {"directory open to others", [](const std::string&, const std::string& d) { ::chmod(d.c_str(), 0755); },
       "session lease directory is unsafe"},
      {"another schema version",
       [&](const std::string&, const std::string& d) {
         WriteFile(d + "/session.json", LeaseJSON(id, Id(2, 'r'), Id(1), "torvex.session-lease/v2"));
       },
       "session lease metadata is invalid"},
      {"record past 16 KiB",
       [&](const std::string&, const std::string& d) {
         std::string text = LeaseJSON(id, Id(2, 'r'), Id(1));
         // Pads to exactly 16385 bytes, one over the limit. Trailing spaces keep the JSON valid,
         // so size alone causes the refusal.
         WriteFile(d + "/session.json", text + std::string(kMaxSessionLeaseBytes + 1 - text.size(), ' '));
       },
       "session lease metadata cannot be read"},
      {"directory named for another id",
       [&](const std::string&, const std::string& d) {
         // The record is well formed, but its id is all e while the directory is named with all f.
         WriteFile(d + "/session.json", LeaseJSON(std::string(32, 'e'), Id(2, 'r'), Id(1)));
       },
       "session lease metadata is invalid"},
      {"realm not a UUID",
       [&](const std::string&, const std::string& d) { WriteFile(d + "/session.json", LeaseJSON(id, "realm", Id(1))); },
       "session lease realm_id is invalid"},
      {"plain file named like a lease",
       [](const std::string& r, const std::string& d) {
         // Signalling skips entries that are not directories, so this error comes from the polling
         // scan instead.
         std::filesystem::remove_all(d);
         // Named to come before the live lease, which would hold the drain.
         WriteFile(r + "/session-" + std::string(32, '0'), "x");
       },
       "session lease directory is unsafe"},
      {"own realm's pipe missing",
       [&](const std::string&, const std::string& d) {
         // The record moves to realm 1 so that it matches the filter; the pipe of a realm 2 lease
         // would never be looked at.
         WriteFile(d + "/session.json", LeaseJSON(id, Id(1, 'r'), Id(1)));
         std::filesystem::remove(d + "/revoke.fifo");
       },
       "session revoke fifo is unsafe"},
      {"own realm's pipe a plain file",
       [&](const std::string&, const std::string& d) {
         WriteFile(d + "/session.json", LeaseJSON(id, Id(1, 'r'), Id(1)));
         std::filesystem::remove(d + "/revoke.fifo");
         WriteFile(d + "/revoke.fifo", "");
       },
       "session revoke fifo is unsafe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    // A sound lease of the realm is signalled whatever else is wrong.
    const std::string sound = Lease(std::string(32, 'a'), Id(1, 'r'));
    // This child never reads its pipe, so the byte is still there for Pending to find.
    Holder session(sound, "sleep 60");
    c.spoil(root, Lease(id, Id(2, 'r'), 2));
    // Most cases break a realm 2 lease, yet the realm 1 barrier still fails: a record that cannot
    // be validated cannot be ruled out as belonging to the realm.
    EXPECT_EQ(Barrier(Id(1, 'r')).text(), c.message);
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(Pending(sound), "R");
  }
}

TEST(SessionIDTest, HexadecimalOfSixteenBytes) {
  EXPECT_TRUE(validSessionID(std::string(32, 'A')));
  EXPECT_FALSE(validSessionID(std::string(31, 'a')));
  // 31 digits plus "g" make 32 characters, so the length passes and the character check has to
  // refuse it.
  EXPECT_FALSE(validSessionID(std::string(31, 'a') + "g"));
}

}  // namespace
}  // namespace torvex::activation
