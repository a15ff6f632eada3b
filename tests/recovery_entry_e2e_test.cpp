// torvex-recovery-entry behind a real sshd: the authorized-keys command of
// the recovery login and the forced command it hands out, over deletion
// archives and recovery keys made by the built worker's deletion and
// recovery preparation.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "internal/servertool/realm_removal_executor.hpp"
#include "pkg/repoworker/recovery_keys.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/storage_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Exercises recovery logins end to end, with a real ssh client against an sshd that asks the
// recovery entry about each offered key. SetUp deletes a repository through the worker, binds a
// new recovery key to that deletion, hands the files to the state account and starts sshd last,
// because all of these must be in place before a login. Tests then send one request on standard
// input through Recovery and compare output and exit status. The status tells which stage refused:
// 255 comes from ssh itself, 69 from an entry rejecting a command or request, 65 from an archive
// that failed its check.
constexpr const char* kRecoveryEntry = TORVEX_RECOVERY_ENTRY_PATH;
constexpr const char* kClientEntry = TORVEX_CLIENT_ENTRY_PATH;
// Shared by the deletion and the preparation of its recovery, and the id a client names in its
// list and get requests.
constexpr const char* kDeleteOp = "44444444-2222-4333-8444-555555555555";
// Well formed, but no test creates an operation with it.
constexpr const char* kOtherOp = "44444444-2222-4333-8444-666666666666";
constexpr const char* kRepo = "cccccccc-1111-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kRealmRepo = "cccccccc-2222-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kRemoval = "77777777-2222-4333-8444-555555555555";
// The whole remote command. The request itself, list or get with its ids, travels on standard
// input.
constexpr const char* kCommand = "torvex recovery-v1";
constexpr const char* kRejected = "torvex-recovery-entry: rejected command\n";

