// torvex-mobile-v1 as sshd runs it: the forced command of a mobile key in
// the rendered authorized_keys for both login names of the state account,
// with the fixture configuration over /etc/torvex, the built entry where
// activation.mobile_entry_path points and the ledger over
// /var/torvex-mobile. The device side is a small client of its own that
// frames each request and sends it through ssh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_testing.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/hash.hpp"
#include "internal/mobileworker/ledger.hpp"
#include "internal/mobileworker/zip_testing.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/fingerprint.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntry = TORVEX_MOBILE_ENTRY_PATH;
constexpr const char* kDevice = "22222222-2222-4333-8444-555555555555";
constexpr const char* kDeviceOperation = "33333333-2222-4333-8444-555555555555";
constexpr const char* kRepoID = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* kOutsideRepo = "a0000000-0000-4000-8000-00000000000b";
constexpr base::Duration kLargeBound = std::chrono::seconds(180);

std::string ReadText(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return "";
  base::Result<std::string> text = base::ReadAll(fd->get(), 1 << 30);
  return text ? *text : "";
}

// One request frame as a device writes it: magic, header length, header.
std::string Frame(const std::string& request_id, const std::string& op,
                  const std::string& payload) {
  const std::string header = R"({"schema":"torvex.mobile/v1","request_id":")" + request_id +
                             R"(","operation":")" + op + R"(","payload":)" + payload + "}";
  return "TORVEX-MOBILE/1\n" + std::to_string(header.size()) + "\n" + header;
}

// A response as the device reads it.
struct Reply {
  int status = -1;
  std::string header;   // the JSON header
  std::string payload;  // what followed it
  std::string err;
  [[nodiscard]] bool ok() const { return header.find(R"("status":"ok")") != std::string::npos; }
  [[nodiscard]] bool has(const std::string& text) const {
    return header.find(text) != std::string::npos;
  }
};

Reply Parse(int status, const std::string& out, const std::string& err) {
  Reply r;
  r.status = status;
  r.err = err;
  const std::string magic = "TORVEX-MOBILE-RESULT/1\n";
  if (!out.starts_with(magic)) {
    r.header = out.substr(0, 200);
    return r;
  }
  const std::size_t nl = out.find('\n', magic.size());
  if (nl == std::string::npos) return r;
  const std::size_t length = std::stoul(out.substr(magic.size(), nl - magic.size()));
  r.header = out.substr(nl + 1, length);
  r.payload = out.substr(nl + 1 + length);
  return r;
}

// Bytes whose every 8-byte word holds its own offset.
std::string OffsetBytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    const std::uint64_t v = at;
    std::memcpy(out.data() + at, &v, 8);
  }
  return out;
}

