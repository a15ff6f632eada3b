// The capacity run of torvex-admin as cron starts it: a real service
// repository, real repositories on a small tmpfs as the repositories root,
// a live session lease, aiosmtpd receiving the alert mail, svnserve serving
// the repositories, flock(1) holding locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/files.hpp"
#include "base/users.hpp"
#include "internal/storagewatch/capacity_state.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/incidents.hpp"
#include "internal/storagewatch/measure.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/records.hpp"
#include "pkg/alertchannel/snapshot.hpp"
#include "pkg/repoworker/lock_testing.hpp"
#include "tests/harness/admin_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using repoworker::testing::LockHolder;

// Fills and frees a small tmpfs and checks what a capacity run does about it: the gate's phase,
// the access line in each repository's configuration, the revoke byte to live sessions, the alert
// mail and the published snapshot. LeaveFree sets the space, Capacity performs a run, and Phase,
// Conf and Published read the result back from disk. Session plays a client's session through a
// lease directory and a pipe, and reports what it receives. The later tests stop a run midway and
// check which of these effects have already happened.
constexpr std::uint64_t kMiB = 1 << 20;
const std::string kRepoA = "0a5d2c1e-0000-4000-8000-00000000000a";
const std::string kRepoB = "0a5d2c1e-0000-4000-8000-00000000000b";

// A process holding a session lease's pipe open, as a live session does;
// `script` runs in the lease directory with the pipe on descriptor 3 and
// its standard output going to the test.
class Session {
 public:
  Session(const std::string& root, const std::string& script) {
    // The id is fixed and names the lease directory too, so one root can hold one Session at a
    // time.
    const std::string id(32, 'e');
    lease_ = root + "/session-" + id;
    fs::create_directories(lease_);
    ::chmod(root.c_str(), 0700);
    ::chmod(lease_.c_str(), 0700);
    WriteText(lease_ + "/session.json",
              R"({"schema": "torvex.session-lease/v1", "session_id": ")" + id +
                  R"(", "operation_id": ")" + kOperation + R"(", "client_id": ")" + kClient +
                  R"(", "realm_id": ")" + kRealm + R"(", "started_at": "2026-01-01T00:00:00Z"})",
              0600);
    // The pipe has to exist before the script starts, since the script opens it by name.
    EXPECT_EQ(::mkfifo((lease_ + "/revoke.fifo").c_str(), 0600), 0);
    base::Result<base::Pipe> pipe = base::MakePipe();
    EXPECT_TRUE(pipe);
    base::Command cmd;
    cmd.path = "/bin/bash";
    // Opening the pipe for both reading and writing does not wait for a writer, and the script
    // sees no end of file when a writer closes it. The ready line comes after the opening, so the
    // constructor returns with a reader in place.
    cmd.args = {"-c", "exec 3<>revoke.fifo; echo ready; " + script};
    cmd.dir = lease_;
    cmd.env = {"PATH=/usr/bin:/bin"};
    // The test closes its own copy of the write end after the start; otherwise reading would not
    // see the end once the script is gone.
    cmd.stdout_to = base::Output::ToFd(pipe->write.get());
    base::Result<base::Process> process = cmd.start(base::Background());
    EXPECT_TRUE(process);
    (void)pipe->write.close();
    out_ = std::move(pipe->read);
    EXPECT_EQ(Line(), "ready");
    process_.emplace(std::move(*process));
  }
  ~Session() { End(); }

  // The next line the session printed.
  std::string Line() {
    // A failed read marks the test as failed and gives an empty string, so callers can compare the
    // result without checking it first.
    base::Result<std::string> line =
        base::testing::ReadWithin(out_.get(), '\n', "line from the session");
    EXPECT_TRUE(line) << line.error().text();
    if (!line) return "";
    if (line->ends_with('\n')) line->pop_back();
    return *line;
  }
  // Kills the session and removes its lease, as its supervisor would.
  void End() {
    // May run twice, from a test and again from the destructor: the process is reset after the
    // first time, and remove_all accepts a directory that is already gone.
    if (process_) {
      (void)process_->signal(SIGKILL);
      (void)process_->wait();
      process_.reset();
    }
    fs::remove_all(lease_);
  }
  // True once the script has removed its own lease, or after End.
  [[nodiscard]] bool Gone() const { return !fs::exists(lease_); }

 private:
  std::string lease_;
  base::Fd out_;
  std::optional<base::Process> process_;
};

