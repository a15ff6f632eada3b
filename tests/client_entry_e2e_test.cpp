// torvex-client-entry as sshd runs it: the forced command of keys in the
// rendered authorized_keys, for the login names _torvex-client and
// _torvex-data of the state account, with the fixture configuration over
// /etc/torvex and the worker, the set-user-id ownership corrector and a
// stand-in for the serving-state program over /usr/local/libexec/torvex.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "base/random.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/repoworker/archive_admission_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/reservation/v1/batch.hpp"
#include "pkg/reservation/v1/result.hpp"
#include "pkg/reservation/v1/scope.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/fingerprint.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/vadir_client.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// The build supplies these paths. SetUp copies the programs into the fixture's own tree, and the
// tests run the copies.
constexpr const char* kEntry = TORVEX_CLIENT_ENTRY_PATH;
constexpr const char* kWorker = TORVEX_WORKER_PATH;
constexpr const char* kRevoker = TORVEX_SESSION_HELPER;
// A record's path is derived from its operation ID, so two clients staged in one test need
// different operations as well as different client IDs. Otherwise the second record would take the
// place of the first.
constexpr const char* kReadOnlyOperation = "99999999-2222-4333-8444-666666666666";
constexpr const char* kOtherRealm = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";
constexpr const char* kOtherClient = "11111111-2222-4333-8444-777777777777";
constexpr const char* kOtherOperation = "99999999-2222-4333-8444-777777777777";
constexpr const char* kInstalledEntry = "/usr/local/libexec/torvex/torvex-client-entry";

// A file that cannot be opened or read gives the same empty string as an empty file. The polling
// loops build on this: a pid file not written yet, or a /proc entry whose process has just gone,
// reads as "" instead of failing the test.
std::string ReadText(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return "";
  base::Result<std::string> text = base::ReadAll(fd->get(), 1 << 20);
  return text ? *text : "";
}