std::string ReadFile(const std::string& path) {
  // A file that can't be opened yields an empty string, not an error. Binary mode keeps dump bytes
  // unchanged for the comparisons.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns the sshd under test and the two key pairs. A failure part way through SetUp can leave sshd_
// empty.
class RecoveryEntryE2E : public StorageE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for sshd and the accounts";
    // A machine where the accounts can't be set up skips the tests instead of failing them.
    base::Result<StateAccount> account = EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    // StrictModes refuses key files below the sticky /tmp.
    fixture_parent_ = "/var/lib";
    // The parent directory has to be chosen before this call, which creates the tree below it.
    StorageE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(base::testing::StageProgram(kRecoveryEntry, dir_ + "/libexec"));
    ASSERT_TRUE(base::testing::StageProgram(kClientEntry, dir_ + "/libexec"));
    // Runs before the ChownTree calls, so the archive, manifest and key record it creates are
    // handed to the state account with the rest. Its fatal assertions return only from the helper,
    // hence the check after it.
    DeleteWithRecovery();
    if (HasFatalFailure()) return;

    // The configuration is root's, read through _torvex-public.
    struct group* pub = ::getgrnam("_torvex-public");
    ASSERT_NE(pub, nullptr);
    // Modes 0750 and 0640 let members of the group enter the directory and read the file but
    // change neither; other accounts get nothing.
    ASSERT_EQ(::chown((dir_ + "/etc").c_str(), 0, pub->gr_gid), 0);
    ASSERT_EQ(::chmod((dir_ + "/etc").c_str(), 0750), 0);
    ASSERT_EQ(::chown((dir_ + "/etc/server.json").c_str(), 0, pub->gr_gid), 0);
    ASSERT_EQ(::chmod((dir_ + "/etc/server.json").c_str(), 0640), 0);
    // A client key with the client entry as its forced command.
    client_key_ = dir_ + "/client-key";
    // The empty passphrase keeps ssh from prompting during the tests.
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", client_key_});
    // Options and key must form one line, and the public key file supplies the line end. The
    // restrict option switches off terminals and forwarding for this key, and command replaces
    // whatever the client asks to run.
    WriteText(dir_ + "/act/authorized_keys",
              "restrict,command=\"/usr/local/libexec/torvex/torvex-client-entry\" " +
                  ReadFile(client_key_ + ".pub"),
              0600);
    // The etc and libexec directories are left out on purpose: sshd refuses to run an
    // authorized-keys command that isn't owned by root.
    for (const char* owned : {"act", "results", "repos", "svc-repo"}) {
      ChownTree(dir_ + "/" + owned, account_);
    }
    // For the recovery login no key file is consulted, so the command alone decides; sshd passes
    // it the key type as %t and the base64 key as %k. It runs as the state account, which may not
    // log in itself. A Match block reaches to the next Match or the end, so a global option added
    // at the end would apply to the recovery login only.
    sshd_.emplace(dir_,
                  "AuthorizedKeysFile none\nStrictModes yes\nUsePAM yes\n"
                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                  "PubkeyAuthentication yes\nPermitUserEnvironment no\nPermitRootLogin no\n"
                  "DenyUsers _torvex-state _torvex-links\n"
                  "Match User _torvex-client,_torvex-data\n  AuthorizedKeysFile " +
                      dir_ + "/act/authorized_keys\n"
                      "Match User _torvex-recovery\n  AuthorizedKeysFile none\n"
                      "  AuthorizedKeysCommand /usr/local/libexec/torvex/torvex-recovery-entry "
                      "authorize %t %k\n"
                      "  AuthorizedKeysCommandUser _torvex-state\n"
                      "  PermitTTY no\n  AllowTcpForwarding no\n  AllowAgentForwarding no\n"
                      "  AllowStreamLocalForwarding no\n  X11Forwarding no\n  PermitTunnel no\n");
    ASSERT_TRUE(sshd_->running());
  }

  void TearDown() override {
    // The server is stopped before the base tears down the tree it was started from.
    sshd_.reset();
    StorageE2E::TearDown();
  }

  // A repository of the realm deleted through the built worker, and its
  // recovery prepared with a new recovery key.
  void DeleteWithRecovery() {
    repoworker::testing::AuthorityRecords records(wc());
    // The record in the service repository and the repository on disk have to carry the same id,
    // or the deletion would have nothing to act on.
    records.Repository(kRepo, kRealm, "active", "");
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "seed", wc()});
    const std::string repo = dir_ + "/repos/" + kRepo;
    Tool("svnadmin", {"create", repo});
    WriteText(dir_ + "/seed/a.txt", std::string(200000, 'a') + "\n");
    Tool("svn", {"import", "-q", "-m", "first", dir_ + "/seed", "file://" + repo + "/one"});
    // The deletion and the preparation below name the same operation but have different request
    // ids, so the second is a new ticket about the first.
    Outcome deleted = RunInstalled({TORVEX_WORKER_PATH, "repository-control", kClient},
                                   Ticket("DELETE_REPOSITORY", R"({"repo_id":")" + std::string(kRepo) +
                                                                   "\"}",
                                          kDeleteOp, "55555555-2222-4333-8444-555555555555"));
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    ASSERT_EQ(ParseLine(deleted.out).status, "ok") << deleted.out;
    recovery_key_ = dir_ + "/recovery-key";
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", recovery_key_});
    std::string public_key = ReadFile(recovery_key_ + ".pub");
    // ssh-keygen ends the file with a line break, which would be invalid inside the JSON string.
    public_key.pop_back();
    Outcome prepared = RunInstalled(
        {TORVEX_WORKER_PATH, "repository-control", kClient},
        Ticket("PREPARE_REPOSITORY_RECOVERY",
               R"({"repo_id":")" + std::string(kRepo) + R"(","recovery_public_key":")" +
                   public_key + "\"}",
               kDeleteOp, "55555555-2222-4333-8444-000000000007"));
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    ASSERT_EQ(ParseLine(prepared.out).status, "ok") << prepared.out;
  }

  // A second repository of the realm, then the realm's own removal with
  // its mailed code, as the worker runs it: the repository is deleted
  // under the id derived from the removal and the recovery key bound to
  // the removal's manifest. The recovery key's private file.
  std::string RemoveRealm() {
    // These files and the new repository are written by root after SetUp handed the trees over,
    // which is why ownership is passed on once more below.
    repoworker::testing::AuthorityRecords records(wc());
    records.Repository(kRealmRepo, kRealm, "active", "");
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "seed", wc()});
    const std::string repo = dir_ + "/repos/" + kRealmRepo;
    Tool("svnadmin", {"create", repo});
    Tool("svn", {"mkdir", "-q", "-m", "first", "file://" + repo + "/docs"});
    const std::string key = dir_ + "/removal-key";
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key});
    std::string public_key = ReadFile(key + ".pub");
    public_key.pop_back();
    // Covers the secrets too, because here the worker runs as the state account and has to read
    // them itself. Root-owned files left in the repositories would stop it from writing.
    for (const char* owned : {"act", "results", "repos", "svc-repo", "secrets"}) {
      ChownTree(dir_ + "/" + owned, account_);
    }
    // The data authz file is replaced in place, beside the root-owned etc
    // and libexec.
    EXPECT_EQ(::chown(dir_.c_str(), account_.uid, account_.gid), 0);
    if (fs::exists(dir_ + "/repos-authz")) ChownTree(dir_ + "/repos-authz", account_);
    // The worker as the client entry starts it: the state account.
    auto send = [&](const std::string& type, const std::string& payload, const std::string& id) {
      // The prefix switches to the state account; the variable assignment and the worker's command
      // line follow it. Temporary files go to results, a directory this account owns and can write
      // to.
      std::vector<std::string> argv = AsStateAccount("_torvex-client");
      argv.insert(argv.end(), {"TMPDIR=" + dir_ + "/results", kInstalledWorker,
                               "repository-control", kClient});
      base::Command cmd = ServerNamespaceCommand(dir_, argv);
      // Both tickets belong to the removal operation; only their request ids differ.
      cmd.stdin_from = base::Input::Bytes(Ticket(type, payload, kRemoval, id));
      Outcome o = RunCommand(cmd);
      EXPECT_EQ(o.status, 0) << o.err;
      return ParseLine(o.out);
    };
    control::v1::Result requested =
        send("REALM_REMOVE_REQUEST",
             R"({"notification_email":"owner@example.org","erasure_requested":false,)"
             R"("recovery_public_key":")" + public_key + "\"}",
             "88888888-2222-4333-8444-000000000001");
    EXPECT_EQ(requested.status, "ok") << (requested.error ? requested.error->message : "");
    // Only the root is set, since the store is used for nothing but the path of the mail job.
    repoworker::RealmRemovalStore store;
    store.Root = dir_ + "/results/realm-removals";
    base::Result<repoworker::RealmRemovalMailJob> job =
        repoworker::loadMail(store.mailPath(kRemoval));
    EXPECT_TRUE(job) << job.error().text();
    // Without a code there is nothing to confirm. The failure is already recorded, and callers
    // must check HasFailure before they rely on the removal.
    if (!job) return key;
    control::v1::Result confirmed = send("REALM_REMOVE_CONFIRM", R"({"otp":")" + job->otp + "\"}",
                                         "88888888-2222-4333-8444-000000000002");
    EXPECT_EQ(confirmed.status, "ok") << (confirmed.error ? confirmed.error->message : "");
    return key;
  }

  Outcome Recovery(const std::string& command, const std::string& input = "",
                   const std::vector<std::string>& options = {},
                   const std::string& key = "") {
    // An empty key argument selects the recovery key made in SetUp.
    base::Command cmd =
        sshd_->LoginCommand(key.empty() ? recovery_key_ : key, "_torvex-recovery", command);
    // Options go before the destination.
    auto at = std::find(cmd.args.begin(), cmd.args.end(), "_torvex-recovery@127.0.0.1");
    // ssh takes whatever follows the destination as the remote command, so an option placed there
    // would be sent to the server instead of being obeyed.
    cmd.args.insert(at, options.begin(), options.end());
    cmd.stdin_from = base::Input::Bytes(input);
    Outcome r = RunCommand(cmd);
    constexpr std::string_view kNoHome = "Could not chdir to home directory ";
    // Drops the one line about the account's missing home directory, because several tests compare
    // the error output exactly. If that line had no end, find gives npos, adding one wraps to 0,
    // and nothing is erased.
    if (r.err.starts_with(kNoHome)) r.err.erase(0, r.err.find('\n') + 1);
    return r;
  }

  // An unreadable manifest marks the test failed and comes back empty, so callers check the
  // archive count or use at() before they touch an entry.
  repoworker::RecoveryManifest Manifest() {
    base::Result<repoworker::RecoveryManifest> m =
        repoworker::RecoveryManifestStore{dir_ + "/results/recovery-manifests"}.Load(kDeleteOp);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : repoworker::RecoveryManifest{};
  }
  // A repository deleted on its own is archived under the operation id of its ticket. One deleted
  // by a realm removal has a derived id there instead.
  std::string Dump() const {
    return dir_ + "/results/deleted-repositories/" + std::string(kRepo) + "-" + kDeleteOp +
           ".svndump";
  }

  StateAccount account_;
  // Optional because the server can't start before its configuration, keys and archives exist.
  std::optional<Sshd> sshd_;
  // Paths of private key files; the public half lies beside each with .pub added.
  std::string recovery_key_, client_key_;
};

