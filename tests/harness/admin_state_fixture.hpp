// torvex-admin as the operator runs it: as the state account, in a private
// mount namespace with the fixture configuration bound over /etc/torvex, on
// state the account owns. Root runs the read-only commands.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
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
  std::string admin_;
  std::string mail_;
  std::string onboard_;
};

}  // namespace torvex::e2e