// Runs sshd over a private tree in which root does the staging and the state account does the
// serving. Whatever a helper or test writes below act or repos as root has to be given back with
// ChownTree before the next login, or the entry and its children meet files they do not own. The
// usual order is Stage, then optional edits of the record, then logins.
class ClientEntryE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    // The accounts come before the base set-up because account_ is needed for the ownership
    // changes further down. A host without root or without the accounts skips the test and does
    // not fail it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for sshd and the accounts";
    base::Result<StateAccount> account = EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    // StrictModes refuses an authorized_keys file below the sticky /tmp.
    fixture_parent_ = "/var/lib";
    WorkerE2E::SetUp();
    // A fatal assertion or a skip inside the base SetUp returns from that function alone, so its
    // outcome has to be tested here before the tree it should have built is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // The data authz file is replaced in place, beside the root-owned
    // etc and libexec.
    ASSERT_EQ(::chown(dir_.c_str(), account_.uid, account_.gid), 0);

    const std::string lib = dir_ + "/libexec";
    StageProgram(kWorker);
    InstallEntry(kEntry);
    // The revoker runs as the state account, which cannot reach the build tree.
    revoker_ = StageProgram(kRevoker, "bin");
    InstallCorrector(lib);
    WriteText(lib + "/torvex-serving-state",
              "#!/bin/sh\n{ echo \"argv=$*\"; env | sort; echo \"input=$(cat)\"; } > " +
                  Log("serving-state") + "\n[ -e " + Log("serving-state-fails") +
                  " ] && exit 3\necho '{\"reply\":1}'\n",
              0755);
    fs::create_directories(dir_ + "/log");
    // auth-access = read limits authenticated users of the service repository to reading, and the
    // authz file under act narrows further which paths they may read.
    WriteText(dir_ + "/svc-repo/conf/svnserve.conf",
              "[general]\nanon-access = none\nauth-access = read\nauthz-db = " + dir_ +
                  "/act/authz\n");
    for (const char* owned : {"act", "results", "repos", "svc-repo", "secrets", "log"}) {
      ChownTree(dir_ + "/" + owned, account_);
    }
    sshd_.emplace(dir_, ClientLoginsSshdConfig(dir_));
    ASSERT_TRUE(sshd_->running());
  }

  bool real_corrector_ = false;

  void TearDown() override {
    // Reverse order of SetUp: sshd stops before the base class takes down what it serves from.
    // TearDown also runs after a skipped SetUp, where sshd_ is empty and reset does nothing.
    sshd_.reset();
    WorkerE2E::TearDown();
  }

  std::string Log(const std::string& name) const { return dir_ + "/log/" + name; }

  // The real corrector, root:_torvex-state 4550, where a set-user-id bit
  // takes effect; elsewhere a stand-in that succeeds, so that the other
  // requests still run, and the corrector's own test skips.
  void InstallCorrector(const std::string& lib) {
    const std::string path = lib + "/torvex-service-wc-corrector";
    real_corrector_ = SetUserIDApplies(lib);
    if (!real_corrector_) {
      WriteText(path, "#!/bin/sh\nexit 0\n", 0755);
      return;
    }
    InstallSetUserIDRoot(TORVEX_CORRECTOR_PATH, path, account_.gid);
  }

  void InstallEntry(const std::string& program) {
    ASSERT_TRUE(base::testing::StageProgram(program, dir_ + "/libexec", "torvex-client-entry"));
  }

  // Reads server.json again at each call, so a manager follows whatever configuration the test has
  // written by then. A test that breaks the file on purpose has to stage its clients first.
  activation::Manager Manager() {
    base::Result<serverconfig::Config> config =
        serverconfig::LoadFor(dir_ + "/etc/server.json", serverconfig::SecretActivation);
    EXPECT_TRUE(config) << config.error().text();
    base::Result<activation::Manager> m = activation::New(nullptr, config->Activation);
    EXPECT_TRUE(m) << m.error().text();
    return *std::move(m);
  }

  // Stages a client with a new key as the installation would; the key's
  // private file.
  std::string Stage(const std::string& operation, const std::string& client,
                    const std::string& realm = kRealm) {
    // The key file is named after the client, so a client can be staged once per test. A second
    // run of ssh-keygen would find the file already there.
    const std::string key = dir_ + "/key-" + client;
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "laptop", "-f", key});
    onboarding::ActivationGrant g;
    g.OperationID = operation;
    g.ClientID = client;
    g.RealmID = realm;
    g.DeployRequestID = kRequest;
    g.InstallationPublicKey = ReadText(key + ".pub");
    // ssh-keygen ends the .pub file with a newline, while the grant carries the bare key line.
    while (!g.InstallationPublicKey.empty() && g.InstallationPublicKey.back() == '\n') {
      g.InstallationPublicKey.pop_back();
    }
    base::Result<sshkey::ParsedAuthorizedKey> parsed =
        sshkey::ParseAuthorizedKey(g.InstallationPublicKey);
    EXPECT_TRUE(parsed);
    // The fingerprint is taken over the decoded key blob, not over the text line, so the comment
    // "laptop" has no part in it.
    if (parsed) g.InstallationFingerprint = sshkey::FingerprintSHA256(parsed->key.key_blob);
    g.ExpiresAt = base::Clock::SystemNow().add(std::chrono::hours(1));
    grants_[client] = g;
    base::Error staged = Manager().Stage(g);
    // base::Error converts to true when it holds an error, so EXPECT_FALSE here, as elsewhere in
    // these tests, means that the call succeeded.
    EXPECT_FALSE(staged) << staged.text();
    // The manager ran as root in this process and may have left root-owned files. The forced
    // command runs as the state account and has to read and update them.
    ChownTree(dir_ + "/act", account_);
    return key;
  }

  // Rewrites a staged record, renders the access files again unless told
  // not to, and gives the store back to the state account.
  void Edit(const std::string& client, const std::function<void(activation::Record&)>& change,
            bool render = true) {
    // The record is changed on disk directly, not through a manager operation such as an
    // activation or a revocation. That lets a test build states, such as an expiry in the past,
    // without the side effects of the regular path.
    activation::Manager m = Manager();
    const std::string path = m.recordPath(grants_[client].OperationID);
    base::Result<activation::Record> record = activation::readRecord(path);
    ASSERT_TRUE(record);
    change(*record);
    ASSERT_FALSE(activation::atomicWriteJSON(path, *record, 0600));
    // CleanupExpired is called for its rendering of the access files. With render false,
    // authorized_keys stays as it was, so a key whose record is now expired or revoked can still
    // log in and the entry's own check is what gets tested.
    if (render) {
      EXPECT_EQ(m.CleanupExpired().second, base::Error());
    }
    ChownTree(dir_ + "/act", account_);
  }

  void Activate(const std::string& client) {
    Edit(client, [](activation::Record& r) {
      r.state = activation::kStateActive;
      r.activated_at = base::Clock::SystemNow();
    });
  }

  bool Proved(const std::string& client) {
    // HasProof reports through an error, so the absence of one means that the proof is on record.
    return !Manager().HasProof(grants_[client]);
  }

  // Gives the names of the lease directories, one for each running session. A sessions directory
  // that cannot be read counts as no leases.
  std::vector<std::string> Leases() const {
    std::vector<std::string> names;
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir_ + "/act/sessions");
    if (entries) {
      for (const base::DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }
  // svn does not wait for its tunnel's far end: the entry may still be
  // closing its lease when svn has returned.
  bool LeasesGoneWithin(std::chrono::seconds bound) const {
    // The steady clock keeps the bound right if the system time is changed during the wait. The
    // check after the loop decides the result, so a lease that goes during the last sleep still
    // counts as gone.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!Leases().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Leases().empty();
  }

  // A program run directly as the state account under `login`.
  Outcome AsState(const std::string& login, std::vector<std::string> argv,
                  const std::string& command = "") {
    base::Command cmd;
    std::vector<std::string> prefix = AsStateAccount(login);
    // The assignment stands between the account prefix and the program, because a word after the
    // program's path would be one of its arguments. It plays the part of the variable sshd sets
    // for a forced command. An empty command leaves the variable out altogether.
    if (!command.empty()) prefix.push_back("SSH_ORIGINAL_COMMAND=" + command);
    cmd.path = prefix.front();
    cmd.args.assign(prefix.begin() + 1, prefix.end());
    cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
    return RunCommand(cmd);
  }

  // svn over svn+ssh with the client's key; `ssh_options` are appended to
  // the tunnel's command line.
  Outcome Svn(const std::string& key, std::vector<std::string> args,
              const std::string& ssh_options = "") {
    base::Command cmd;
    cmd.path = "/usr/bin/svn";
    cmd.args = std::move(args);
    // The tunnel's ssh ignores the user's configuration and known hosts, and BatchMode makes it
    // fail where it would otherwise prompt and hang. LogLevel=ERROR keeps host key notices out of
    // the stderr that tests examine. ssh_options is joined on without a separator, so it must
    // begin with a space.
    for (const std::string& option :
         {std::string("--non-interactive"), std::string("--config-dir"), dir_ + "/svn-config",
          std::string("--config-option"),
          "config:tunnels:ssh=ssh -F /dev/null -i " + key + " -p " +
              std::to_string(sshd_->port()) +
              " -o BatchMode=yes -o StrictHostKeyChecking=no "
              "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR" +
              ssh_options}) {
      cmd.args.push_back(option);
    }
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_};
    return RunCommand(cmd);
  }
  static std::string Url(const std::string& login, const std::string& path) {
    return "svn+ssh://" + login + "@127.0.0.1/" + path;
  }

  // A data repository below the repositories root, owned by the state
  // account.
  std::string MakeDataRepo(const std::string& name) {
    const std::string repo = dir_ + "/repos/" + name;
    Tool("svnadmin", {"create", repo});
    ChownTree(repo, account_);
    return repo;
  }

  // Replaces `from` by `to` in server.json.
  void Reconfigure(const std::string& from, const std::string& to) {
    std::string text = ReadText(dir_ + "/etc/server.json");
    const std::size_t at = text.find(from);
    // The search is for the exact text, spacing included, and replaces the first match. If the
    // fixture's configuration is ever worded differently, this fails loudly and does not leave the
    // old setting in force.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteText(dir_ + "/etc/server.json", text);
  }

  // svnserve as the session child starts it, behind a script that runs
  // `body` ("$@" holds svnserve's arguments).
  void WrapSvnserve(const std::string& body) {
    // Call this before opening the session that should use the wrapper, since it works by changing
    // server.json.
    const std::string wrapper = dir_ + "/libexec/svnserve-wrapper";
    WriteText(wrapper, "#!/bin/sh\n" + body + "\n", 0755);
    Reconfigure("\"svnserve_binary\": \"/usr/bin/svnserve\"",
                "\"svnserve_binary\": \"" + wrapper + "\"");
  }

  StateAccount account_;
  std::string revoker_;
  std::optional<Sshd> sshd_;
  // Keyed by client ID and filled by Stage. Edit and Proved look clients up with operator[], which
  // would make an empty grant for an unknown one, so Stage has to come first.
  std::map<std::string, onboarding::ActivationGrant> grants_;
};

// Both constants hold the full line with its newline. Tests that allow one cause compare the whole
// of stderr with one of them, while EndedByRevocation checks the beginning and so admits output
// that follows the line.
constexpr const char* kRevokedLine =
    "torvex-client-entry session: TORVEX-SESSION-ENDED: revoked\n";
constexpr const char* kNotAllowedLine =
    "torvex-client-entry session: TORVEX-SESSION-ENDED: not-allowed\n";

// A revocation rewrites the record before it writes the byte: the
// activation poll may see the record first.
bool EndedByRevocation(const std::string& err) {
  return err.starts_with(kRevokedLine) || err.starts_with(kNotAllowedLine);
}