class MobileEntryE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for sshd and the accounts";
    base::Result<StateAccount> account = EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    // StrictModes refuses an authorized_keys file below the sticky /tmp.
    fixture_parent_ = "/var/lib";
    WorkerE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string config = ReadText(dir_ + "/etc/server.json");
    const std::string anchor = "\"client_entry_path\": ";
    config.insert(config.find(anchor),
                  "\"mobile_entry_path\": \"/usr/local/libexec/torvex/torvex-mobile-v1\", ");
    config.insert(config.rfind('}'),
                  ",\"mobile\": {\"temp_root\": \"" + dir_ + "/mobile-tmp\"}\n");
    WriteText(dir_ + "/etc/server.json", config);
    fs::create_directories(dir_ + "/libexec");
    ASSERT_TRUE(base::testing::StageProgram(kEntry, dir_ + "/libexec", "torvex-mobile-v1"));
    fs::create_directories(dir_ + "/log");
    WriteText(dir_ + "/libexec/torvex-worker",
              "#!/bin/sh\n{ echo \"argv=$*\"; env; } > " + dir_ + "/log/worker\n", 0755);
    fs::create_directories(dir_ + "/var-mobile/ledger");
    fs::create_directories(dir_ + "/mobile-tmp");
    ASSERT_EQ(::chmod((dir_ + "/var-mobile/ledger").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir_ + "/mobile-tmp").c_str(), 0700), 0);

    Seed(kRepoID);
    Seed(kOutsideRepo);
    key_ = PairDevice({{kRepoID, "rw", ""}});
    ASSERT_EQ(::chown(dir_.c_str(), account_.uid, account_.gid), 0);
    for (const char* owned : {"act", "results", "repos", "svc-repo", "secrets", "log",
                              "var-mobile", "mobile-tmp"}) {
      ChownTree(dir_ + "/" + owned, account_);
    }
    sshd_.emplace(dir_, ClientLoginsSshdConfig(dir_));
    ASSERT_TRUE(sshd_->running());
  }

  void TearDown() override {
    sshd_.reset();
    WorkerE2E::TearDown();
  }

  // A repository with its canonical record, owned by the realm.
  void Seed(const std::string& repo_id) {
    repoworker::testing::AuthorityRecords records(wc());
    records.Repository(repo_id, kRealm, "active");
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "seed", wc()});
    const std::string repo = dir_ + "/repos/" + repo_id;
    Tool("svnadmin", {"create", repo});
    WriteText(dir_ + "/seed/readme.txt", "hello\n");
    Tool("svn", {"import", "-q", "-m", "first", dir_ + "/seed", "file://" + repo + "/docs"});
    Tool("svn", {"mkdir", "-q", "-m", "uploads", "file://" + repo + "/mobile-uploads"});
  }

  // Stages, proves and publishes a mobile activation as pairing does; the
  // private key file.
  std::string PairDevice(const std::vector<onboarding::MobileRepositoryGrant>& grants) {
    base::Result<serverconfig::Config> config =
        serverconfig::LoadFor(dir_ + "/etc/server.json", serverconfig::SecretActivation);
    EXPECT_TRUE(config) << config.error().text();
    if (!config) return "";
    base::Result<activation::Manager> m = activation::New(nullptr, config->Activation);
    EXPECT_TRUE(m) << m.error().text();
    if (!m) return "";
    const std::string key = dir_ + "/device-key";
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "phone", "-f", key});
    onboarding::ActivationGrant g;
    g.OperationID = kDeviceOperation;
    g.ClientID = kDevice;
    g.RealmID = kRealm;
    g.Kind = "mobile";
    g.Repositories = grants;
    g.DeployRequestID = kRequest;
    g.InstallationPublicKey = ReadText(key + ".pub");
    while (!g.InstallationPublicKey.empty() && g.InstallationPublicKey.back() == '\n') {
      g.InstallationPublicKey.pop_back();
    }
    base::Result<sshkey::ParsedAuthorizedKey> parsed =
        sshkey::ParseAuthorizedKey(g.InstallationPublicKey);
    EXPECT_TRUE(parsed);
    if (parsed) g.InstallationFingerprint = sshkey::FingerprintSHA256(parsed->key.key_blob);
    g.ExpiresAt = base::Clock::SystemNow().add(std::chrono::hours(1));
    EXPECT_FALSE(m->Stage(g)) << "stage";
    EXPECT_FALSE(m->RecordProof(g.OperationID, g.ClientID)) << "proof";
    base::Result<std::int64_t> rev = m->Publish(base::Background(), g);
    EXPECT_TRUE(rev) << (rev ? "" : rev.error().text());
    return key;
  }

  // One ssh login with `input` from a file and the output into one, so
  // that large transfers stay out of memory.
  Reply Send(const std::string& input, const std::string& login = "_torvex-client",
             const std::string& command = "torvex-mobile-v1",
             const std::vector<std::string>& ssh_options = {}) {
    const std::string in_path = dir_ + "/send.in";
    const std::string out_path = dir_ + "/send.out";
    WriteText(in_path, input, 0600);
    base::Result<base::Fd> in = base::OpenFile(in_path, O_RDONLY);
    base::Result<base::Fd> out = base::OpenFile(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(in && out);
    base::Command cmd = sshd_->LoginCommand(key_, login, command);
    const auto user = std::find(cmd.args.begin(), cmd.args.end(), login + "@127.0.0.1");
    cmd.args.insert(user, ssh_options.begin(), ssh_options.end());
    cmd.stdin_from = base::Input::FromFd(in->get());
    cmd.stdout_to = base::Output::ToFd(out->get());
    cmd.stderr_to = base::Output::Capture(1 << 16);
    cmd.own_process_group = true;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLargeBound);
    base::Result<base::CommandResult> r = cmd.run(ctx);
    cancel();
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r) return {};
    EXPECT_FALSE(r->state.context_error) << "ssh still running after 180 s; killed";
    (void)out->close();
    return Parse(r->state.exit_code, ReadText(out_path), r->stderr_data);
  }

  // sshd again, for a mount or binding made below the fixture after it
  // started: its namespace holds what existed when it began.
  void RestartSshd() {
    sshd_.reset();
    sshd_.emplace(dir_, ClientLoginsSshdConfig(dir_));
    ASSERT_TRUE(sshd_->running());
  }

  // A stand-in svn on /usr/local/bin that runs the real one and, after a
  // commit (the entry puts --non-interactive first) while <dir>/kill-after-commit exists, removes the flag and
  // SIGKILLs its parent: the mobile process, before it records the answer.
  // With <dir>/kill-before-commit it kills its parent instead of committing.
  void StandInSvn() {
    fs::create_directories(dir_ + "/local-bin");
    WriteText(dir_ + "/local-bin/svn",
              "#!/bin/sh\n"
              "if [ \"$2\" = commit ] && [ -e " + dir_ + "/kill-before-commit ]; then\n"
              "  rm -f " + dir_ + "/kill-before-commit\n  kill -KILL $PPID\n  exit 1\nfi\n"
              "/usr/bin/svn \"$@\"\nrc=$?\n"
              "if [ \"$2\" = commit ] && [ -e " + dir_ + "/kill-after-commit ]; then\n"
              "  rm -f " + dir_ + "/kill-after-commit\n  kill -KILL $PPID\nfi\nexit $rc\n",
              0755);
    ChownTree(dir_ + "/local-bin", account_);
    RestartSshd();
  }

  std::string ReadFrame(const std::string& request_id, const std::string& path) {
    return Frame(request_id, "READ_OBJECT",
                 std::string(R"({"repo_id":")") + kRepoID + R"(","path":")" + path + R"("})");
  }
  // The UPLOAD_OBJECT header of `bytes` as "mobile-uploads/<filename>".
  static std::string UploadHeader(const std::string& request_id, const std::string& filename,
                                  const std::string& bytes) {
    return Frame(request_id, "UPLOAD_OBJECT",
                 std::string(R"({"repo_id":")") + kRepoID +
                     R"(","parent_path":"mobile-uploads","filename":")" + filename +
                     R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" +
                     base::Sha256Hex(bytes) + R"("})");
  }
  std::string StatusFrame(const std::string& request_id, const std::string& target) {
    return Frame(request_id, "GET_OPERATION_STATUS",
                 R"({"target_request_id":")" + target + R"("})");
  }
  // A file committed straight into the repository, as root, then handed back
  // to the state account.
  void CommitFile(const std::string& name, const std::string& bytes) {
    const std::string repo = dir_ + "/repos/" + kRepoID;
    fs::create_directories(dir_ + "/import");
    WriteText(dir_ + "/import/" + name, bytes);
    Tool("svn", {"import", "-q", "-m", "add", dir_ + "/import/" + name,
                 "file://" + repo + "/docs/" + name});
    ChownTree(repo, account_);
  }
  std::string PoolDir() const { return dir_ + "/mobile-tmp/torvex-mobile-reads-v1"; }
  // The read jobs in the pool.
  std::vector<std::string> PoolJobs() const {
    std::vector<std::string> jobs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PoolDir(), ec)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("read-")) jobs.push_back(name);
    }
    return jobs;
  }
  // Polls `done` every 10 ms for at most 10 s.
  static bool Within10s(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // The entry behind a wrapper that leaves its process id in <dir>/mobile.pid
  // and execs it, so that a test can kill the very process serving a login.
  void WrapEntry() {
    const std::string entry = dir_ + "/libexec/torvex-mobile-v1";
    fs::rename(entry, entry + ".bin");
    WriteText(entry,
              "#!/bin/sh\necho $$ > " + dir_ + "/mobile.pid\n"
              "exec /usr/local/libexec/torvex/torvex-mobile-v1.bin \"$@\"\n",
              0755);
    ASSERT_EQ(::chown(entry.c_str(), account_.uid, account_.gid), 0);
  }
  // The process WrapEntry recorded, once it has.
  pid_t EntryPid() {
    const std::string path = dir_ + "/mobile.pid";
    std::string text;
    Within10s([&] {
      text = ReadText(path);
      return !text.empty() && text.back() == '\n';
    });
    EXPECT_FALSE(text.empty()) << "no mobile process within 10 s";
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // A login started with standard input and output on the descriptors given.
  base::Result<base::Process> StartLogin(const base::Context& ctx, int in, int out) {
    base::Command cmd = sshd_->LoginCommand(key_, "_torvex-client", "torvex-mobile-v1");
    cmd.stdin_from = base::Input::FromFd(in);
    cmd.stdout_to = base::Output::ToFd(out);
    cmd.stderr_to = base::Output::Discard();
    cmd.own_process_group = true;
    return cmd.start(ctx);
  }
  void SetReadSpoolBudget(std::int64_t bytes) {
    std::string config = ReadText(dir_ + "/etc/server.json");
    const std::string anchor = "\"temp_root\": ";
    config.insert(config.find(anchor),
                  "\"max_read_spool_size\": " + std::to_string(bytes) + ", ");
    WriteText(dir_ + "/etc/server.json", config);
  }

  std::string Youngest(const std::string& repo_id = kRepoID) {
    return Tool("svnlook", {"youngest", dir_ + "/repos/" + repo_id});
  }

  StateAccount account_;
  std::string key_;
  std::optional<Sshd> sshd_;
};

TEST_F(MobileEntryE2E, BothLoginNamesReachTheEntryAndNothingElse) {
  for (const char* login : {"_torvex-client", "_torvex-data"}) {
    SCOPED_TRACE(login);
    Reply r = Send(Frame("44444444-2222-4333-8444-000000000001", "LIST_REPOSITORIES", "{}"), login);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.ok()) << r.header;
    EXPECT_TRUE(r.has(std::string(R"("repo_id":")") + kRepoID)) << r.header;
    EXPECT_FALSE(r.has(kOutsideRepo)) << r.header;
    EXPECT_TRUE(r.has(R"("access":"rw")")) << r.header;
  }
  for (const char* command : {"torvex-mobile-v1 ", "torvex-mobile-v1 x", "", "sh", "id"}) {
    SCOPED_TRACE(std::string("command ") + command);
    Reply r = Send("", "_torvex-client", command);
    EXPECT_EQ(r.status, 69) << r.err;
    EXPECT_EQ(r.header, "");
    EXPECT_NE(r.err.find("torvex-mobile-v1: rejected command"), std::string::npos) << r.err;
  }
  // A pairing step runs the worker with its two arguments and no
  // environment.
  Reply r = Send("", "_torvex-client", "torvex-mobile-proof/v1");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string worker = ReadText(dir_ + "/log/worker");
  EXPECT_NE(worker.find(std::string("argv=mobile-proof ") + kDeviceOperation + " " + kDevice),
            std::string::npos)
      << worker;
  EXPECT_EQ(worker.find("PATH="), std::string::npos) << worker;
}

// The key's line allows no terminal and no forward (a remote one is
// refused while the session starts), and the device's environment reaches
// nothing.
TEST_F(MobileEntryE2E, NoTerminalForwardOrEnvironment) {
  Reply tty = Send("", "_torvex-client", "", {"-tt"});
  EXPECT_TRUE(tty.status == 69 || tty.status == 255) << tty.status << ": " << tty.err;
  EXPECT_NE(tty.err.find("PTY allocation request failed"), std::string::npos) << tty.err;
  EXPECT_EQ(tty.header, "");
  const int port = FreePort();
  Reply forward = Send("", "_torvex-client", "torvex-mobile-v1",
                       {"-o", "ExitOnForwardFailure=yes", "-R",
                        "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" +
                            std::to_string(sshd_->port())});
  EXPECT_EQ(forward.status, 255) << forward.err;
  EXPECT_NE(forward.err.find("forwarding"), std::string::npos) << forward.err;
  Reply env = Send(Frame("44444444-2222-4333-8444-000000000009", "LIST_REPOSITORIES", "{}"),
                   "_torvex-client", "torvex-mobile-v1",
                   {"-o", "SetEnv=PATH=" + dir_ + "/nowhere"});
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_TRUE(env.ok()) << env.header;
}

TEST_F(MobileEntryE2E, LargeUploadAndDownloadRoundTrip) {
  const std::string bytes = OffsetBytes(200u << 20);
  const std::string sha = base::Sha256Hex(bytes);
  const std::string upload_id = "44444444-2222-4333-8444-000000000002";
  const std::string payload = std::string(R"({"repo_id":")") + kRepoID +
                              R"(","parent_path":"mobile-uploads/trip","filename":"big@2x.bin","size":)" +
                              std::to_string(bytes.size()) + R"(,"sha256":")" + sha + R"("})";
  Reply up = Send(Frame(upload_id, "UPLOAD_OBJECT", payload) + bytes);
  ASSERT_EQ(up.status, 0) << up.err;
  ASSERT_TRUE(up.ok()) << up.header;
  EXPECT_TRUE(up.has(R"("outcome":"COMMITTED","revision":3)")) << up.header;
  EXPECT_EQ(Youngest(), "3\n");
  const std::string repo = dir_ + "/repos/" + kRepoID;
  EXPECT_EQ(Tool("svnlook", {"propget", "--revprop", "-r", "3", repo, "torvex:request-id"}),
            upload_id);
  // The repeat is answered from the ledger: header only, no new revision.
  Reply again = Send(Frame(upload_id, "UPLOAD_OBJECT", payload));
  EXPECT_TRUE(again.has(R"("outcome":"COMMITTED","revision":3)")) << again.header;
  EXPECT_EQ(Youngest(), "3\n");
  Reply status = Send(Frame("44444444-2222-4333-8444-000000000003", "GET_OPERATION_STATUS",
                            R"({"target_request_id":")" + upload_id + R"("})"));
  EXPECT_TRUE(status.has(R"("state":"COMMITTED","revision":3)")) << status.header;

  Reply down = Send(Frame("44444444-2222-4333-8444-000000000004", "READ_OBJECT",
                          std::string(R"({"repo_id":")") + kRepoID +
                              R"(","path":"mobile-uploads/trip/big@2x.bin"})"));
  ASSERT_EQ(down.status, 0) << down.err;
  ASSERT_TRUE(down.ok()) << down.header;
  EXPECT_TRUE(down.has(sha)) << down.header;
  EXPECT_EQ(down.payload.size(), bytes.size());
  EXPECT_TRUE(down.payload == bytes);

  Reply list = Send(Frame("44444444-2222-4333-8444-000000000005", "LIST_DIRECTORY",
                          std::string(R"({"repo_id":")") + kRepoID +
                              R"(","path":"mobile-uploads/trip"})"));
  EXPECT_TRUE(list.ok()) << list.header;
  EXPECT_NE(list.payload.find("big@2x.bin"), std::string::npos) << list.payload;
}

TEST_F(MobileEntryE2E, TreeUploadAndRefusals) {
  using mobileworker::testing::MakeZip;
  std::vector<mobileworker::testing::ZipEntry> files = {{"a/one.txt", "1", {}, {}},
                                                         {"a/b/two.txt", "22", {}, {}},
                                                         {".DS_Store", "x", {}, {}}};
  const std::string pack = MakeZip(files);
  const auto tree_payload = [&](const std::string& repo, const std::string& p, int count) {
    return std::string(R"({"repo_id":")") + repo + R"(","parent_path":"mobile-uploads/set","file_count":)" +
           std::to_string(count) + R"(,"size":)" + std::to_string(p.size()) + R"(,"sha256":")" +
           base::Sha256Hex(p) + R"("})";
  };
  Reply r = Send(Frame("44444444-2222-4333-8444-000000000010", "UPLOAD_TREE",
                       tree_payload(kRepoID, pack, 2)) + pack);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.has(R"("file_count":2)")) << r.header;
  EXPECT_TRUE(r.has(R"("revision":3)")) << r.header;
  EXPECT_EQ(Tool("svnlook", {"changed", "-r", "3", dir_ + "/repos/" + kRepoID}),
            "A   mobile-uploads/set/\nA   mobile-uploads/set/a/\nA   mobile-uploads/set/a/b/\n"
            "A   mobile-uploads/set/a/b/two.txt\nA   mobile-uploads/set/a/one.txt\n");

  const std::string bad = MakeZip(files, "torvex.tree/v2");
  r = Send(Frame("44444444-2222-4333-8444-000000000011", "UPLOAD_TREE",
                 tree_payload(kRepoID, bad, 2)) + bad);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.has(R"("code":"tree.not_pack")")) << r.header;

  // A repository outside the view is denied and not logged.
  r = Send(Frame("44444444-2222-4333-8444-000000000012", "UPLOAD_TREE",
                 tree_payload(kOutsideRepo, pack, 2)) + pack);
  EXPECT_TRUE(r.has(R"("code":"access.denied")")) << r.header;
  EXPECT_TRUE(r.has(R"("message":"operation failed")")) << r.header;
  const std::string log = ReadText(dir_ + "/var-mobile/ledger/errors.log");
  EXPECT_EQ(log.find("44444444-2222-4333-8444-000000000012"), std::string::npos) << log;
  EXPECT_EQ(Youngest(), "3\n");
  EXPECT_EQ(Youngest(kOutsideRepo), "2\n");

  // No frame at all: 70 and nothing on standard output.
  r = Send("TORVEX-MOBILE/9\n2\n{}");
  EXPECT_EQ(r.status, 70) << r.err;
  EXPECT_EQ(r.header, "");
}