// Reads the revoke byte, reports it and tears the lease down.
const std::string kObeys =
    "read -r -n1 -u3 byte; echo \"got $byte\"; exec 3<&-; rm revoke.fifo session.json; cd ..; "
    "rmdir \"$OLDPWD\"";

// Adds two repositories with write access on the small tmpfs, one with a different owner and mode,
// and the helpers that change the free space and read back the results.
class AdminCapacityE2E : public AdminE2E {
 protected:
  void SetUp() override {
    AdminE2E::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before the repositories are made.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::string& id : {kRepoA, kRepoB}) {
      Tool("svnadmin", {"create", repos_ + "/" + id});
      // The worker's own form of the file: the generated one with the access set.
      std::string conf = ReadText(Conf(id));
      // The ten characters are the section header with its newline, put back with the two access
      // lines after it. Without that header find gives npos and replace throws.
      conf.replace(conf.find("[general]\n"), 10, "[general]\nanon-access = none\nauth-access = write\n");
      WriteText(Conf(id), conf, 0644);
    }
    // One of them owned by another account with other permission bits.
    ASSERT_EQ(::chown(Conf(kRepoB).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(Conf(kRepoB).c_str(), 0640), 0);
  }

  std::string Conf(const std::string& id) const { return repos_ + "/" + id + "/conf/svnserve.conf"; }
  // Read from disk at each call, so it sees what a finished or killed run has left.
  std::string Phase() const { return storagewatch::Gate{dir_ + "/act"}.Phase().first; }

  // Leaves `free_bytes` available on the repositories' tmpfs.
  void LeaveFree(std::uint64_t free_bytes) {
    const std::string ballast = repos_ + "/ballast";
    // The old ballast goes first, so the sample below counts its space as available.
    fs::remove(ballast);
    // Zero does not mean a full disk: it leaves the ballast removed and the tmpfs as free as it
    // can be.
    if (free_bytes == 0) return;
    storagewatch::Native native;
    base::Result<storagewatch::Sample> now = native.Sample(repos_);
    ASSERT_TRUE(now);
    // Both numbers are unsigned; without this check a request above the available space would wrap
    // around to an enormous size.
    ASSERT_GE(now->Available, free_bytes);
    // With 8 MiB available and 1 MiB asked for, 7 MiB are written. The temporary stream closes at
    // the end of the statement, so the space is taken before the function returns.
    std::ofstream(ballast, std::ios::binary) << std::string(now->Available - free_bytes, 'x');
  }

  // The incident key is computed from this device number, so the tests can work it out without
  // reading it from the program.
  std::uint64_t ReposDevice() const {
    struct stat st {};
    EXPECT_EQ(::stat(repos_.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_dev);
  }

  // An active desktop activation of kClient in kRealm.
  void ActivateDesktop() {
    // Serves here as a maker of key pairs; the record goes into the fixture's own act directory.
    activation::testing::Server keys;
    activation::testing::Key key = keys.NewKey("desk");
    activation::Record r;
    r.schema = activation::kRecordSchema;
    r.operation_id = kOperation;
    r.deploy_request_id = kRequest;
    r.client_id = kClient;
    r.realm_id = kRealm;
    r.installation_public_key = key.public_text;
    r.installation_fingerprint = key.fingerprint;
    r.state = activation::kStateActive;
    // The first value is 2026-01-01T00:00:00Z; the expiry is 3600 seconds later and the activation
    // 100 seconds after creation, so it falls inside the window.
    r.created_at = base::Time::FromUnix(1767225600);
    r.expires_at = base::Time::FromUnix(1767229200);
    r.activated_at = base::Time::FromUnix(1767225700);
    r.service_revision = 1;
    fs::create_directories(dir_ + "/act/records");
    ASSERT_FALSE(activation::atomicWriteJSON(dir_ + "/act/records/" + std::string(kOperation) + ".json", r, 0600));
  }

  // A commit through a real svnserve serving the repositories root.
  Outcome SvnserveCommit(const std::string& repo, const std::string& dir) {
    const std::string tunnel = dir_ + "/tunnel.sh";
    if (!fs::exists(tunnel)) {
      // The user name is fixed and svn's arguments are ignored. The repositories root is the
      // server's root, so the URL path starts with the repository id.
      WriteText(tunnel, "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=tester -r " + repos_ + "\n",
                0755);
    }
    base::Command cmd;
    cmd.path = "/usr/bin/svn";
    // mkdir on a URL commits at once without a working copy. It fails on a directory that exists,
    // so each call needs a new name.
    cmd.args = {"mkdir",        "-m", "x", "--non-interactive", "--config-dir", dir_ + "/svn-config",
                "--config-option", "config:tunnels:tvx=" + tunnel,
                "svn+tvx://files/" + repo + "/" + dir};
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_};
    return RunCommand(cmd);
  }