TEST_F(ClientEntryE2E, ProofOfAStagedKeyAndOfAnExpiredOne) {
  const std::string key = Stage(kOperation, kClient);
  Outcome proof = sshd_->Login(key, "_torvex-client", "torvex-proof/v1");
  EXPECT_EQ(proof.status, 0) << proof.err;
  // A successful proof is silent on both streams. Joining them lets one comparison cover stdout
  // and stderr.
  EXPECT_EQ(proof.out + proof.err, "");
  EXPECT_TRUE(Proved(kClient));
  Outcome data = sshd_->Login(key, "_torvex-data", "torvex-proof/v1");
  EXPECT_EQ(data.status, 0) << data.err;

  // Past its expiry the key still logs in (until the maintenance pass
  // renders it away), but the proof is refused.
  Edit(kClient, [](activation::Record& r) { r.expires_at = base::Time::FromUnix(1); }, false);
  Outcome expired = sshd_->Login(key, "_torvex-client", "torvex-proof/v1");
  // Exit statuses tell the layers apart throughout: 69 is a refusal by the entry, 70 a program
  // behind it that failed, 78 a configuration it cannot load, and 255 comes from ssh itself when
  // the login does not succeed.
  EXPECT_EQ(expired.status, 69);
  EXPECT_EQ(expired.err,
            "torvex-client-entry proof: proof does not match one live staged or active client\n");
}