// A held gate keeps the listings and refuses what writes or spools; an
// installation stop ends the request with no frame.
TEST_F(MobileEntryE2E, HeldGateServesListingsOnly) {
  SetGatePhase("held");
  const std::string policy = dir_ + "/act/capacity-write-policy.json";
  ASSERT_EQ(::chown(policy.c_str(), account_.uid, account_.gid), 0);
  Reply listed = Send(Frame("44444444-2222-4333-8444-000000000020", "LIST_REPOSITORIES", "{}"));
  EXPECT_TRUE(listed.ok()) << listed.header << listed.err;
  Reply dir = Send(Frame("44444444-2222-4333-8444-000000000021", "LIST_DIRECTORY",
                         std::string(R"({"repo_id":")") + kRepoID + R"(","path":"docs"})"));
  EXPECT_TRUE(dir.ok()) << dir.header << dir.err;
  EXPECT_NE(dir.payload.find("readme.txt"), std::string::npos) << dir.payload;
  for (const std::string& frame :
       {ReadFrame("44444444-2222-4333-8444-000000000022", "docs/readme.txt"),
        StatusFrame("44444444-2222-4333-8444-000000000023",
                    "44444444-2222-4333-8444-000000000099")}) {
    Reply r = Send(frame);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.has(R"("code":"storage.full")")) << r.header;
    EXPECT_TRUE(r.has(R"("message":"storage temporarily unavailable")")) << r.header;
    EXPECT_EQ(r.payload, "");
  }

  ASSERT_EQ(::unlink(policy.c_str()), 0);
  ASSERT_FALSE(storagewatch::testing::WriteInstallationStop(
      dir_ + "/act", storagewatch::testing::ValidInstallationStop()));
  const std::string stop = dir_ + "/act/" + storagewatch::kInstallationStopFile;
  ASSERT_EQ(::chown(stop.c_str(), account_.uid, account_.gid), 0);
  Reply stopped = Send(ReadFrame("44444444-2222-4333-8444-000000000024", "docs/readme.txt"));
  EXPECT_EQ(stopped.status, 70) << stopped.err;
  EXPECT_EQ(stopped.header, "");
  ASSERT_EQ(::unlink(stop.c_str()), 0);
  Reply open = Send(ReadFrame("44444444-2222-4333-8444-000000000025", "docs/readme.txt"));
  EXPECT_TRUE(open.ok()) << open.header << open.err;
  EXPECT_EQ(open.payload, "hello\n");
}