TEST_F(RecoveryEntryE2E, ListAndGetOverSSH) {
  const repoworker::RecoveryManifest manifest = Manifest();
  ASSERT_EQ(manifest.archives.size(), 1u);
  const repoworker::RecoveryArchive& archive = manifest.archives[0];

  Outcome list = Recovery(kCommand, "list " + std::string(kDeleteOp) + "\n");
  ASSERT_EQ(list.status, 0) << list.err;
  // The reply is the stored manifest as one line of compact JSON with a line break, so the
  // expected text is built from the file on disk and compared byte for byte.
  base::Result<std::string> want = base::json::EncodeCompact(manifest, base::json::Html::kKeep);
  ASSERT_TRUE(want);
  EXPECT_EQ(list.out, *want + "\n");

  Outcome get =
      Recovery(kCommand, "get " + std::string(kDeleteOp) + " " + archive.archive_id + "\n");
  ASSERT_EQ(get.status, 0) << get.err;
  // Size and digest hold the download to what the manifest promised, and the last comparison holds
  // it to the dump on disk.
  EXPECT_EQ(static_cast<std::int64_t>(get.out.size()), archive.size);
  EXPECT_EQ(base::Sha256Hex(get.out), archive.sha256);
  EXPECT_EQ(get.out, ReadFile(Dump()));

  // The id is well formed and the key is valid for its own operation, so what is refused here is
  // the pairing of the two. Standard output stays empty.
  Outcome other = Recovery(kCommand, "list " + std::string(kOtherOp) + "\n");
  EXPECT_EQ(other.status, 69);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "torvex recovery: rejected request\n");
}

