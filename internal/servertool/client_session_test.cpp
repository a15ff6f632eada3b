/*
 * Runs the session supervisor against real processes, pipes and a claimed lease, with a shell
 * script in place of the served program. Each supervisor test chooses a script and a client input,
 * causes an exit, a revocation or a failure, and then compares the status, the relayed output and
 * the reported reason. The fixture's helpers separate the two ways a session is revoked, the byte
 * in the lease's pipe and the changed activation record, because the supervisor polls them
 * separately. The remaining tests call the gate, nonce, exit status, read-only and root functions
 * directly.
 */
#include "internal/servertool/client_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/sysexits.hpp"
#include "internal/servertool/client_session_child.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/repoworker/archive_admission_testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
using activation::testing::ReadFile;
using activation::testing::WriteFile;

// Well-formed on purpose, 64 lower-case hexadecimal digits, so that the gate cases below differ
// from it in one respect at a time.
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A session child stand-in: /bin/sh that passes the gate as the real child
// does (64 bytes from descriptor 3), notes that it was released, and runs
// `body` on the relayed streams.
SessionChildStarter ShellChild(const std::string& dir, const std::string& body) {
  // Captures copies, so the starter stays usable after the caller's strings are gone.
  return [dir, body](const std::string&, const std::string&, const std::string& nonce,
                     int gate_read, int child_in, int child_out, const serverconfig::Config&,
                     int child_err) {
    base::Command cmd;
    cmd.path = "/bin/sh";
    // If the gate closes without the nonce, `got` is empty, the comparison fails and the shell
    // exits with 69 before it creates the "released" file. That file therefore proves that the
    // release took place.
    cmd.args = {"-c",
                "got=$(head -c 64 <&3); exec 3<&-; [ \"$got\" = " + nonce +
                    " ] || exit 69; : > " + dir + "/released; " + body};
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stdin_from = base::Input::FromFd(child_in);
    cmd.stdout_to = base::Output::ToFd(child_out);
    cmd.stderr_to = base::Output::ToFd(child_err);
    cmd.extra_fds = {base::FdMapping{3, gate_read}};
    // The supervisor signals the group, so without a group of its own the child would not be
    // reached as the real one is.
    cmd.own_process_group = true;
    return cmd.start(base::Background());
  };
}

// Gives each test a staged client, a claimed lease and a configuration that points at the same
// test server. The sandbox hook is wrapped to record the profile and is put back afterwards.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    saved_apply_ = sandboxApply;
    sandboxApply = [this](const obsandbox::Profile& p) {
      applied = p;
      return obsandbox::Apply(p);
    };
    grant = activation::testing::StageClient(server, manager, 1);
    base::Result<activation::SessionLease> claimed =
        manager.ClaimSession(grant.OperationID, grant.ClientID);
    ASSERT_TRUE(claimed) << claimed.error().text();
    lease = *std::move(claimed);
    config.Path = server.dir() + "/etc/server.json";
    config.Activation = server.config;
  }
  void TearDown() override {
    // The hook is a global and the wrapper holds `this`, so leaving it in place would let a later
    // test call into a destroyed fixture.
    sandboxApply = saved_apply_;
    (void)lease.Close();
  }

  std::string Dir() const { return server.dir(); }
  bool Released() const { return fs::exists(Dir() + "/released"); }

  void Signal() {
    // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it open for
    // reading, so a lease without a reader shows up as a failed assertion and not as a hang.
    base::Result<base::Fd> fifo = base::OpenFile(lease.Dir + "/revoke.fifo", O_WRONLY | O_NONBLOCK);
    ASSERT_TRUE(fifo) << fifo.error().text();
    ASSERT_EQ(::write(fifo->get(), "R", 1), 1);
  }

  // Changes only the stored state and sends no byte, which leaves the discovery to the activation
  // check.
  void RevokeRecord() {
    activation::Record record = activation::testing::Stored(manager, grant);
    record.state = activation::kStateRevoked;
    ASSERT_FALSE(activation::atomicWriteJSON(manager.recordPath(grant.OperationID), record, 0600));
  }

  // The supervisor on files: input from `input` (a path) or from the read
  // end of a pipe the test keeps open; output and error output into files.
  std::pair<int, base::Error> Supervise(const std::string& body, int in) {
    // Truncated on each call, so a test that supervises twice sees only the latest run's output.
    base::Result<base::Fd> out = base::OpenFile(Dir() + "/out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::Result<base::Fd> err = base::OpenFile(Dir() + "/err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(out && err);
    auto result = runSessionSupervisor(grant.ClientID, "/srv", manager, lease, in,
                                       ShellChild(Dir(), body), config, out->get(), err->get());
    // Reading right after the return is enough, because the relay drains both output streams
    // before it returns.
    out_text = ReadFile(Dir() + "/out");
    err_text = ReadFile(Dir() + "/err");
    return result;
  }

  activation::testing::Server server;
  // Built from `server`, so it has to stay declared below it.
  activation::Manager manager = server.NewManager(nullptr, true);
  onboarding::ActivationGrant grant;
  activation::SessionLease lease;
  serverconfig::Config config;
  obsandbox::Profile applied;
  std::string out_text;
  std::string err_text;

 private:
  std::function<base::Error(const obsandbox::Profile&)> saved_apply_;
};