// An entry of the read pool no job of ours explains refuses every download
// until it is gone.
TEST_F(MobileEntryE2E, StrayReadPoolEntryRefusesDownloads) {
  Reply first = Send(ReadFrame("44444444-2222-4333-8444-000000000030", "docs/readme.txt"));
  ASSERT_TRUE(first.ok()) << first.header << first.err;
  ASSERT_TRUE(fs::is_directory(PoolDir()));
  struct Case {
    std::string name;
    bool directory;
  };
  std::string upper = "READ-" + std::string(kDevice);
  const std::vector<Case> cases = {{"stray", false}, {upper, true}};
  int n = 31;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PoolDir() + "/" + c.name;
    if (c.directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      WriteText(path, "", 0600);
    }
    ASSERT_EQ(::chown(path.c_str(), account_.uid, account_.gid), 0);
    for (int round = 0; round < 2; ++round) {
      Reply r = Send(ReadFrame("44444444-2222-4333-8444-0000000000" + std::to_string(n++),
                               "docs/readme.txt"));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(r.ok()) << r.header;
      EXPECT_TRUE(r.has(R"("code":"storage.unavailable")")) << r.header;
      EXPECT_EQ(r.payload, "");
    }
    fs::remove_all(path);
    Reply served = Send(ReadFrame("44444444-2222-4333-8444-0000000000" + std::to_string(n++),
                                  "docs/readme.txt"));
    EXPECT_TRUE(served.ok()) << served.header;
    EXPECT_EQ(served.payload, "hello\n");
  }
}