TEST_F(ClientEntryE2E, ControlRunsTheCorrectorThenTheWorker) {
  if (!real_corrector_) GTEST_SKIP() << "set-user-id bits do not apply here";
  const std::string key = Stage(kOperation, kClient);
  // A directory of the service working copy that root took over is the
  // state account's once a control request has run (the worker's own
  // reconciliation leaves versioned directories in place).
  const std::string root_made = wc() + "/clients";
  // Changes the directory alone and not its contents. It shows root as owner until the corrector
  // has run, so the ownership found after the request proves that the corrector did its work.
  ASSERT_EQ(::lchown(root_made.c_str(), 0, 0), 0);
  Outcome get = sshd_->Login(key, "_torvex-client", "torvex control-v1",
                             Ticket("GET_GUI_BLOB", "{}"));
  // The status is 0 although stderr reports a failed mail step: that step comes after the answer
  // and does not change the result of the request.
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(ParseLine(get.out).status, "ok");
  // The mail step runs after the answer; this server has no onboarding store.
  EXPECT_TRUE(get.err.starts_with("torvex-client-entry mail trigger: prepare mail repository: "))
      << get.err;
  struct stat st {};
  ASSERT_EQ(::lstat(root_made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account_.uid);
  EXPECT_EQ(st.st_gid, account_.gid);

  // A ticket of another client: the worker exits 65, the entry 70.
  Outcome foreign = sshd_->Login(key, "_torvex-client", "torvex control-v1",
                                 Ticket("GET_GUI_BLOB", "{}", kOperation, kRequest,
                                        kReadOnlyClient));
  EXPECT_EQ(foreign.status, 70);
  EXPECT_EQ(foreign.out, "");
  EXPECT_NE(foreign.err.find("torvex-client-entry control: exit status 65\n"), std::string::npos)
      << foreign.err;

  // A failing corrector (a FIFO it refuses) stops the request before the
  // worker; its own diagnostic passes through.
  ASSERT_EQ(::mkfifo((wc() + "/a-pipe").c_str(), 0600), 0);
  Outcome stopped = sshd_->Login(key, "_torvex-client", "torvex control-v1",
                                 Ticket("GET_GUI_BLOB", "{}"));
  EXPECT_EQ(stopped.status, 70);
  EXPECT_EQ(stopped.out, "");
  // The message shows the file type without permission bits, which is why a FIFO created with mode
  // 0600 appears as p followed by nine dashes. The exact comparison also proves that the worker
  // added nothing.
  EXPECT_EQ(stopped.err, "torvex-service-wc-corrector: service working-copy path " + wc() +
                             "/a-pipe has unsupported type p---------\n"
                             "torvex-client-entry service-WC ownership: run ownership corrector: "
                             "exit status 65\n");
  ::unlink((wc() + "/a-pipe").c_str());
}

TEST_F(ClientEntryE2E, ReservationReachesTheServingState) {
  const std::string key = Stage(kOperation, kClient);
  Outcome ok = sshd_->Login(key, "_torvex-data", "torvex reservation-v1", "{\"query\":1}");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"reply\":1}\n");
  const std::string seen = ReadText(Log("serving-state"));
  // The newline straight after the ID shows that the client ID is the sole argument. It comes from
  // the forced command, not from anything the client sent.
  EXPECT_NE(seen.find("argv=" + std::string(kClient) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("SSH_ORIGINAL_COMMAND=torvex reservation-v1\n"), std::string::npos);
  // Both login names belong to the same account, so USER is what tells the program which one was
  // used.
  EXPECT_NE(seen.find("USER=_torvex-data\n"), std::string::npos);
  EXPECT_NE(seen.find("input={\"query\":1}\n"), std::string::npos) << seen;
  // A reservation request counts as a proof of the key too, without a separate torvex-proof/v1
  // login.
  EXPECT_TRUE(Proved(kClient));

  WriteText(Log("serving-state-fails"), "");
  Outcome failed = sshd_->Login(key, "_torvex-client", "torvex reservation-v1", "{}");
  EXPECT_EQ(failed.status, 70);
  EXPECT_EQ(failed.err, "torvex-client-entry reservation: exit status 3\n");
}

// The built serving-state program in place of the stand-in, over a real
// repository locked through svnserve under two tunnel users.
TEST_F(ClientEntryE2E, BuiltServingStateAnswersReservationsAndBatches) {
  constexpr const char* kRepo = "0f8fad5b-d9cb-469f-a165-70867728950e";
  constexpr const char* kGone = "16fd2706-8baf-433b-82eb-8c7fada847da";
  // This user has no client record and no grant. Its lock can be listed but not attributed, which
  // is why the owner realm of that reservation is expected to be empty.
  constexpr const char* kStranger = "c0a80121-7ac0-4e1c-9c6d-2f3e4a5b6c7d";
  StageProgram(TORVEX_SERVING_STATE_PATH);
  const std::string key = Stage(kOperation, kClient);
  MakeDataRepo(kRepo);
  MakeDataRepo(kGone);
  repoworker::testing::AuthorityRecords records(wc());
  records.Realm(kRealm, "acme");
  records.Repository(kRepo, kRealm);
  records.Repository(kGone, kRealm, "deleted");
  std::vector<clientview::Repository> listed;
  // The second repository is deleted in the realm's records and revoked in the client's view. It
  // exists on disk like the first, so its absence from the answers comes from the records.
  for (auto [id, state] : {std::pair{kRepo, "active"}, {kGone, "revoked"}}) {
    clientview::Repository r;
    r.repo_id = id;
    r.display_name = "Docs";
    r.url = std::string("svn+ssh://_torvex-data@files.example.org/repos/") + id;
    r.access = "rw";
    r.state = state;
    r.owner_realm_id = kRealm;
    listed.push_back(r);
  }
  records.Client(kClient, kRealm, "normal", "desktop", listed);

  // Commits and locks as svnserve's tunnel users.
  auto svn = [&](const std::string& user, std::vector<std::string> args) {
    // svnserve takes the tunnel user as commit author and lock owner, so naming it after a client
    // ID makes the history attributable to that client. Each user gets a script of its own because
    // the name is fixed inside it.
    const std::string tunnel = dir_ + "/tunnel-" + user;
    WriteText(tunnel, "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=" + user + " -r " +
                          dir_ + "/repos\n", 0755);
    args.insert(args.begin(), {"--non-interactive", "--config-dir", dir_ + "/svn-config",
                               "--config-option", "config:tunnels:tvx=" + tunnel});
    base::Command cmd;
    cmd.path = "/usr/bin/svn";
    cmd.args = std::move(args);
    // Subversion converts path names through the locale. Without a UTF-8 one it could not handle
    // the Polish file name.
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "LC_ALL=C.UTF-8"};
    Outcome ran = RunCommand(cmd);
    // An ASSERT inside a lambda leaves the lambda and not the test, so the steps after a failed
    // svn call still run.
    ASSERT_EQ(ran.status, 0) << Describe(cmd) << "\n" << ran.err;
  };
  const std::string data_wc = dir_ + "/data-wc";
  svn(kClient, {"checkout", "-q", std::string("svn+tvx://host/") + kRepo, data_wc});
  fs::create_directories(data_wc + "/a b");
  WriteText(data_wc + "/a b/c d.txt", "one\n");
  WriteText(data_wc + "/Zażółć gęślą.txt", "two\n");
  svn(kClient, {"add", "-q", data_wc + "/a b", data_wc + "/Zażółć gęślą.txt"});
  // The commit has to come before the locks, because Subversion locks paths that exist in the
  // repository.
  svn(kClient, {"commit", "-q", "-m", "files", data_wc});
  svn(kClient, {"lock", "-q", "-m", "first line\nsecond line", data_wc + "/a b/c d.txt"});
  svn(kStranger, {"lock", "-q", data_wc + "/Zażółć gęślą.txt"});
  // The svnserve processes above ran as root and wrote revisions and locks. The state account has
  // to own those files again before it answers.
  for (const char* owned : {"act", "repos", "results"}) ChownTree(dir_ + "/" + owned, account_);

  Outcome v3 = sshd_->Login(
      key, "_torvex-client", "torvex reservation-v1",
      std::string(R"({"schema":"torvex.reservation/v3","include_storage_write":true,"repo_id":")") +
          kRepo + "\"}");
  ASSERT_EQ(v3.status, 0) << v3.err;
  base::Result<reservation::v1::Result> parsed = reservation::v1::ParseResult(v3.out);
  ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << v3.out;
  ASSERT_TRUE(parsed->reservations);
  ASSERT_EQ(parsed->reservations->size(), 2u) << v3.out;
  // The order of the two reservations is not assumed: each is recognised by its path and then
  // checked against its own lock.
  for (const reservation::v1::Reservation& r : *parsed->reservations) {
    if (r.path == "a b/c d.txt") {
      EXPECT_EQ(r.owner_realm_id, kRealm);
      EXPECT_EQ(r.comment, "first line\nsecond line");
    } else {
      EXPECT_EQ(r.path, "Zażółć gęślą.txt");
      EXPECT_EQ(r.owner_realm_id, "");
    }
  }
  ASSERT_TRUE(parsed->path_ownership) << parsed->ownership_detail;
  std::vector<std::string> owned;
  for (const reservation::v1::SnapshotEntry& e : parsed->path_ownership->entries) {
    EXPECT_EQ(e.owner_realm_id, kRealm) << e.path;
    owned.push_back(e.path);
  }
  // Both files belong to the realm because its client committed them. The stranger's lock on one
  // changes nothing about ownership. Directories are not listed, and the order is by bytes: "Z"
  // (0x5A) comes before "a" (0x61).
  EXPECT_EQ(owned, (std::vector<std::string>{"Zażółć gęślą.txt", "a b/c d.txt"})) << v3.out;
  EXPECT_TRUE(parsed->storage_write);

  // One batch page, with the scope the client computes from its view.
  const std::string view_text = ReadText(wc() + "/clients/" + kClient + "/view.json");
  base::Result<clientview::View> view = clientview::Decode(view_text);
  ASSERT_TRUE(view) << view.error().text();
  // The digest is taken from the decoded view together with lists drawn from its raw text, so both
  // arguments have to come from the same reading of the file.
  base::Result<std::string> scope = reservation::v1::ScopeDigest(
      "files-example", *view, reservation::v1::ScopeListsOf(view_text));
  ASSERT_TRUE(scope);
  Outcome batch = sshd_->Login(key, "_torvex-data", "torvex reservation-v1",
                               R"({"schema":"torvex.reservation-batch/v2","scope":")" + *scope +
                                   "\"}");
  ASSERT_EQ(batch.status, 0) << batch.err;
  reservation::v1::BatchResponse page;
  ASSERT_FALSE(base::json::Decode(batch.out, page)) << batch.out;
  // The view lists two repositories, and the page holds the active one alone. Its entry has to
  // carry the same reservations as the single request above.
  EXPECT_EQ(page.repositories, std::vector<std::string>{kRepo});
  ASSERT_EQ(page.entries.size(), 1u);
  ASSERT_TRUE(page.entries[0].result);
  EXPECT_EQ(page.entries[0].result->reservations, parsed->reservations);

  // Deleted for the realm, no longer active in the view.
  Outcome gone = sshd_->Login(
      key, "_torvex-client", "torvex reservation-v1",
      std::string(R"({"schema":"torvex.reservation/v1","repo_id":")") + kGone + "\"}");
  EXPECT_EQ(gone.status, 70);
  EXPECT_EQ(gone.out, "");
  // The program writes its own diagnostic first and the entry adds its line after it, so the end
  // of stderr is compared.
  EXPECT_TRUE(gone.err.ends_with("torvex-client-entry reservation: exit status 70\n")) << gone.err;
}