// An input the client keeps open without sending: the read end of a pipe.
struct HeldInput {
  base::Pipe pipe = *base::MakePipe();
  int fd() const { return pipe.read.get(); }
};

// Spelled out instead of using kSessionEndedPrefix, so that a change to the reported text fails
// here.
const std::string kEnded = "torvex-client-entry session: TORVEX-SESSION-ENDED: ";

TEST_F(SupervisorTest, RelaysEveryByteBeforeTheExitStatus) {
  std::string payload;
  // Three megabytes pass through the 64 KiB relay buffer many times. The byte pattern (0 for i =
  // 0, 221 for i = 1) makes lost or swapped pieces visible; the product wraps for large i, which
  // is well defined for unsigned values.
  for (std::uint32_t i = 0; i < 3u * 1024 * 1024; ++i) {
    payload.push_back(static_cast<char>((i * 7919u) >> 3));
  }
  WriteFile(Dir() + "/in", payload);
  base::Result<base::Fd> in = base::OpenFile(Dir() + "/in", O_RDONLY);
  ASSERT_TRUE(in);
  auto [status, err] = Supervise("cat; echo done >&2; exit 3", in->get());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(status, 3);
  // Compared as a plain truth value, so a mismatch prints two sizes and not megabytes of data.
  EXPECT_TRUE(out_text == payload) << out_text.size() << " of " << payload.size();
  EXPECT_EQ(err_text, "done\n");
  // Confined to the lease before the release.
  EXPECT_EQ(applied.Name, "torvex-client-entry/session-supervisor");
  EXPECT_EQ(applied.Promises, "stdio rpath wpath cpath fattr flock proc");
  EXPECT_EQ(applied.Paths,
            (std::vector<obsandbox::Path>{
                {"activation-records", server.root() + "/records", "r"},
                {"session-root-cleanup", server.root() + "/sessions", "c"},
                {"session-lease", lease.Dir, "rwc"}}));
}

TEST_F(SupervisorTest, ClientStillSendingAfterTheChildExits) {
  // The child reads a little and leaves; the client's input stays open with
  // more to come. The relay ends, standard input stays this process's, and
  // the lease can be removed.
  HeldInput input;
  ASSERT_EQ(::write(input.pipe.write.get(), "0123456789abcdef", 16), 16);
  auto [status, err] = Supervise("head -c 4 > /dev/null; exit 0", input.fd());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(status, 0);
  // Fails if the relay closed the caller's descriptor; the write after it would fail too, once the
  // pipe had no reader.
  EXPECT_NE(::fcntl(input.fd(), F_GETFD), -1);
  ASSERT_EQ(::write(input.pipe.write.get(), "more", 4), 4);
  EXPECT_FALSE(lease.Close());
  EXPECT_FALSE(fs::exists(lease.Dir));
}