// The mobile process is killed after svn committed and before the answer
// is recorded: the status and the same request find the revision by its
// id, and no second commit is made.
TEST_F(MobileEntryE2E, KillAfterCommitIsSettledFromTheRevision) {
  StandInSvn();
  const std::string bytes = "photo bytes\n";
  const std::string upload_id = "44444444-2222-4333-8444-000000000040";
  const std::string frame = UploadHeader(upload_id, "a.jpg", bytes) + bytes;
  WriteText(dir_ + "/kill-after-commit", "", 0644);
  Reply killed = Send(frame);
  EXPECT_FALSE(killed.ok()) << killed.header;
  EXPECT_FALSE(fs::exists(dir_ + "/kill-after-commit")) << "the stand-in never committed";
  ASSERT_EQ(Youngest(), "3\n");

  // While another holds the request's lock, the status is what is stored.
  {
    const std::string lock =
        dir_ + "/var-mobile/ledger/" + base::Sha256Hex(upload_id) + ".lock";
    ASSERT_TRUE(fs::exists(lock));
    std::optional<base::Process> holder = HoldFileLock(lock);
    ASSERT_TRUE(holder);
    Reply stored = Send(StatusFrame("44444444-2222-4333-8444-000000000042", upload_id));
    EXPECT_TRUE(stored.has(R"("state":"COMMITTING")")) << stored.header;
    Stop(*holder, "flock holding the request lock");
  }
  Reply status = Send(StatusFrame("44444444-2222-4333-8444-000000000041", upload_id));
  EXPECT_TRUE(status.has(R"("state":"COMMITTED","revision":3)")) << status.header;
  const std::string record = ReadText(dir_ + "/var-mobile/ledger/" + upload_id + ".json");
  EXPECT_NE(record.find(R"("state": "COMMITTED")"), std::string::npos) << record;
  Reply again = Send(frame);
  EXPECT_TRUE(again.has(R"("outcome":"COMMITTED","revision":3)")) << again.header << again.err;
  EXPECT_EQ(Youngest(), "3\n");
  const std::string repo = dir_ + "/repos/" + kRepoID;
  EXPECT_EQ(Tool("svnlook", {"propget", "--revprop", "-r", "3", repo, "torvex:request-id"}),
            upload_id);
  EXPECT_EQ(Tool("svnlook", {"cat", repo, "mobile-uploads/a.jpg"}), bytes);
}

// Killed once the record says COMMITTING and before svn commits: the
// status settles the record as REJECTED from the log, and the same request
// then runs again and commits once.
TEST_F(MobileEntryE2E, KillBeforeTheCommitIsSettledAsRejected) {
  StandInSvn();
  const std::string bytes = "photo bytes\n";
  const std::string upload_id = "44444444-2222-4333-8444-000000000120";
  const std::string frame = UploadHeader(upload_id, "b.jpg", bytes) + bytes;
  const std::string record = dir_ + "/var-mobile/ledger/" + upload_id + ".json";
  WriteText(dir_ + "/kill-before-commit", "", 0644);
  Reply killed = Send(frame);
  EXPECT_FALSE(killed.ok()) << killed.header;
  EXPECT_FALSE(fs::exists(dir_ + "/kill-before-commit")) << "the stand-in never ran the commit";
  EXPECT_NE(ReadText(record).find(R"("state": "COMMITTING")"), std::string::npos)
      << ReadText(record);
  ASSERT_EQ(Youngest(), "2\n");

  Reply status = Send(StatusFrame("44444444-2222-4333-8444-000000000121", upload_id));
  EXPECT_TRUE(status.has(R"("state":"REJECTED")")) << status.header << status.err;
  EXPECT_NE(ReadText(record).find(R"("state": "REJECTED")"), std::string::npos)
      << ReadText(record);
  Reply again = Send(frame);
  EXPECT_TRUE(again.has(R"("outcome":"COMMITTED","revision":3)")) << again.header << again.err;
  Reply repeat = Send(frame);
  EXPECT_TRUE(repeat.has(R"("outcome":"COMMITTED","revision":3)")) << repeat.header;
  EXPECT_EQ(Youngest(), "3\n");
  const std::string repo = dir_ + "/repos/" + kRepoID;
  EXPECT_EQ(Tool("svnlook", {"propget", "--revprop", "-r", "3", repo, "torvex:request-id"}),
            upload_id);
}