TEST_F(RecoveryEntryE2E, ARealmRemovalsArchiveThroughTheDerivedID) {
  const std::string key = RemoveRealm();
  // RemoveRealm reports with non-fatal checks and returns the key path regardless, so going on
  // after a failure would only add misleading errors.
  if (HasFailure()) return;
  base::Result<repoworker::RecoveryManifest> manifest =
      repoworker::RecoveryManifestStore{dir_ + "/results/recovery-manifests"}.Load(kRemoval);
  ASSERT_TRUE(manifest) << manifest.error().text();
  // One entry: the repository deleted in SetUp belongs to another operation and must not show up
  // in the removal's manifest.
  ASSERT_EQ(manifest->archives.size(), 1u);
  const repoworker::RecoveryArchive& archive = manifest->archives[0];
  EXPECT_EQ(archive.repo_id, kRealmRepo);
  // The client asks by removal id, but the dump lies under an id derived from the removal and the
  // repository. The entry has to get from one to the other for the get below to work.
  const std::string derived = servertool::realmRemovalDeletionID(kRemoval, kRealmRepo);
  ASSERT_TRUE(fs::exists(dir_ + "/results/deleted-repositories/" + std::string(kRealmRepo) + "-" +
                         derived + ".svndump"));

  Outcome list = Recovery(kCommand, "list " + std::string(kRemoval) + "\n", {}, key);
  ASSERT_EQ(list.status, 0) << list.err;
  Outcome get = Recovery(kCommand, "get " + std::string(kRemoval) + " " + archive.archive_id + "\n",
                         {}, key);
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(static_cast<std::int64_t>(get.out.size()), archive.size);
  EXPECT_EQ(base::Sha256Hex(get.out), archive.sha256);
  // Each key opens only its own operation.
  Outcome other = Recovery(kCommand, "list " + std::string(kDeleteOp) + "\n", {}, key);
  // This operation exists, yet status and text are the same as for an id that was never used. A
  // key holder can't learn from the answer which operations there are.
  EXPECT_EQ(other.status, 69);
  EXPECT_EQ(other.err, "torvex recovery: rejected request\n");
}