TEST_F(ClientEntryE2E, RefusedCommandsNeverReachTheConfigurationOrAShell) {
  const std::string key = Stage(kOperation, kClient);
  // Broken after Stage, which needs a readable configuration. A command that got as far as loading
  // it would exit 78, so the 69 below proves that the refusal came earlier.
  WriteText(dir_ + "/etc/server.json", "{ broken");
  for (const char* login : {"_torvex-client", "_torvex-data"}) {
    // The command is matched exactly: a trailing space after "svnserve -t" is enough for a
    // refusal. The empty string stands for a login that asks for a shell.
    for (const char* command : {"svnserve -t ", "svnserve -t -r /x", "", "/bin/sh -c id"}) {
      SCOPED_TRACE(std::string(login) + " " + command);
      Outcome refused = sshd_->Login(key, login, command);
      EXPECT_EQ(refused.status, 69);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, "torvex-client-entry: rejected command\n");
    }
  }
  // The state account itself has no login.
  EXPECT_EQ(sshd_->Login(key, "_torvex-state", "torvex-proof/v1").status, 255);

  const std::string entry = dir_ + "/libexec/torvex-client-entry";
  // The entry wants exactly two arguments, operation and client. The three cases pass none, one
  // and three.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{entry}, {entry, kOperation},
        {entry, kOperation, kClient, "extra"}}) {
    Outcome direct = AsState("_torvex-client", argv, "torvex-proof/v1");
    EXPECT_EQ(direct.status, 69);
    EXPECT_EQ(direct.err, "torvex-client-entry: rejected command\n");
  }
  // With the right count the broken configuration is met.
  Outcome loaded = AsState("_torvex-client", {entry, kOperation, kClient}, "torvex-proof/v1");
  EXPECT_EQ(loaded.status, 78);
  EXPECT_EQ(loaded.err.rfind("torvex-client-entry config: ", 0), 0u) << loaded.err;
}

TEST_F(ClientEntryE2E, DemoRealmPastItsLife) {
  WriteConfig(dir_ + "/repos", ",\n\"demo\": {\"realm_ttl\": \"1h\"}",
              ", \"deletion_retention_days\": 0");
  const std::string key = Stage(kOperation, kClient);
  Edit(kClient, [](activation::Record& r) {
    // With a lifetime of one hour and an activation exactly one hour ago, the realm has run out by
    // the time the login arrives. An activation at 12:00, for example, edited in at 13:00, is over
    // at the first moment after that.
    r.activated_at = base::Clock::SystemNow().add(-std::chrono::hours(1));
  });
  Outcome refused = sshd_->Login(key, "_torvex-client", "torvex-proof/v1");
  EXPECT_EQ(refused.status, 69);
  EXPECT_EQ(refused.err, "torvex-client-entry demo: demo realm has expired\n");
  // The demo check comes before the proof is recorded, so a refused client leaves no trace of one.
  EXPECT_FALSE(Proved(kClient));
}

TEST_F(ClientEntryE2E, SubversionSessionsServeTheTreeOfTheirLogin) {
  const std::string key = Stage(kOperation, kClient);
  Stage(kReadOnlyOperation, kReadOnlyClient);
  Activate(kClient);
  Activate(kReadOnlyClient);
  const std::string own = "clients/" + std::string(kClient) + "/view.json";
  Outcome read = Svn(key, {"cat", Url("_torvex-client", own)});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, ReadText(wc() + "/" + own));
  // The authorization rules stop a client from reading another client's view. The read fails as a
  // whole and no part of the file is printed.
  Outcome other =
      Svn(key, {"cat", Url("_torvex-client", "clients/" + std::string(kReadOnlyClient) + "/view.json")});
  EXPECT_NE(other.status, 0);
  EXPECT_EQ(other.out, "");
  // USER is sshd's, never the client's: a client asking for the data login
  // still reaches the service repository.
  Outcome pinned = Svn(key, {"cat", Url("_torvex-client", own)}, " -o SetEnv=USER=_torvex-data");
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(pinned.out, read.out);

  // The data login serves the repositories root, writable.
  const std::string repo = MakeDataRepo("r1");
  const std::string co = dir_ + "/co";
  Outcome checkout = Svn(key, {"checkout", Url("_torvex-data", "r1"), co});
  ASSERT_EQ(checkout.status, 0) << checkout.err;
  WriteText(co + "/a.txt", "first words\n");
  ASSERT_EQ(Svn(key, {"add", co + "/a.txt"}).status, 0);
  Outcome commit = Svn(key, {"commit", "-m", "first", co});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_EQ(Tool("svnlook", {"cat", repo, "a.txt"}), "first words\n");
  // The commit's author is the client ID bound to the key, not the login name that both clients
  // share.
  EXPECT_EQ(Tool("svnlook", {"author", repo}), std::string(kClient) + "\n");
  EXPECT_TRUE(LeasesGoneWithin(std::chrono::seconds(10)));
}

TEST_F(ClientEntryE2E, WritesOnlyWhileTheGateIsOpenAndTheFenceClear) {
  const std::string key = Stage(kOperation, kClient);
  const std::string repo = MakeDataRepo("r1");
  Tool("svn", {"mkdir", "-q", "-m", "seed", "file://" + repo + "/seed"});
  ChownTree(repo, account_);
  const std::string act = dir_ + "/act";
  // Each case puts one obstacle in place. A policy or fence that cannot be parsed has to block
  // writes just as a held one does.
  const struct {
    std::string name;
    std::function<base::Error()> place;
  } cases[] = {
      {"draining", [&] { return storagewatch::testing::WritePolicyText(act, storagewatch::testing::PolicyText("draining")); }},
      {"held", [&] { return storagewatch::testing::WritePolicyText(act, storagewatch::testing::PolicyText("held")); }},
      {"policy unreadable", [&] { return storagewatch::testing::WritePolicyText(act, "{"); }},
      {"fence held", [&] { return repoworker::testing::WriteArchiveAdmission(act, repoworker::testing::ValidArchiveAdmission("held")); }},
      {"fence unreadable", [&] { return repoworker::testing::WriteArchiveAdmissionText(act, "{\n"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.place());
    ChownTree(act, account_);
    // A fresh directory name per case (d1, d2 and so on) keeps an unexpected success in one case
    // from failing the next with "already exists".
    Outcome refused = Svn(key, {"mkdir", "-m", "x", Url("_torvex-data", "r1/d" + std::to_string(++n))});
    EXPECT_NE(refused.status, 0);
    // svnserve -R refuses the commit.
    EXPECT_NE(refused.err.find("E170001: Authorization failed"), std::string::npos) << refused.err;
    // The gate closes writing alone: the same login still lists the repository.
    Outcome read = Svn(key, {"ls", Url("_torvex-data", "r1")});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "seed/\n");
    // Both files are removed whichever one was placed, so a case never inherits the obstacle of
    // the one before it.
    fs::remove(act + "/capacity-write-policy.json");
    fs::remove_all(act + "/archive-admission");
  }
  // Open again, with a clear fence: the commit goes through.
  ASSERT_FALSE(repoworker::testing::WriteArchiveAdmission(act, repoworker::testing::ValidArchiveAdmission("open")));
  ASSERT_FALSE(storagewatch::testing::WritePolicyText(act, storagewatch::testing::PolicyText("open")));
  ChownTree(act, account_);
  Outcome open = Svn(key, {"mkdir", "-m", "x", Url("_torvex-data", "r1/open")});
  EXPECT_EQ(open.status, 0) << open.err;
  // Revision 1 is the seed and revision 2 this last mkdir. Any of the five refused commits getting
  // through would have raised the number.
  EXPECT_EQ(Tool("svnlook", {"youngest", repo}), "2\n");
}

TEST_F(ClientEntryE2E, RelayCarriesMegabytesUnchanged) {
  const std::string key = Stage(kOperation, kClient);
  const std::string repo = MakeDataRepo("r1");
  // 6 << 20 is 6291456 bytes. With random content, a block that is lost, repeated or moved on the
  // way cannot go unnoticed.
  base::Result<std::string> bytes = base::RandomBytes(6 << 20);
  ASSERT_TRUE(bytes);
  WriteText(dir_ + "/import/big.bin", *bytes);
  Tool("svn", {"import", "-q", "-m", "big", dir_ + "/import", "file://" + repo});
  ChownTree(repo, account_);
  Outcome cat = Svn(key, {"cat", Url("_torvex-data", "r1/big.bin")});
  ASSERT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out.size(), bytes->size());
  // EXPECT_TRUE keeps gtest from printing megabytes of binary data on a mismatch. The size
  // comparison above gives the readable hint.
  EXPECT_TRUE(cat.out == *bytes);
  EXPECT_TRUE(LeasesGoneWithin(std::chrono::seconds(10)));
}