// Killed while the repository's pre-commit hook holds the commit: svn goes
// on and keeps the request's lock, so a repeat is refused and the status
// is what is stored; once the hook lets go the commit lands, and the repeat
// answers that revision without a second commit.
TEST_F(MobileEntryE2E, KillInsideTheCommitWhileTheHookHoldsIt) {
  ::signal(SIGPIPE, SIG_IGN);
  WrapEntry();
  const std::string repo = dir_ + "/repos/" + kRepoID;
  const std::string fifo = dir_ + "/hook.fifo";
  const std::string hold = dir_ + "/hold-commit";
  const std::string running = dir_ + "/hook-running";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), account_.uid, account_.gid), 0);
  const std::string hook = repo + "/hooks/pre-commit";
  // Whoever removes the hold file first decides: the hook waits on the FIFO
  // only when it took the file itself.
  WriteText(hook,
            "#!/bin/sh\nif /bin/rm " + hold + " 2>/dev/null; then\n  : > " + running +
                "\n  read line < " + fifo + "\nfi\nexit 0\n",
            0755);
  ASSERT_EQ(::chown(hook.c_str(), account_.uid, account_.gid), 0);
  WriteText(hold, "", 0644);

  const std::string upload_id = "44444444-2222-4333-8444-000000000130";
  const std::string lock = dir_ + "/var-mobile/ledger/" + base::Sha256Hex(upload_id) + ".lock";

  // Armed before anything can end the test: a held hook would keep its
  // commit and the mobile process waiting long after the test, writing
  // into a fixture being removed.
  struct Release {
    std::string fifo;
    std::string hold;
    std::string lock;
    bool done = false;
    void operator()() {
      if (done) return;
      done = true;
      if (::unlink(hold.c_str()) == 0) return;  // the hook never took it
      // The hook took it and opens the FIFO for reading at once; opening
      // for writing succeeds as soon as it has.
      if (!base::testing::WriteToFifo(fifo, "go\n")) {
        ADD_FAILURE() << "the held hook never opened " << fifo << " within 10 s";
        return;
      }
      // Until the commit it held is through.
      for (int i = 0; i < 1000 && fs::exists(lock) && !FileLockFree(lock); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ~Release() { (*this)(); }
  } release{fifo, hold, lock};

  const std::string bytes = OffsetBytes(64u << 10);
  const std::string frame = UploadHeader(upload_id, "h.bin", bytes) + bytes;
  const std::string input = dir_ + "/held-upload.in";
  WriteText(input, frame, 0600);
  base::Result<base::Fd> in = base::OpenFile(input, O_RDONLY);
  base::Result<base::Fd> out = base::OpenFile("/dev/null", O_WRONLY);
  ASSERT_TRUE(in && out);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  base::Result<base::Process> ssh = StartLogin(ctx, in->get(), out->get());
  ASSERT_TRUE(ssh) << ssh.error().text();
  const pid_t entry = EntryPid();
  ASSERT_GT(entry, 0);
  ASSERT_TRUE(Within10s([&] { return fs::exists(running); })) << "the hook never ran";
  ASSERT_EQ(::kill(entry, SIGKILL), 0);
  base::Result<base::ProcessState> ended = base::testing::WaitWithin(*ssh, "ssh of the held commit");
  EXPECT_TRUE(ended) << ended.error().text();
  cancel();

  Reply busy = Send(frame);
  EXPECT_TRUE(busy.has(R"("code":"worker.failed")")) << busy.header << busy.err;
  Reply stored = Send(StatusFrame("44444444-2222-4333-8444-000000000131", upload_id));
  EXPECT_TRUE(stored.has(R"("state":"COMMITTING")")) << stored.header;
  EXPECT_EQ(Youngest(), "2\n");

  release();
  ASSERT_TRUE(Within10s([&] { return FileLockFree(lock); }))
      << "svn still holds the request lock 10 s after the hook let go";
  EXPECT_EQ(Youngest(), "3\n");
  Reply again = Send(frame);
  EXPECT_TRUE(again.has(R"("outcome":"COMMITTED","revision":3)")) << again.header << again.err;
  Reply status = Send(StatusFrame("44444444-2222-4333-8444-000000000132", upload_id));
  EXPECT_TRUE(status.has(R"("state":"COMMITTED","revision":3)")) << status.header;
  EXPECT_EQ(Youngest(), "3\n");
  EXPECT_EQ(Tool("svnlook", {"propget", "--revprop", "-r", "3", repo, "torvex:request-id"}),
            upload_id);
  EXPECT_EQ(Tool("svnlook", {"cat", repo, "mobile-uploads/h.bin"}), bytes);
}

// Downloads spool below mobile.temp_root: one that would leave less than
// 16 MiB free there is refused before any job exists; a small one is served.
TEST_F(MobileEntryE2E, DownloadSpoolOnSmallTmpfs) {
  CommitFile("big.bin", OffsetBytes(12u << 20));
  CommitFile("mid.bin", OffsetBytes(4u << 20));
  MountTmpfs("mobile-tmp", "size=24m,mode=0700");
  ChownTree(dir_ + "/mobile-tmp", account_);
  RestartSshd();
  Reply big = Send(ReadFrame("44444444-2222-4333-8444-000000000050", "docs/big.bin"));
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_TRUE(big.has(R"("code":"storage.unavailable")")) << big.header;
  EXPECT_EQ(big.payload, "");
  if (fs::exists(PoolDir())) {
    for (const auto& entry : fs::directory_iterator(PoolDir())) {
      EXPECT_EQ(entry.path().filename(), ".maintenance.lock") << "job left behind";
    }
  }
  Reply small = Send(ReadFrame("44444444-2222-4333-8444-000000000051", "docs/readme.txt"));
  EXPECT_TRUE(small.ok()) << small.header << small.err;
  EXPECT_EQ(small.payload, "hello\n");

  // The space goes while a file that fits is spooled: an svnlook stand-in
  // fills the tmpfs before it prints the file.
  fs::create_directories(dir_ + "/local-bin");
  const std::string flag = dir_ + "/fill-before-cat";
  WriteText(dir_ + "/local-bin/svnlook",
            "#!/bin/sh\ncase \" $* \" in *\" cat \"*)\n"
            "  if [ -e " + flag + " ]; then rm -f " + flag + "; /usr/bin/head -c 64m /dev/zero > " +
                dir_ + "/mobile-tmp/filler 2>/dev/null; fi;;\nesac\n"
            "exec /usr/bin/svnlook \"$@\"\n",
            0755);
  ChownTree(dir_ + "/local-bin", account_);
  RestartSshd();
  WriteText(flag, "", 0644);
  const std::string filled_id = "44444444-2222-4333-8444-000000000052";
  Reply filled = Send(ReadFrame(filled_id, "docs/mid.bin"));
  EXPECT_EQ(filled.status, 0) << filled.err;
  EXPECT_FALSE(fs::exists(flag)) << "the stand-in never ran";
  EXPECT_TRUE(filled.has(R"("code":"storage.full")")) << filled.header;
  EXPECT_EQ(filled.payload, "");
  EXPECT_TRUE(PoolJobs().empty());
  const std::string log = ReadText(dir_ + "/var-mobile/ledger/errors.log");
  EXPECT_NE(log.find(filled_id), std::string::npos) << log;
  // A full temporary root is still accepted at start.
  Reply listed = Send(Frame("44444444-2222-4333-8444-000000000053", "LIST_REPOSITORIES", "{}"));
  EXPECT_TRUE(listed.ok()) << listed.header << listed.err;
}

// A temporary root others may enter, or a link, stops the program before
// any frame.
TEST_F(MobileEntryE2E, UnsafeTemporaryRootIsAConfigurationFault) {
  const std::string root = dir_ + "/mobile-tmp";
  const std::string list = Frame("44444444-2222-4333-8444-000000000054", "LIST_REPOSITORIES", "{}");
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  Reply group = Send(list);
  EXPECT_EQ(group.status, 78) << group.err;
  EXPECT_EQ(group.header, "");
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  fs::rename(root, root + "-real");
  fs::create_symlink(root + "-real", root);
  ASSERT_EQ(::lchown(root.c_str(), account_.uid, account_.gid), 0);
  Reply link = Send(list);
  EXPECT_EQ(link.status, 78) << link.err;
  EXPECT_EQ(link.header, "");
  fs::remove(root);
  fs::rename(root + "-real", root);
  Reply served = Send(list);
  EXPECT_TRUE(served.ok()) << served.header << served.err;
}


// Records the device may not see, and ids with none, read as UNKNOWN; its
// own record of the same form is answered.
TEST_F(MobileEntryE2E, StatusOfRecordsOutsideTheDeviceIsUnknown) {
  struct Case {
    std::string name, request_id, client_id, repo_id, state;
  };
  const std::vector<Case> cases = {
      {"another client's", "44444444-2222-4333-8444-000000000060",
       "99999999-2222-4333-8444-555555555555", kRepoID, R"("state":"UNKNOWN")"},
      {"repository outside the view", "44444444-2222-4333-8444-000000000061", kDevice,
       kOutsideRepo, R"("state":"UNKNOWN")"},
      {"repository unknown", "44444444-2222-4333-8444-000000000062", kDevice,
       "a0000000-0000-4000-8000-0000000000ff", R"("state":"UNKNOWN")"},
      {"no record", "44444444-2222-4333-8444-000000000063", "", "", R"("state":"UNKNOWN")"},
      {"own", "44444444-2222-4333-8444-000000000064", kDevice, kRepoID,
       R"("state":"COMMITTED","revision":2)"},
  };
  for (const Case& c : cases) {
    if (c.client_id.empty()) continue;
    mobileworker::Record record;
    record.operation = "UPLOAD_OBJECT";
    record.size = 1;
    record.before_revision = 1;
    record.request_id = c.request_id;
    record.client_id = c.client_id;
    record.repo_id = c.repo_id;
    record.path = "mobile-uploads/x.txt";
    record.payload_hash = std::string(64, 'a');
    record.state = "COMMITTED";
    record.revision = 2;
    record.final_path = "mobile-uploads/x.txt";
    record.updated_at = base::Clock::SystemNow();
    base::Result<std::string> text = mobileworker::encodeLedgerRecord(record);
    ASSERT_TRUE(text) << text.error().text();
    const std::string path = dir_ + "/var-mobile/ledger/" + c.request_id + ".json";
    WriteText(path, *text, 0600);
    ASSERT_EQ(::chown(path.c_str(), account_.uid, account_.gid), 0);
  }
  int n = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send(StatusFrame("44444444-2222-4333-8444-0000000000" + std::to_string(n++),
                               c.request_id));
    EXPECT_TRUE(r.ok()) << r.header << r.err;
    EXPECT_TRUE(r.has(c.state)) << r.header;
  }
}