TEST_F(RecoveryEntryE2E, OnlyTheRecoveryRequestRunsAndNoShellNorForwarding) {
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> options;
  };
  // The second case shows that the command must match as a whole: a request appended to it is not
  // accepted. The third would normally ask for a login shell.
  const std::vector<Case> cases = {
      {"another command", "/bin/sh -c id", {}},
      {"the command with a request in it", "torvex recovery-v1 list", {}},
      {"no command", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a valid request on standard input, so the rejection can be due to the command
    // alone.
    Outcome run = Recovery(c.command, "list " + std::string(kDeleteOp) + "\n", c.options);
    EXPECT_EQ(run.status, 69);
    // The id program prints "uid=", so finding it would mean that the requested command ran.
    EXPECT_EQ(run.out.find("uid="), std::string::npos);
    EXPECT_NE(run.err.find(kRejected), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // A forced terminal is refused, and the client then closes the session
  // without running anything.
  Outcome tty = Recovery("", "", {"-tt"});
  // 255 is the client's own failure status. A forced command that had run and rejected the request
  // would have given 69.
  EXPECT_EQ(tty.status, 255);
  EXPECT_EQ(tty.out, "");
  EXPECT_NE(tty.err.find("PTY allocation request failed"), std::string::npos) << tty.err;
  // A stdio forward is a direct-tcpip channel, which the login refuses.
  Outcome forward = Recovery("", "", {"-W", "127.0.0.1:" + std::to_string(sshd_->port())});
  // The target is sshd's own port, where something is certainly listening, so the failure can't be
  // mistaken for a closed port. A working forward would have printed the server's "SSH-" banner.
  EXPECT_EQ(forward.status, 255);
  EXPECT_EQ(forward.out.find("SSH-"), std::string::npos) << forward.out;
  EXPECT_NE(forward.err.find("stdio forwarding failed"), std::string::npos) << forward.err;

  // The client key reaches the client entry, not the recovery door, and
  // the recovery key opens no client login.
  Outcome client = sshd_->Login(client_key_, "_torvex-client", "bogus");
  // Status 69 and this text show that the key was accepted and the client entry ran. In the two
  // crossed logins below the status is 255, because the key itself is turned away.
  EXPECT_EQ(client.status, 69);
  EXPECT_EQ(client.err, "torvex-client-entry: rejected command\n");
  EXPECT_EQ(Recovery(kCommand, "list " + std::string(kDeleteOp), {}, client_key_).status, 255);
  EXPECT_EQ(sshd_->Login(recovery_key_, "_torvex-client", kCommand).status, 255);
}

TEST_F(RecoveryEntryE2E, LocalForwardingIsRefused) {
  // ssh -N -L: the listener is the client's own; what the login refuses is
  // the channel each connection through it asks for.
  const int local = FreePort();
  // Built by hand instead of through Recovery, which waits for the command to end; this ssh has to
  // stay up while the test connects.
  base::Command cmd = sshd_->LoginCommand(recovery_key_, "_torvex-recovery", "");
  // -N asks for no remote command, so the forwarding is tested without the forced command ending
  // the session. The far end is again sshd's own port.
  const std::vector<std::string> options = {
      "-N", "-L", std::to_string(local) + ":127.0.0.1:" + std::to_string(sshd_->port())};
  cmd.args.insert(std::find(cmd.args.begin(), cmd.args.end(), "_torvex-recovery@127.0.0.1"),
                  options.begin(), options.end());
  cmd.own_process_group = true;
  base::Result<base::Process> ssh = cmd.start(base::Background());
  ASSERT_TRUE(ssh) << ssh.error().text();
  // Failed assertions return early from the test, so the background ssh is stopped by a
  // destructor. It refers to the process held by ssh, which is declared earlier and therefore
  // outlives it.
  struct Stopper {
    base::Process& p;
    ~Stopper() { Stop(p, "ssh -N -L"); }
  } stopper{*ssh};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // ssh opens its local listener after it has authenticated, so a port that accepts also shows
  // that the key was good. Polls every 50 ms for up to ten seconds.
  while (!Accepts(local)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "ssh -L never listened";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  base::Fd sock(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(local));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds even though forwarding is refused, because the near end is the ssh client. The
  // refusal shows up only when data is read.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const timeval wait{5, 0};
  // Without a limit a connection that stays open but silent would block the test forever.
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  char buf[64];
  // 0 means the connection was closed, and a negative value means an error or the five seconds
  // running out; both count as refused. The message clamps n to 0, because a negative length would
  // become a huge one.
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A forward that worked would show sshd's own banner.
  EXPECT_LE(n, 0) << "the forwarded connection reached sshd: " << std::string(buf, std::max<ssize_t>(n, 0));
}

TEST_F(RecoveryEntryE2E, AChangedDumpIsNotSent) {
  const repoworker::RecoveryArchive archive = Manifest().archives.at(0);
  std::string bytes = ReadFile(Dump());
  // Flips the lowest bit of the middle byte, turning an 'a' (0x61) into 0x60, for example. The
  // length stays the same, so the digest is what has to catch it.
  bytes[bytes.size() / 2] ^= 1;
  WriteText(Dump(), bytes, 0600);
  // The file must belong to the state account again; otherwise a denied read could be mistaken for
  // the failed check.
  ChownTree(dir_ + "/results", account_);
  Outcome get =
      Recovery(kCommand, "get " + std::string(kDeleteOp) + " " + archive.archive_id + "\n");
  EXPECT_EQ(get.status, 65);
  // Not a single byte is sent, so the dump has to be checked to its end before the download
  // starts.
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err.rfind("torvex recovery archive: ", 0), 0u) << get.err;
}

TEST_F(RecoveryEntryE2E, AfterTheDownloadWindowSshdRefusesTheKey) {
  // Shows that the key works before its record is changed. The request is accepted without a final
  // line break too.
  ASSERT_EQ(Recovery(kCommand, "list " + std::string(kDeleteOp)).status, 0);
  // The key record as it stands once its window has closed.
  const std::string path = dir_ + "/results/recovery-keys/" + std::string(kDeleteOp) + ".json";
  // The existing record is changed rather than built anew, so the key and its binding stay intact
  // and the times are the only difference.
  base::Result<repoworker::RecoveryKeyRecord> record = repoworker::decodeRecoveryKey(ReadFile(path));
  ASSERT_TRUE(record);
  const base::Time now = base::Clock::SystemNow();
  // Both times move back to keep the window in order: at 12:00 the record says created at 10:00
  // and open until 11:00.
  record->created_at = now.add(-std::chrono::hours(2));
  record->download_until = now.add(-std::chrono::hours(1));
  ASSERT_FALSE(repoworker::atomicJSON(path, *record));
  ChownTree(dir_ + "/results", account_);
  // sshd isn't restarted: it runs the authorized-keys command for each login, so the changed
  // record counts at once.
  Outcome refused = Recovery(kCommand, "list " + std::string(kDeleteOp));
  // 255 and not 69: the key fails at authentication, before a forced command could run.
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace torvex::e2e