TEST_F(SupervisorTest, ChildInputStaysOpenWhileTheClientsDoes) {
  // A megabyte, then a client that keeps its input open: the child must
  // not see the end of its input (wc would then report) until stopped.
  HeldInput input;
  // Needs its own thread: a megabyte is more than a pipe holds by default, so the write finishes
  // only while the relay is reading. This also places the signal after the release, where it ends
  // the session as "revoked" instead of refusing it.
  std::jthread writer([&] {
    (void)base::WriteAll(input.pipe.write.get(), std::string(1 << 20, 'x'));
    // Leaves time in which a child whose input had wrongly ended would print its count and exit by
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Signal();
  });
  auto [status, err] = Supervise("wc -c >&2", input.fd());
  EXPECT_FALSE(err) << err.text();
  // 128 + 15, the child ended by SIGTERM; the error text below holds no count from wc.
  EXPECT_EQ(status, 143);
  EXPECT_EQ(err_text, kEnded + "revoked\n");
}

TEST_F(SupervisorTest, RevocationByteEndsTheGroup) {
  HeldInput input;
  // Waits for the release, since a byte seen earlier would give status 69 and "not-allowed".
  std::jthread revoker([this] {
    while (!Released()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Signal();
  });
  // The group: the shell and a background sleeper both end.
  auto [status, err] = Supervise("sleep 60 & echo $! > " + Dir() + "/bg; wait", input.fd());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(status, 143);
  EXPECT_EQ(err_text, kEnded + "revoked\n");
  const int bg = std::stoi(ReadFile(Dir() + "/bg"));
  // Signal 0 only asks whether the process exists, and it still does as a zombie. The orphaned
  // sleeper is reaped by another process, so the loop allows up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && ::kill(bg, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(bg, 0), 0);
}

TEST_F(SupervisorTest, ChildOutlivingSigtermIsKilled) {
  HeldInput input;
  std::jthread revoker([this] {
    while (!Released()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Signal();
  });
  // An ignored signal stays ignored across exec, so the inner sleeps survive SIGTERM as well. Only
  // the SIGKILL that follows after kStopEscalation ends the group, hence 128 + 9 = 137.
  auto [status, err] = Supervise("trap '' TERM; while :; do sleep 0.05; done", input.fd());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(status, 137);
  EXPECT_EQ(err_text, kEnded + "revoked\n");
}

// The revoke pipe stays silent, so the session ends at the next activation poll, which may take
// about a second.
TEST_F(SupervisorTest, RevokedRecordWithoutAByteIsNotAllowed) {
  HeldInput input;
  std::jthread revoker([this] {
    while (!Released()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RevokeRecord();
  });
  auto [status, err] = Supervise("exec cat", input.fd());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(status, 143);
  EXPECT_EQ(err_text, kEnded + "not-allowed\n");
}

TEST_F(SupervisorTest, RefusedBeforeReleaseNeverReleasesTheChild) {
  HeldInput input;
  const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
      {"byte", [this] { Signal(); }},
      {"record", [this] { RevokeRecord(); }},
  };
  for (const auto& [name, refuse] : refusals) {
    SCOPED_TRACE(name);
    refuse();
    auto [status, err] = Supervise("exit 0", input.fd());
    EXPECT_FALSE(err) << err.text();
    // The refusal decides the status, not the way the stopped child ended; the script itself would
    // have exited with 0.
    EXPECT_EQ(status, base::kExitUnavailable);
    EXPECT_EQ(err_text, kEnded + "not-allowed\n");
    EXPECT_EQ(out_text, "");
    EXPECT_FALSE(Released());
  }
}

TEST_F(SupervisorTest, FailuresAroundTheChild) {
  HeldInput input;
  // Confinement comes after the child is started and before its release, so this failure must
  // leave a child that never ran its body.
  sandboxApply = [](const obsandbox::Profile&) { return base::Error::New("no unveil"); };
  auto [status, err] = Supervise("exit 0", input.fd());
  EXPECT_EQ(err.text(), "no unveil");
  EXPECT_FALSE(Released());

  const SessionChildStarter broken = [](const std::string&, const std::string&,
                                        const std::string&, int, int, int,
                                        const serverconfig::Config&, int) {
    return base::Result<base::Process>(base::Fail(base::Error::New("fork: no memory")));
  };
  EXPECT_EQ(runSessionSupervisor(grant.ClientID, "/srv", manager, lease, input.fd(), broken,
                                 config, -1, -1)
                .second.text(),
            "start session child: fork: no memory");
  // A default-constructed lease stands for one that was never claimed.
  activation::SessionLease absent;
  EXPECT_EQ(runSessionSupervisor(grant.ClientID, "/srv", manager, absent, input.fd(), broken,
                                 config, -1, -1)
                .second.text(),
            "session supervisor requires an activation lease and child");
  EXPECT_EQ(runSessionSupervisor(grant.ClientID, "/srv", manager, lease, input.fd(), nullptr,
                                 config, -1, -1)
                .second.text(),
            "session supervisor requires an activation lease and child");

  // Trusted paths of the two supervisors.
  serverconfig::Config relative = config;
  relative.Activation.ClientEntryPath = "torvex-client-entry";
  EXPECT_EQ(runSVNSessionSupervisor(grant.ClientID, manager, lease, -1, -1, relative, -1)
                .second.text(),
            "session supervisor received a non-absolute trusted path");
  EXPECT_EQ(runVadirSessionSupervisor(grant.ClientID, manager, lease, -1, -1, relative, -1)
                .second.text(),
            "Vadir session supervisor received a non-absolute trusted path");
  // Starts again from the valid configuration, so that exactly one path is relative in each case.
  relative = config;
  relative.Path = "etc/server.json";
  EXPECT_EQ(runVadirSessionSupervisor(grant.ClientID, manager, lease, -1, -1, relative, -1)
                .second.text(),
            "Vadir session supervisor received a non-absolute trusted path");
  relative = config;
  relative.Activation.ServiceRepository = "svc";
  EXPECT_EQ(runSVNSessionSupervisor(grant.ClientID, manager, lease, -1, -1, relative, -1)
                .second.text(),
            "session supervisor received a non-absolute trusted path");
}

TEST(SessionChildExitCode, EveryWaitResult) {
  auto state = [](int code, int sig) {
    base::ProcessState s;
    s.exit_code = code;
    s.signal = sig;
    return sessionWaitResult(s);
  };
  // A signal is reported as 128 plus its number, and an exit code passes unchanged up to 255. With
  // neither, as in (-1, 0), there is no status to report and an error takes its place.
  const struct {
    sessionWaitResult result;
    int status;
    std::string error;
  } cases[] = {
      {state(0, 0), 0, ""},
      {state(3, 0), 3, ""},
      {state(255, 0), 255, ""},
      {state(-1, SIGTERM), 143, ""},
      {state(-1, SIGKILL), 137, ""},
      {state(-1, 0), 0, "session child ended without an exit status: "},
      {base::Fail(base::Error::New("no child")), 0, "wait for session child: no child"},
  };
  for (const auto& c : cases) {
    auto [status, err] = sessionChildExitCode(c.result);
    EXPECT_EQ(status, c.status);
    // An empty expected text matches every error, so the ok() check below is what tells success
    // from failure.
    EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
    EXPECT_EQ(err.ok(), c.error.empty());
  }
}

TEST(SessionGate, OnlyTheWholeNonceOpensIt) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  // The last two cases send exactly the nonce they expect, so only the checks of its length and
  // its digits can refuse them.
  const struct {
    std::string nonce;
    std::string sent;
    bool opens;
  } cases[] = {
      {kNonce, kNonce, true},
      {kNonce, std::string(kNonce).substr(0, 63), false},
      {kNonce, std::string(kNonce).substr(0, 63) + "0", false},
      {kNonce, "", false},
      // The bytes are compared with the text, not with its value.
      {upper, kNonce, false},
      {std::string(kNonce).substr(0, 62), std::string(kNonce).substr(0, 62), false},
      {std::string(kNonce).substr(0, 63) + "g", std::string(kNonce).substr(0, 63) + "g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    base::Result<base::Pipe> pipe = base::MakePipe();
    ASSERT_TRUE(pipe);
    ASSERT_FALSE(base::WriteAll(pipe->write.get(), c.sent));
    // Closing the write end turns a short nonce into an end of file; otherwise the gate would wait
    // for the missing bytes forever.
    ASSERT_FALSE(pipe->write.close());
    // Ownership passes to the gate, which closes the number itself; keeping it in the pipe object
    // would close it twice.
    const int fd = pipe->read.release();
    EXPECT_EQ(passSessionGate(c.nonce, fd).ok(), c.opens);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed in every case
  }
  // Bytes arriving in short pieces still make the nonce.
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  std::jthread writer([&] {
    // Four pieces of 16 bytes with pauses between them, so that a single read is unlikely to
    // return the whole nonce.
    for (int i = 0; i < 64; i += 16) {
      (void)base::WriteAll(pipe->write.get(), std::string_view(kNonce).substr(i, 16));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)pipe->write.close();
  });
  EXPECT_FALSE(passSessionGate(kNonce, pipe->read.release()));
}

TEST(SessionNonce, SixtyFourHexDigits) {
  base::Result<std::string> nonce = sessionNonce();
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 64u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 32 random bytes are equal only with negligible probability, so equality would
  // mean a fixed nonce.
  EXPECT_NE(*nonce, *sessionNonce());
  const base::RandomSource failing = [](std::size_t) {
    return base::Result<std::string>(base::Fail(base::Error::New("no entropy")));
  };
  EXPECT_FALSE(sessionNonce(failing));
}

TEST(SessionReadOnly, OnlyAnOpenGateAndAClearFenceWrite) {
  namespace sw = storagewatch::testing;
  namespace rw = repoworker::testing;
  // An absent record does not restrict the session, while one that cannot be read makes it
  // read-only, the same as a held one.
  const struct {
    std::string name;
    std::string policy;  // empty: no record
    std::string fence;   // "", "held", "open" or "garbage"
    bool read_only;
  } cases[] = {
      {"no records", "", "", false},
      {"open", sw::PolicyText("open"), "", false},
      {"draining", sw::PolicyText("draining"), "", true},
      {"held", sw::PolicyText("held"), "", true},
      {"unreadable policy", "{", "", true},
      {"fence held", "", "held", true},
      {"fence open", "", "open", false},
      {"fence unreadable", "", "garbage", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps one case's records from deciding the next.
    base::Result<std::string> root = base::MakeTempDir("session-ro-");
    ASSERT_TRUE(root);
    if (!c.policy.empty()) {
      ASSERT_FALSE(sw::WritePolicyText(*root, c.policy));
    }
    if (c.fence == "garbage") {
      ASSERT_FALSE(rw::WriteArchiveAdmissionText(*root, "{\n"));
    } else if (!c.fence.empty()) {
      ASSERT_FALSE(rw::WriteArchiveAdmission(*root, rw::ValidArchiveAdmission(c.fence)));
    }
    EXPECT_EQ(sessionReadOnly(*root), c.read_only);
    fs::remove_all(*root);
  }
}

TEST(SessionSubversionRoot, DataLoginReachesTheRepositories) {
  serverconfig::Config c;
  c.Repositories.Root = "/srv/repos";
  c.Activation.ServiceRepository = "/srv/service";
  EXPECT_EQ(sessionSubversionRoot(c, "_torvex-data"), "/srv/repos");
  // Only the exact login name selects the repositories: an empty name, a trailing space or other
  // letter case falls back to the service repository.
  for (const char* user : {"_torvex-client", "", "_torvex-data ", "_TORVEX-DATA"}) {
    EXPECT_EQ(sessionSubversionRoot(c, user), "/srv/service") << user;
  }
}

}  // namespace
}  // namespace torvex::servertool