// The repository's file system fills up under the commit: the device is
// told to retry, the record stays COMMITTING; once space is freed the same
// request commits once.
TEST_F(MobileEntryE2E, FullRepositoryStorageKeepsTheUploadForRetry) {
  const std::string repo = dir_ + "/repos/" + kRepoID;
  fs::rename(repo, dir_ + "/repo-away");
  MountTmpfs("repos/" + std::string(kRepoID), "size=16m,mode=0755");
  fs::copy(dir_ + "/repo-away", repo, fs::copy_options::recursive);
  ChownTree(repo, account_);
  // Everything but 256 KiB taken.
  const std::string filler = repo + "/filler";
  {
    base::Result<base::Fd> fd = base::OpenFile(filler, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    const std::string chunk(1 << 16, 'f');
    off_t size = 0;
    while (::write(fd->get(), chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
      size += static_cast<off_t>(chunk.size());
    }
    ASSERT_EQ(::ftruncate(fd->get(), std::max<off_t>(0, size - (256 << 10))), 0);
  }
  RestartSshd();

  const std::string bytes = OffsetBytes(2u << 20);
  const std::string upload_id = "44444444-2222-4333-8444-000000000080";
  const std::string frame = UploadHeader(upload_id, "full.bin", bytes) + bytes;
  Reply full = Send(frame);
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_TRUE(full.has(R"("code":"storage.full")")) << full.header;
  EXPECT_TRUE(full.has(R"("message":"server storage is full; upload retained for retry")"))
      << full.header;
  EXPECT_EQ(Youngest(), "2\n");
  const std::string record = ReadText(dir_ + "/var-mobile/ledger/" + upload_id + ".json");
  EXPECT_NE(record.find(R"("state": "COMMITTING")"), std::string::npos) << record;
  const std::string log = ReadText(dir_ + "/var-mobile/ledger/errors.log");
  EXPECT_NE(log.find(upload_id), std::string::npos) << log;

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  Reply again = Send(frame);
  EXPECT_TRUE(again.has(R"("outcome":"COMMITTED","revision":3)")) << again.header << again.err;
  Reply repeat = Send(frame);
  EXPECT_TRUE(repeat.has(R"("outcome":"COMMITTED","revision":3)")) << repeat.header;
  EXPECT_EQ(Youngest(), "3\n");
  EXPECT_EQ(Tool("svnlook", {"propget", "--revprop", "-r", "3", repo, "torvex:request-id"}),
            upload_id);
}


// Killed while the device is still sending, before anything is recorded:
// the same request then commits once.
TEST_F(MobileEntryE2E, KillBeforeTheRecordThenTheRequestCommitsOnce) {
  ::signal(SIGPIPE, SIG_IGN);
  WrapEntry();
  const std::string bytes = OffsetBytes(1u << 20);
  const std::string upload_id = "44444444-2222-4333-8444-000000000090";
  const std::string frame = UploadHeader(upload_id, "k.bin", bytes);
  base::Result<base::Pipe> in = base::MakePipe();
  base::Result<base::Fd> out = base::OpenFile("/dev/null", O_WRONLY);
  ASSERT_TRUE(in && out);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  base::Result<base::Process> ssh = StartLogin(ctx, in->read.get(), out->get());
  ASSERT_TRUE(ssh) << ssh.error().text();
  (void)in->read.close();
  EXPECT_FALSE(base::WriteAll(in->write.get(), frame + bytes.substr(0, bytes.size() / 2)));
  const pid_t entry = EntryPid();
  ASSERT_GT(entry, 0);
  const std::string record = dir_ + "/var-mobile/ledger/" + upload_id + ".json";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(record));
  ASSERT_EQ(::kill(entry, SIGKILL), 0);
  (void)in->write.close();
  base::Result<base::ProcessState> ended = base::testing::WaitWithin(*ssh, "ssh of the killed upload");
  EXPECT_TRUE(ended) << ended.error().text();
  cancel();
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(Youngest(), "2\n");

  Reply again = Send(frame + bytes);
  EXPECT_TRUE(again.has(R"("outcome":"COMMITTED","revision":3)")) << again.header << again.err;
  Reply repeat = Send(frame + bytes);
  EXPECT_TRUE(repeat.has(R"("outcome":"COMMITTED","revision":3)")) << repeat.header;
  EXPECT_EQ(Youngest(), "3\n");
}

// With a budget for one file, a device that stops reading holds its job:
// a second download is refused until the first ends; a job whose process
// was killed mid-copy is removed by the next download.
TEST_F(MobileEntryE2E, ReadPoolHeldAndStaleJobs) {
  constexpr std::size_t kSize = 16u << 20;
  const std::string bytes = OffsetBytes(kSize);
  CommitFile("big.bin", bytes);
  SetReadSpoolBudget(kSize);
  WrapEntry();
  const std::string read_big = ReadFrame("44444444-2222-4333-8444-000000000100", "docs/big.bin");
  // The device stops reading, then goes away; then it is killed mid-copy.
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped reading");
    ::unlink((dir_ + "/mobile.pid").c_str());
    const std::string input = dir_ + "/held.in";
    WriteText(input, read_big, 0600);
    base::Result<base::Fd> in = base::OpenFile(input, O_RDONLY);
    base::Result<base::Pipe> out = base::MakePipe();
    ASSERT_TRUE(in && out);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    base::Result<base::Process> ssh = StartLogin(ctx, in->get(), out->write.get());
    ASSERT_TRUE(ssh) << ssh.error().text();
    (void)out->write.close();
    const pid_t entry = EntryPid();
    ASSERT_TRUE(Within10s([&] { return PoolJobs().size() == 1; })) << "no read job";
    if (kill) {
      ASSERT_EQ(::kill(entry, SIGKILL), 0);
    } else {
      Reply refused = Send(ReadFrame("44444444-2222-4333-8444-000000000101", "docs/readme.txt"));
      EXPECT_TRUE(refused.has(R"("code":"storage.unavailable")")) << refused.header;
    }
    (void)out->read.close();
    base::Result<base::ProcessState> ended = base::testing::WaitWithin(*ssh, "ssh of the held download");
    EXPECT_TRUE(ended) << ended.error().text();
    cancel();
    if (kill) {
      EXPECT_EQ(PoolJobs().size(), 1u) << "the killed job is left";
    } else {
      EXPECT_TRUE(Within10s([&] { return PoolJobs().empty(); })) << "job not released";
    }
    Reply served = Send(ReadFrame("44444444-2222-4333-8444-000000000102", "docs/big.bin"));
    EXPECT_TRUE(served.ok()) << served.header << served.err;
    EXPECT_TRUE(served.payload == bytes);
    EXPECT_TRUE(PoolJobs().empty());
  }
}


// An upload that does not fit the temporary root is refused before any
// record exists.
TEST_F(MobileEntryE2E, UploadBeyondTheTemporaryRoot) {
  MountTmpfs("mobile-tmp", "size=8m,mode=0700");
  ChownTree(dir_ + "/mobile-tmp", account_);
  RestartSshd();
  const std::string bytes = OffsetBytes(12u << 20);
  const std::string upload_id = "44444444-2222-4333-8444-000000000110";
  Reply r = Send(UploadHeader(upload_id, "t.bin", bytes) + bytes);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.has(R"("code":"storage.full")")) << r.header;
  EXPECT_FALSE(fs::exists(dir_ + "/var-mobile/ledger/" + upload_id + ".json"));
  EXPECT_EQ(Youngest(), "2\n");
}

}  // namespace
}  // namespace torvex::e2e