TEST_F(ClientEntryE2E, ClientKilledMidSessionLeavesNoLeaseNorChild) {
  const std::string key = Stage(kOperation, kClient);
  HeldSession session(*sshd_, key, "_torvex-client");
  ASSERT_TRUE(session.greeted());
  ASSERT_EQ(Leases().size(), 1u);
  // SIGKILL gives the ssh client no chance to close the session in an orderly way, so the server
  // side has to notice the lost connection itself.
  ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
  (void)session.Wait();
  auto served = [] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = ReadText(entry.path().string() + "/cmdline");
      // /proc separates arguments with NUL bytes, so the option and its value are joined by one
      // here. It is appended as a char because a string literal would end at it.
      if (cmdline.find(std::string("--tunnel-user") + '\0' + kClient) != std::string::npos) ++n;
    }
    return n;
  };
  // At most 500 rounds of 20 ms, about 10 seconds. Both conditions have to hold, since the lease
  // and the svnserve process can go at different moments.
  for (int i = 0; i < 500 && (!Leases().empty() || served() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(Leases().empty());
  EXPECT_EQ(served(), 0);
}

TEST_F(ClientEntryE2E, RevokedRecordWithoutAByteIsNotAllowed) {
  const std::string key = Stage(kOperation, kClient);
  HeldSession session(*sshd_, key, "_torvex-client", Log("session-err"));
  ASSERT_TRUE(session.greeted());
  // Only the record changes. No revoker runs and nothing is written to the session's FIFO, so the
  // session has to find the new state through its own activation poll.
  Edit(kClient, [](activation::Record& r) { r.state = activation::kStateRevoked; }, false);
  // 143 is 128 + 15, the shell's way of reporting an end by SIGTERM.
  EXPECT_EQ(session.Wait(), 143);
  EXPECT_EQ(session.err(), kNotAllowedLine);
  EXPECT_TRUE(Leases().empty());
}

TEST_F(ClientEntryE2E, ServerOutlivingSigtermIsKilled) {
  // A signal ignored by the shell stays ignored in the programs it starts, so svnserve does not
  // react to SIGTERM either. The sleep keeps the script alive for a while after svnserve has
  // ended.
  WrapSvnserve("trap '' TERM\n/usr/bin/svnserve \"$@\"\nsleep 30");
  const std::string key = Stage(kOperation, kClient);
  HeldSession session(*sshd_, key, "_torvex-client", Log("session-err"));
  ASSERT_TRUE(session.greeted());
  Outcome revoke =
      AsState("_torvex-client", {revoker_, "revoke", dir_ + "/etc/server.json", kClient});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  // 137 is 128 + 9: the session went on to SIGKILL after SIGTERM had no effect. A server that gave
  // way to SIGTERM would give 143.
  EXPECT_EQ(session.Wait(), 137);
  // svnserve, still there, then sees its input end.
  EXPECT_TRUE(EndedByRevocation(session.err())) << session.err();
  EXPECT_TRUE(Leases().empty());
}

TEST_F(ClientEntryE2E, RevocationReachesARunningHook) {
  const std::string key = Stage(kOperation, kClient);
  const std::string repo = MakeDataRepo("r1");
  // exec replaces the shell with sleep and keeps the process ID, so the number in hook.pid is that
  // of the process that has to die.
  WriteText(repo + "/hooks/pre-commit", "#!/bin/sh\necho $$ > " + Log("hook.pid") + "\nexec sleep 60\n", 0755);
  // The Svn helper waits for svn to finish, but here the revocation has to happen while the commit
  // hangs in its hook. The command is therefore built by hand and started in the background.
  base::Command cmd;
  cmd.path = "/usr/bin/svn";
  cmd.args = {"mkdir", "-m", "slow", Url("_torvex-data", "r1/slow"), "--non-interactive",
              "--config-dir", dir_ + "/svn-config", "--config-option",
              "config:tunnels:ssh=ssh -F /dev/null -i " + key + " -p " +
                  std::to_string(sshd_->port()) +
                  " -o BatchMode=yes -o StrictHostKeyChecking=no "
                  "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"};
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_};
  base::Result<base::Fd> err = base::OpenFile(Log("svn-err"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(err);
  cmd.stderr_to = base::Output::ToFd(err->get());
  cmd.own_process_group = true;
  base::Result<base::Process> svn = cmd.start(base::Background());
  ASSERT_TRUE(svn) << svn.error().text();
  // A non-empty pid file proves that the commit has reached the hook. Testing for content, not for
  // existence, covers the moment between the creation of the file and the write.
  for (int i = 0; i < 500 && ReadText(Log("hook.pid")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string pid_text = ReadText(Log("hook.pid"));
  ASSERT_FALSE(pid_text.empty()) << "the pre-commit hook did not start: "
                                 << ReadText(Log("svn-err"));
  const pid_t hook = std::stoi(pid_text);
  Outcome revoke =
      AsState("_torvex-client", {revoker_, "revoke", dir_ + "/etc/server.json", kClient});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  base::Result<base::ProcessState> ended = base::testing::WaitWithin(*svn, "svn mkdir");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_NE(ended->exit_code, 0);
  const std::string svn_err = ReadText(Log("svn-err"));
  // svn surrounds the session's line with messages of its own, so it is searched for anywhere in
  // stderr.
  EXPECT_TRUE(svn_err.find(kRevokedLine) != std::string::npos ||
              svn_err.find(kNotAllowedLine) != std::string::npos)
      << svn_err;
  auto alive = [&] {
    const std::string stat = ReadText("/proc/" + std::to_string(hook) + "/stat");
    // A killed process stays visible until its parent collects it. Its stat line then reads like
    // "1234 (sleep) Z 1", and the state Z after the closing bracket counts as dead.
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  };
  // The wait is about 5 seconds, far less than the hook's 60 second sleep, so a hook that is gone
  // by then was ended by the revocation and did not run out.
  for (int i = 0; i < 250 && alive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(alive());
  // Revision 0 is the empty repository: the interrupted commit left no revision behind.
  EXPECT_EQ(Tool("svnlook", {"youngest", repo}), "0\n");
  EXPECT_TRUE(Leases().empty());
}

TEST_F(ClientEntryE2E, LargeFileSessionsThroughTheSupervisor) {
  constexpr const char* kRW = "bbbbbbbb-bbbb-4ccc-8ddd-000000000001";
  constexpr const char* kGeneration = "11111111-2222-4333-8444-000000000009";
  repoworker::testing::AuthorityRecords records(wc());
  clientview::Repository rw;
  rw.repo_id = kRW;
  rw.display_name = "r";
  rw.url = repoworker::testing::RepoURL(kRW);
  rw.access = "rw";
  rw.state = "active";
  records.WriteView(kClient, kRealm, "normal", {rw});
  records.Repository(kRW, kRealm);
  Tool("svn", {"add", "-q", "--force", wc() + "/admin", wc() + "/clients"});
  // The view and repository records are committed to the service repository, not just written to
  // the working copy. The chown calls below follow because this ran as root.
  Tool("svn", {"commit", "-q", "-m", "repositories", wc()});
  MakeDataRepo(kRW);
  const std::string key = Stage(kOperation, kClient);
  ChownTree(dir_ + "/act", account_);
  ChownTree(dir_ + "/svc-repo", account_);
  ChownTree(dir_ + "/results", account_);

  const std::int64_t window = 2 << 20;
  // Three windows of 2097152 bytes each, 6291456 in all. That leaves one window to finish, one to
  // interrupt and one to follow after the resumption.
  const std::int64_t size = 3 * window;
  const std::string file = dir_ + "/large.bin";
  const std::string sha = writeOffsetFile(file, size);
  const std::string identity = IdentityJSON(kRW, "media/large.bin", kGeneration, size, sha);
  VadirClient client(kWorker, "/etc/torvex/server.json", kClient);
  // The launcher is an ssh login, so the requests pass through sshd and the entry on their way to
  // the worker.
  client.launcher = sshd_->LoginCommand(key, "_torvex-client", "torvex vadir-v1");
  auto put = [&](std::int64_t offset) {
    VadirSend send;
    send.header = VadirRequest("PUT_WINDOW", identity,
                               ",\"offset\":" + std::to_string(offset) +
                                   ",\"payload_size\":" + std::to_string(window));
    send.payload = {file, offset, window, ""};
    return send;
  };
  VadirRun first = client.Send(put(0));
  ASSERT_EQ(first.exit, 0) << first.stderr_text;
  ASSERT_FALSE(first.frames.empty());
  EXPECT_EQ(first.frames.back().result("state"), "receiving") << first.stderr_text;

  // The realm's sessions stopped mid-window: the report line, 143, no
  // lease; the half window is not kept.
  VadirSend held = put(window);
  // The client pauses after half a window, 1048576 bytes, and runs on_hold while the session is
  // still open.
  held.hold_after = window / 2;
  held.on_hold = [&] {
    // ssh takes the bytes before the session runs: wait until the worker
    // has stored part of this window.
    const std::string partial =
        dir_ + "/results/vadir/generations/" + kGeneration + "/payload.partial";
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      const auto stored = fs::file_size(partial, ec);
      // The partial file already holds the first window, so a size above 2097152 means that bytes
      // of the second one have arrived. The error_code overload turns a missing file into another
      // round of waiting and not an exception.
      if (!ec && stored > static_cast<std::uintmax_t>(window)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Leases().size(), 1u);
    Outcome barrier =
        AsState("_torvex-client", {revoker_, "barrier", dir_ + "/etc/server.json", kRealm});
    EXPECT_EQ(barrier.status, 0) << barrier.err;
    EXPECT_EQ(barrier.out, "step ran with 0 leases of the realm\n");
  };
  VadirRun stopped = client.Send(held);
  EXPECT_EQ(stopped.exit, 143);
  EXPECT_NE(stopped.stderr_text.find(kRevokedLine), std::string::npos) << stopped.stderr_text;
  EXPECT_TRUE(Leases().empty());

  // A new session resumes where PUT_STATUS says, and the file goes up and
  // comes down again unchanged, window by window.
  auto simple = [&](const std::string& op, const std::string& extra = "") {
    VadirSend send;
    send.header = VadirRequest(op, identity, extra);
    return client.Send(send);
  };
  VadirRun status = simple("PUT_STATUS");
  ASSERT_EQ(status.exit, 0) << status.stderr_text;
  // The offset goes back to 2097152, the end of the last complete window, and not to the 3145728
  // bytes that had been sent.
  EXPECT_EQ(status.frames.back().resultInt("offset"), window);
  for (std::int64_t at = window; at < size; at += window) {
    VadirRun w = client.Send(put(at));
    ASSERT_EQ(w.exit, 0) << w.stderr_text;
    // For at = 2097152 the window ends at 4194304, short of the size, so the state is still
    // "receiving". For at = 4194304 it ends at 6291456, the full size, and the state becomes
    // "committing".
    EXPECT_EQ(w.frames.back().result("state"), at + window >= size ? "committing" : "receiving");
  }
  VadirRun commit = simple("PUT_COMMIT");
  ASSERT_EQ(commit.exit, 0) << commit.stderr_text;
  EXPECT_EQ(commit.frames.back().result("state"), "published");
  const std::string tokens = ",\"revision\":1,\"transfer_id\":\"22222222-2222-4333-8444-555555555555\","
                             "\"confirmation_token\":\"33333333-2222-4333-8444-555555555555\"";
  // The quote is requested before the first GET_WINDOW and reports that it awaits confirmation.
  // The window requests then carry the confirmation token along with the transfer ID.
  EXPECT_EQ(simple("GET_QUOTE", ",\"revision\":1").frames.back().result("state"),
            "awaiting_confirmation");
  const std::string copy = dir_ + "/copy.bin";
  for (std::int64_t at = 0; at < size; at += window) {
    VadirSend get;
    get.header = VadirRequest("GET_WINDOW", identity,
                              tokens + ",\"offset\":" + std::to_string(at) +
                                  ",\"payload_size\":" + std::to_string(window));
    get.window_file = copy;
    VadirRun w = client.Send(get);
    ASSERT_EQ(w.exit, 0) << w.stderr_text;
    EXPECT_EQ(w.payload_received, window);
  }
  EXPECT_TRUE(ReadText(copy) == ReadText(file));
  EXPECT_TRUE(Leases().empty());
}

TEST_F(ClientEntryE2E, BarrierEndsTheRealmsSessionsOnly) {
  const std::string key = Stage(kOperation, kClient);
  const std::string other_key = Stage(kOtherOperation, kOtherClient, kOtherRealm);
  HeldSession session(*sshd_, key, "_torvex-client", Log("session-err"));
  ASSERT_TRUE(session.greeted());
  HeldSession elsewhere(*sshd_, other_key, "_torvex-data", Log("elsewhere-err"));
  ASSERT_TRUE(elsewhere.greeted());

  // Two leases in the lease layout while the sessions run.
  std::vector<std::string> leases = Leases();
  ASSERT_EQ(leases.size(), 2u);
  std::string mine;
  for (const std::string& lease : leases) {
    const std::string dir = dir_ + "/act/sessions/" + lease;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    // The mask takes in the set-user-id, set-group-id and sticky bits as well, so the mode has to
    // be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, account_.uid);
    std::vector<std::string> inside;
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
    ASSERT_TRUE(entries);
    for (const base::DirEntry& e : *entries) inside.push_back(e.name);
    EXPECT_EQ(inside, (std::vector<std::string>{"revoke.fifo", "session.json"}));
    const std::string record = ReadText(dir + "/session.json");
    EXPECT_NE(record.find("\"schema\": \"torvex.session-lease/v1\""), std::string::npos);
    // The session ID is the name of the lease directory without its first eight characters.
    EXPECT_NE(record.find("\"session_id\": \"" + lease.substr(8) + "\""), std::string::npos);
    // The record names its client, which shows which of the two leases belongs to the session that
    // the barrier has to end.
    if (record.find(kClient) != std::string::npos) mine = lease;
  }
  EXPECT_TRUE(Proved(kClient));

  // The revoker runs as the state account, outside the namespace.
  Outcome barrier =
      AsState("_torvex-client", {revoker_, "barrier", dir_ + "/etc/server.json", kRealm});
  ASSERT_EQ(barrier.status, 0) << barrier.err;
  // The revoker runs its step once the realm's leases are gone. The count of 0 shows that the
  // session had ended by then, although a session of the other realm was still open.
  EXPECT_EQ(barrier.out, "step ran with 0 leases of the realm\n");
  EXPECT_EQ(session.Wait(), 143);
  EXPECT_EQ(session.err(), kRevokedLine);
  leases = Leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_NE(leases[0], mine);
  // The other realm's session ends when its client hangs up, with
  // svnserve's own status.
  EXPECT_NE(elsewhere.Finish(), 143);
  EXPECT_EQ(elsewhere.err().find("TORVEX-SESSION-ENDED"), std::string::npos);
  EXPECT_TRUE(Leases().empty());
}

TEST_F(ClientEntryE2E, InstallationStopRefusesTheSession) {
  const std::string key = Stage(kOperation, kClient);
  ASSERT_FALSE(storagewatch::testing::WriteInstallationStop(
      dir_ + "/act", storagewatch::testing::ValidInstallationStop()));
  ChownTree(dir_ + "/act", account_);
  // This is the exact form of the command that the entry accepts, so the refusal comes from the
  // installation stop and not from the command check.
  Outcome refused = sshd_->Login(key, "_torvex-client", "svnserve -t");
  EXPECT_EQ(refused.status, 69);
  EXPECT_EQ(refused.err,
            "torvex-client-entry session: server admission stopped for a coordinated "
            "installation\n");
  // The stop takes effect before a lease is made and before the proof is recorded, so a refused
  // session leaves neither behind.
  EXPECT_TRUE(Leases().empty());
  EXPECT_FALSE(Proved(kClient));
}


TEST_F(ClientEntryE2E, RevocationEndsTheClientsSessionOnly) {
  const std::string key = Stage(kOperation, kClient);
  const std::string other_key = Stage(kReadOnlyOperation, kReadOnlyClient);
  HeldSession session(*sshd_, key, "_torvex-client", Log("session-err"));
  ASSERT_TRUE(session.greeted());
  HeldSession sibling(*sshd_, other_key, "_torvex-client");
  ASSERT_TRUE(sibling.greeted());
  ASSERT_EQ(Leases().size(), 2u);

  // revoke takes a client ID, where barrier takes a realm. Both clients here are in the same
  // realm, so the sibling's survival shows that the narrower scope is kept.
  Outcome revoke =
      AsState("_torvex-client", {revoker_, "revoke", dir_ + "/etc/server.json", kClient});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(session.Wait(), 143);
  EXPECT_TRUE(EndedByRevocation(session.err())) << session.err();
  EXPECT_EQ(Leases().size(), 1u);
  // The revoked key no longer logs in; the sibling's session went on.
  EXPECT_EQ(sshd_->Login(key, "_torvex-client", "torvex-proof/v1").status, 255);
  EXPECT_NE(sibling.Finish(), 143);
  EXPECT_TRUE(Leases().empty());
}


// A client detaching itself while a Subversion session of its own runs: the
// session ends, the key no longer logs in, the ticket again gives the same
// revision.
TEST_F(ClientEntryE2E, DetachEndsTheSessionAndTheKey) {
  const std::string key = Stage(kOperation, kClient);
  Activate(kClient);
  HeldSession session(*sshd_, key, "_torvex-client", Log("session-err"));
  ASSERT_TRUE(session.greeted());
  std::vector<std::string> argv = AsStateAccount("_torvex-client");
  // The worker is run directly as the state account, not through a login. It needs RunInNamespace
  // so that it finds the fixture's configuration under /etc/torvex.
  argv.insert(argv.end(), {dir_ + "/libexec/torvex-worker", "repository-control", kClient});
  // The operation and request IDs are the ticket's own and differ from those under which the
  // client was staged.
  const std::string ticket = Ticket("CLIENT_DEACTIVATE", "{}", "77777777-2222-4333-8444-000000000003",
                                    "77777777-2222-4333-8444-000000000004", kClient);
  Outcome detached = RunInNamespace(argv, ticket);
  ASSERT_EQ(detached.status, 0) << detached.err;
  const std::size_t rev_at = detached.out.find("\"service_revision\":");
  ASSERT_NE(rev_at, std::string::npos) << detached.out;
  EXPECT_EQ(session.Wait(), 143);
  EXPECT_TRUE(EndedByRevocation(session.err())) << session.err();
  EXPECT_TRUE(Leases().empty());
  EXPECT_EQ(sshd_->Login(key, "_torvex-client", "torvex-proof/v1").status, 255);
  Outcome again = RunInNamespace(argv, ticket);
  // The text from the field's name up to the next closing brace is cut out of the first answer and
  // has to occur in the second. If the first ended in "service_revision":7}, the part sought would
  // be "service_revision":7, so a repeated ticket that made a new revision would fail here.
  EXPECT_NE(again.out.find(detached.out.substr(rev_at, detached.out.find('}', rev_at) - rev_at)),
            std::string::npos)
      << again.out;
}

}  // namespace
}  // namespace torvex::e2e