  std::string Published() {
    // Without -r svnlook reads the youngest revision, the snapshot a client would get now.
    return Tool("svnlook", {"cat", dir_ + "/svc-repo", "alerts/" + std::string(kRealm) + "/snapshot.json"});
  }
};

TEST_F(AdminCapacityE2E, FilledHoldsEveryRepositoryAndFreedGivesEveryByteBack) {
  // Both files are kept as they are before the run, to compare them byte for byte while held and
  // again after the release.
  const std::string conf_a = ReadText(Conf(kRepoA));
  const std::string conf_b = ReadText(Conf(kRepoB));
  ActivateDesktop();
  Session session(dir_ + "/act/sessions", kObeys);
  // Shows that commits work beforehand, so the refusal further down can be put down to the hold.
  ASSERT_EQ(SvnserveCommit(kRepoA, "before").status, 0);

  LeaveFree(1 * kMiB);
  Outcome held = Capacity({"--scheduled"});
  ASSERT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.err, "");
  EXPECT_EQ(Phase(), "held");
  for (const auto& [id, before] : {std::pair{kRepoA, conf_a}, std::pair{kRepoB, conf_b}}) {
    std::string expected = before;
    // The 19 characters are the length of the old setting. Nothing else in the file may differ, or
    // giving every byte back would not be possible.
    expected.replace(expected.find("auth-access = write"), 19, "auth-access = read");
    EXPECT_EQ(ReadText(Conf(id)), expected) << id;
  }
  // The run has already ended; the line has been waiting in the pipe since the session received
  // its byte.
  EXPECT_EQ(session.Line(), "got R");
  EXPECT_TRUE(session.Gone());

  // Unlike a refusal at admission, this one arrives as a result line with an error code, so the
  // output is parsed.
  control::v1::Result refused = ParseLine(Control(Ticket("GET_GUI_BLOB", "{}")).out);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "STORAGE_INSUFFICIENT");
  Outcome commit = SvnserveCommit(kRepoA, "while-held");
  EXPECT_NE(commit.status, 0);
  // The first letter is left out so that both spellings, with a capital and without, match.
  EXPECT_NE(commit.err.find("uthoriz"), std::string::npos) << commit.err;

  base::Result<std::vector<testing::ReceivedMessage>> mails = sink_->messages();
  ASSERT_TRUE(mails);
  ASSERT_EQ(mails->size(), 1u);
  const testing::ReceivedMessage& mail = mails->front();
  EXPECT_EQ(mail.mail_from, "noreply@example.org");
  EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"ops@example.org"});
  const std::string snapshot = Published();
  base::Result<alertchannel::Snapshot> decoded = alertchannel::Decode(snapshot, kRealm);
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->incidents.size(), 1u);
  const alertchannel::Incident& incident = decoded->incidents[0];
  EXPECT_EQ(incident.key, storagewatch::CapacityIncidentKey(ReposDevice()));
  EXPECT_EQ(incident.status, "active");
  EXPECT_EQ(incident.severity, "error");
  base::Result<storagewatch::State> state =
      storagewatch::Load(state_dir_ + "/capacity.json", kRealm, "ops@example.org");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->snapshot.incidents.size(), 1u);
  // The mail's Message-ID is built from the incident id in the state file, so that id is read here
  // for the header check.
  const std::string& mail_id = state->snapshot.incidents[0].id;
  const std::string& content = mail.content;
  for (const std::string& header :
       {std::string("From: noreply@example.org\r\n"), std::string("To: ops@example.org\r\n"),
        std::string("Subject: Torvex server capacity alert\r\n"),
        "Message-ID: <capacity-" + mail_id + "-error@mail.example.org>\r\n",
        std::string("MIME-Version: 1.0\r\n"),
        std::string("Content-Type: text/plain; charset=UTF-8\r\n\r\nServer: Torvex Test\r\n")}) {
    // The last entry runs across the empty line, which also checks that the headers end there and
    // the body starts with the server's name.
    EXPECT_NE(content.find(header), std::string::npos) << header << "\n" << content;
  }
  // The date changes with each run, so just the header's presence is checked, with the preceding
  // line end to match a whole header name.
  EXPECT_NE(content.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(content.find(incident.text + "\r\n"), std::string::npos);
  // Publishing has to give the active client read access to its realm's alerts as well, or the
  // snapshot would stay out of its reach.
  EXPECT_NE(ReadText(dir_ + "/act/authz").find("[/alerts/" + std::string(kRealm) + "]\n" + kClient + " = r\n"),
            std::string::npos)
      << ReadText(dir_ + "/act/authz");

  LeaveFree(0);
  Outcome freed = Capacity({"--scheduled"});
  ASSERT_EQ(freed.status, 0) << freed.err;
  EXPECT_EQ(Phase(), "open");
  EXPECT_EQ(ReadText(Conf(kRepoA)), conf_a);
  EXPECT_EQ(ReadText(Conf(kRepoB)), conf_b);
  struct stat st {};
  ASSERT_EQ(::stat(Conf(kRepoB).c_str(), &st), 0);
  // The mask drops the file type bits. A file written anew and moved into place would get the
  // running account and a default mode, so owner and bits are compared besides the text.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  base::Result<alertchannel::Snapshot> resolved = alertchannel::Decode(Published(), kRealm);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->incidents.at(0).status, "resolved");
  // Still the one mail from the fill: the recovery is published in the snapshot but not mailed.
  EXPECT_EQ(sink_->messages()->size(), 1u);
  EXPECT_EQ(SvnserveCommit(kRepoA, "after").status, 0);
}

