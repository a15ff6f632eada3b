// torvex-admin as the operator runs it: as the state account, in a private
// mount namespace with the fixture configuration bound over /etc/torvex, on
// state the account owns. Root runs the read-only commands.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "pkg/serverconfig/config.hpp"
#include "tests/harness/admin_harness.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/storage_harness.hpp"

namespace torvex::e2e {

class AdminStateE2E : public AdminE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the accounts and the namespace";
    base::Result<StateAccount> account = EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    AdminE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    admin_ = StageProgram(TORVEX_ADMIN_PATH);
    mail_ = StageProgram(TORVEX_MAIL_PATH);
    onboard_ = StageProgram(TORVEX_ONBOARD_PATH);
    StageProgram(TORVEX_WORKER_PATH);
    const std::string store = dir_ + "/onboarding";
    for (const char* area : {"", "/tickets", "/operations", "/audit"}) {
      std::filesystem::create_directories(store + area);
      ASSERT_EQ(::chmod((store + area).c_str(), 0700), 0);
    }
    WriteText(store + "/.toolchain.lock", "", 0600);
    // The admission answers with the worker's public key.
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/secrets/worker"});
    WriteConfig(repos_, ",\n\"worker_public_key_file\": \"" + dir_ + "/secrets/worker.pub\"");
    RestartSink(-1);
    Prepare();
    if (HasFatalFailure()) return;
    HandOver();
  }

  // The state trees to the state account, after root wrote into them.
  void HandOver() {
    // The data authz file is replaced beside itself, in the fixture's root.
    ASSERT_EQ(::chown(dir_.c_str(), account_.uid, account_.gid), 0);
    for (const std::string& owned : {dir_ + "/act", dir_ + "/results", dir_ + "/repos", repos_,
                                     dir_ + "/secrets", dir_ + "/onboarding", dir_ + "/svc-repo",
                                     dir_ + "/capacity-state", dir_ + "/repos-authz"}) {
      if (std::filesystem::exists(owned)) ChownTree(owned, account_);
    }
  }

  // Files the fixture adds before the state account takes the tree over.
  virtual void Prepare() {}

  // torvex-admin <args...> as the state account, with the built worker at
  // its installed path.
  Outcome AsState(const std::vector<std::string>& args, const std::string& program = "") {
    std::vector<std::string> argv = {"/bin/sh", "-c", kLibexecScript, "sh", dir_};
    const std::vector<std::string> account = AsStateAccount("_torvex-state");
    argv.insert(argv.end(), account.begin(), account.end());
    argv.push_back(program.empty() ? admin_ : program);
    argv.insert(argv.end(), {"-config", "/etc/torvex/server.json"});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunInNamespace(argv);
  }
  // torvex-worker repository-control <client> at its installed path, as the
  // client entry starts it: as the state account, `input` on its standard
  // input.
  Outcome WorkerAsState(const std::string& client, const std::string& input) {
    std::vector<std::string> argv = {"/bin/sh", "-c", kLibexecScript, "sh", dir_};
    const std::vector<std::string> account = AsStateAccount("_torvex-data");
    argv.insert(argv.end(), account.begin(), account.end());
    argv.insert(argv.end(),
                {"/usr/local/libexec/torvex/torvex-worker", "repository-control", client});
    return RunInNamespace(argv, input);
  }
  // <dir>/libexec/<tool>: /usr/bin/<tool>, except that its `nth` call
  // whose arguments hold `verb` writes its process id to
  // <dir>/results/paused and sleeps instead.
  std::string BlockingWrapper(const std::string& tool, const std::string& verb, int nth) {
    const std::string path = dir_ + "/libexec/" + tool;
    const std::string count = dir_ + "/results/" + tool + ".calls";
    WriteText(path,
              "#!/bin/sh\ncase \" $* \" in *\" " + verb +
                  " \"*)\n"
                  "  n=$(cat " +
                  count + " 2>/dev/null || echo 0); n=$((n + 1)); echo $n > " + count +
                  "\n  if [ $n -eq " + std::to_string(nth) + " ]; then echo $$ > " + dir_ +
                  "/results/paused.tmp; mv " + dir_ + "/results/paused.tmp " + dir_ +
                  "/results/paused; exec sleep 600; fi;;\nesac\nexec /usr/bin/" + tool +
                  " \"$@\"\n",
              0755);
    return path;
  }
  // The configuration with one text replaced (a tool's path, say).
  void ReplaceInConfig(const std::string& from, const std::string& to) {
    std::string text = ReadText(dir_ + "/etc/server.json");
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteText(dir_ + "/etc/server.json", text, 0644);
  }
  // AsState(args), killed with SIGKILL (with the tool's process group) once
  // a blocking wrapper has paused; `program` as for AsState.
  void AsStateKilledWhenPaused(const std::vector<std::string>& args,
                               const std::string& program = "") {
    std::vector<std::string> argv = {"/bin/sh", "-c", kLibexecScript, "sh", dir_};
    const std::vector<std::string> account = AsStateAccount("_torvex-state");
    argv.insert(argv.end(), account.begin(), account.end());
    argv.insert(argv.end(),
                {program.empty() ? admin_ : program, "-config", "/etc/torvex/server.json"});
    argv.insert(argv.end(), args.begin(), args.end());
    base::Command cmd = NamespaceCommand(argv);
    cmd.own_process_group = true;
    base::Result<base::Process> proc = cmd.start(base::Background());
    ASSERT_TRUE(proc) << proc.error().text();
    const std::string paused = dir_ + "/results/paused";
    const auto until = std::chrono::steady_clock::now() + base::testing::kChildBound;
    while (!std::filesystem::exists(paused)) {
      if (std::chrono::steady_clock::now() > until) {
        (void)proc->signal(SIGKILL);
        (void)proc->wait();
        FAIL() << "the command's tool did not pause within "
               << base::FormatDuration(base::testing::kChildBound);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t tool = static_cast<pid_t>(std::stol(ReadText(paused)));
    const pid_t tool_group = ::getpgid(tool);
    ASSERT_FALSE(proc->signal(SIGKILL));
    if (tool_group > 0 && tool_group != proc->pid()) ::kill(-tool_group, SIGKILL);
    ::kill(tool, SIGKILL);
    base::Result<base::ProcessState> state = proc->wait();
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->signal, SIGKILL);
    std::filesystem::remove(paused);
  }

  // Views and the data authz file computed again from the canonical
  // records, as the worker leaves them; not committed.
  void RebuildDataAuthz() {
    repoworker::ServicePublisher rebuild;
    rebuild.ServiceWC = wc();
    rebuild.DataAuthzFile = dir_ + "/repos-authz";
    rebuild.Runner = std::make_shared<repoworker::SVNPublishRunner>("/usr/bin/svn", wc());
    ASSERT_TRUE(rebuild.rebuildGrantAuthority());
  }

  // svn <args...> as `client`, through a tunnel into svnserve on the
  // repositories root; URLs are svn+tvx://host/<repo id>.
  Outcome SvnAs(const std::string& client, const std::vector<std::string>& args) {
    const std::string tunnel = dir_ + "/tunnel-" + client;
    WriteText(tunnel,
              "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=" + client + " -r " + repos_ +
                  "\n",
              0755);
    base::Command cmd;
    cmd.path = "/usr/bin/svn";
    cmd.args = {"--non-interactive", "--config-option", "config:tunnels:tvx=" + tunnel};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_};
    return RunCommand(cmd);
  }

  // `clients` of kRealm as a finished deployment leaves them: staged,
  // proved and published by the activation manager, which writes the realm
  // record itself (the fixture's is removed first); their keys, in order.
  std::vector<activation::testing::Key> PublishClients(const std::vector<std::string>& clients) {
    std::vector<activation::testing::Key> keys;
    Tool("svn", {"rm", "-q", wc() + "/admin/realms/" + std::string(kRealm) + ".json"});
    Tool("svn", {"commit", "-q", "-m", "no realm yet", wc()});
    base::Result<serverconfig::Config> config =
        serverconfig::LoadFor(dir_ + "/etc/server.json", serverconfig::SecretActivation);
    EXPECT_TRUE(config) << config.error().text();
    if (!config) return keys;
    base::Result<activation::Manager> manager = activation::New(nullptr, config->Activation);
    EXPECT_TRUE(manager) << manager.error().text();
    if (!manager) return keys;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      keys.push_back(client_keys_.NewKey(std::to_string(n)));
      onboarding::ActivationGrant grant = activation::testing::Server::Grant(
          fmt::format("0000000{}-0000-4000-8000-00000000000{}", n, n), clients[i], kRealm,
          keys.back(), base::Clock::SystemNow().add(std::chrono::hours(1)));
      EXPECT_FALSE(manager->Stage(grant));
      EXPECT_FALSE(manager->RecordProof(grant.OperationID, grant.ClientID));
      base::Result<std::int64_t> published = manager->Publish(base::Background(), grant);
      EXPECT_TRUE(published) << published.error().text();
    }
    return keys;
  }

  // torvex-mail send as the state account.
  Outcome MailSend() { return AsState({"send"}, mail_); }

  // The one JSON document a command printed.
  static base::json::Value Document(const Outcome& run) {
    base::json::Value value;
    EXPECT_FALSE(base::json::Decode(run.out, value)) << run.out;
    return value;
  }
  static std::string Text(const base::json::Value& v, std::string_view name) {
    const base::json::Value* member = v.find(name);
    return member == nullptr ? std::string("<absent>") : member->string();
  }

  StateAccount account_;
  activation::testing::Server client_keys_;
  std::string admin_;
  std::string mail_;
  std::string onboard_;
};

}  // namespace torvex::e2e