TEST_F(AdminCapacityE2E, RefusalsKeepTheirLabelsAndStatuses) {
  // Positional arguments are a usage error.
  Outcome usage = Capacity({"extra"});
  EXPECT_EQ(usage.status, 64);
  EXPECT_TRUE(usage.err.starts_with("usage: torvex-admin [-config path] alert capacity [--settings path] [--dry-run]\n"))
      << usage.err;

  // A dry run measures and prints, and creates nothing.
  Outcome dry = Capacity({"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The first newline is also the last character, so the output is a single line.
  EXPECT_EQ(dry.out.find('\n'), dry.out.size() - 1);
  EXPECT_EQ(dry.out.rfind("[{\"Device\":", 0), 0u) << dry.out;
  EXPECT_FALSE(fs::exists(state_dir_));

  // The run's lock held elsewhere.
  fs::create_directories(state_dir_);
  ::chmod(state_dir_.c_str(), 0700);
  // The file must be there for the holder to open. The holder's block ends before the next run,
  // which then gets past the lock and fails on the realm.
  WriteText(state_dir_ + "/capacity.lock", "", 0600);
  {
    base::Result<LockHolder> holder = LockHolder::Start(state_dir_ + "/capacity.lock");
    ASSERT_TRUE(holder);
    Outcome busy = Capacity({"--scheduled"});
    EXPECT_EQ(busy.status, 75);
    EXPECT_TRUE(busy.err.starts_with("capacity lock: ")) << busy.err;
  }

  // A realm without its record.
  WriteSettings("aaaaaaaa-bbbb-4ccc-8ddd-000000000000");
  Outcome realm = Capacity({"--scheduled"});
  EXPECT_EQ(realm.status, 78);
  EXPECT_TRUE(realm.err.starts_with("capacity recipient realm: ")) << realm.err;
  // The realm is checked before any state is saved, so a wrong recipient leaves no state file
  // behind.
  EXPECT_FALSE(fs::exists(state_dir_ + "/capacity.json"));

  // No settings: silent only when scheduled.
  fs::remove(dir_ + "/etc/capacity-alerts.json");
  // Removed because the steps above created it; otherwise the check that the quiet run makes
  // nothing would mean little.
  fs::remove_all(state_dir_);
  Outcome quiet = Capacity({"--scheduled"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_FALSE(fs::exists(state_dir_));
  Outcome loud = Capacity({});
  EXPECT_EQ(loud.status, 78);
  EXPECT_TRUE(loud.err.starts_with("capacity settings: ")) << loud.err;
}

TEST_F(AdminCapacityE2E, RefusedSecondMailStaysPendingWhileTheSnapshotIsPublished) {
  // A second file system gives a second incident in the same run, and so a second mail.
  const std::string extra = MountTmpfs("extra-fs", "size=4m,nr_inodes=200");
  WriteSettings(kRealm, R"([{"label": "extra", "path": ")" + extra + R"("}])");
  RestartSink(1);
  LeaveFree(1 * kMiB);
  // 3.5 MiB of the 4 MiB are filled, which leaves at most 0.5 MiB free.
  std::ofstream(extra + "/ballast", std::ios::binary) << std::string(3 * kMiB + 512 * 1024, 'x');

  Outcome run = Capacity({"--scheduled"});
  EXPECT_EQ(run.status, 75);
  EXPECT_TRUE(run.err.starts_with("capacity email: ")) << run.err;
  EXPECT_EQ(sink_->messages()->size(), 1u);
  // The failed mail changes the exit status but does not undo the hold.
  EXPECT_EQ(Phase(), "held");
  base::Result<alertchannel::Snapshot> published = alertchannel::Decode(Published(), kRealm);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->incidents.size(), 2u);
  const std::string state = ReadText(state_dir_ + "/capacity.json");
  // The brace after the bracket matters: an empty list would not match, so at least one mail is
  // waiting.
  EXPECT_NE(state.find("\"pending\":[{"), std::string::npos) << state;
}

TEST_F(AdminCapacityE2E, UnfinishedWriterStopsTheCutoverAtDraining) {
  storagewatch::Gate gate{dir_ + "/act"};
  // The test itself registers as a writer and does not finish, so the run cannot see the gate
  // drained.
  base::Result<storagewatch::writerReceipt> writer = gate.beginWriter();
  ASSERT_TRUE(writer);
  LeaveFree(1 * kMiB);
  const std::string head = Tool("svnlook", {"youngest", dir_ + "/svc-repo"});

  Outcome run = Capacity({"--scheduled"});
  EXPECT_EQ(run.status, 75);
  EXPECT_NE(run.err.find("capacity write cutover: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("capacity writer did not acknowledge completion"), std::string::npos);
  EXPECT_EQ(Phase(), "draining");
  // The mail goes out although the cutover fails, so the operator hears of the shortage; the
  // snapshot is not published, as the unchanged head shows.
  EXPECT_EQ(sink_->messages()->size(), 1u);
  EXPECT_EQ(Tool("svnlook", {"youngest", dir_ + "/svc-repo"}), head);
  // The access line still says write: repositories are switched after the writers have finished,
  // not before.
  EXPECT_NE(ReadText(Conf(kRepoA)).find("auth-access = write"), std::string::npos);
  ASSERT_FALSE(gate.finishWriter(*writer));
}

TEST_F(AdminCapacityE2E, LeaseThatNeverEndsStopsTheCutoverAtDraining) {
  // exec replaces the shell with sleep, which keeps the pipe open but never reads it. The lease
  // stays until the fixture kills that process.
  Session deaf(dir_ + "/act/sessions", "exec sleep 600");
  LeaveFree(1 * kMiB);
  const std::string head = Tool("svnlook", {"youngest", dir_ + "/svc-repo"});
  Outcome run = Capacity({"--scheduled"});
  EXPECT_EQ(run.status, 75);
  // The text tells the operator that the run gave up before it touched the repositories' access
  // settings.
  EXPECT_NE(run.err.find("capacity write cutover: policy unchanged: session shutdown not acknowledged"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Phase(), "draining");
  EXPECT_EQ(sink_->messages()->size(), 1u);
  EXPECT_EQ(Tool("svnlook", {"youngest", dir_ + "/svc-repo"}), head);
}

TEST_F(AdminCapacityE2E, RunKilledInsideTheSessionBarrierIsFinishedByTheNextRun) {
  // Reports each revoke byte and stays: the first comes before the gate
  // lock, the second from inside the barrier.
  Session session(dir_ + "/act/sessions",
                  "while read -r -n1 -u3 byte; do echo \"got $byte\"; done");
  LeaveFree(1 * kMiB);
  // Started directly, because Capacity would wait for the end and this test has to act while the
  // run is still going.
  base::Command cmd = NamespaceCommand(AdminArgs({"alert", "capacity", "--scheduled"}));
  cmd.own_process_group = true;
  base::Result<base::Process> run = cmd.start(base::Background());
  ASSERT_TRUE(run);
  EXPECT_EQ(session.Line(), "got R");
  EXPECT_EQ(session.Line(), "got R");
  ASSERT_FALSE(run->signal(SIGKILL));
  (void)run->wait();
  // The phase is on disk and outlives the killed process, which is how the next run learns of the
  // unfinished cutover.
  EXPECT_EQ(Phase(), "draining");

  // The script's loop never leaves by itself, so the lease must be ended here or the next run
  // would wait for it too.
  session.End();
  // With the space back, the next run has to go from draining to open and not complete the hold.
  LeaveFree(0);
  Outcome next = Capacity({"--scheduled"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(Phase(), "open");
  EXPECT_NE(ReadText(Conf(kRepoA)).find("auth-access = write"), std::string::npos);
}

}  // namespace
}  // namespace torvex::e2e
