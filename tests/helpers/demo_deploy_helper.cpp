// The client's deploy helper as a program of its own, for a client walked
// through a real server outside a test:
//   torvex_demo_deploy_helper <worker.pub> <sshd port> <known_hosts> <client dir>
// prints "<port> <host public key>" once it listens on 127.0.0.1, proves a
// new installation key by logging in with it as the client account, keeps
// that key as <client dir>/installation(.pub), and serves until SIGTERM or
// SIGINT.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/command.hpp"
#include "base/context.hpp"
#include "tests/harness/deploy_helper.hpp"

namespace {

namespace fs = std::filesystem;
namespace base = torvex::base;

// Waits bounded: a proof that hangs fails the deployment rather than the walk.
constexpr auto kProofTimeout = std::chrono::seconds(30);

bool KeepKey(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::copy_file(from + ".pub", to + ".pub", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) std::cerr << "deploy helper: keeping " << from << ": " << ec.message() << "\n";
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: torvex_demo_deploy_helper <worker.pub> <sshd port> <known_hosts> "
                 "<client dir>\n";
    return 64;
  }
  const std::string port = argv[2];
  const std::string known_hosts = argv[3];
  const std::string kept = std::string(argv[4]) + "/installation";
  std::ifstream worker_file(argv[1]);
  std::stringstream worker;
  worker << worker_file.rdbuf();
  if (!worker_file || worker.str().empty()) {
    std::cerr << "deploy helper: cannot read " << argv[1] << "\n";
    return 66;
  }

  // Blocked before the listener's thread starts, so only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  torvex::e2e::DeployHelper helper(worker.str());
  helper.SetProve([&](const std::string& key, const std::string&) {
    if (key.empty() || !KeepKey(key, kept)) return false;
    base::Command ssh;
    ssh.path = "/usr/bin/ssh";
    ssh.args = {"-F", "/dev/null", "-i", kept, "-p", port,
                "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + known_hosts,
                "-o", "LogLevel=ERROR", "_torvex-client@127.0.0.1", "torvex-proof/v1"};
    ssh.env = {"PATH=/usr/bin:/bin"};
    ssh.stdout_to = base::Output::Capture(4096);
    ssh.stderr_to = base::Output::Capture(4096);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kProofTimeout);
    base::Result<base::CommandResult> ran = ssh.run(ctx);
    cancel();
    if (!ran) {
      std::cerr << "deploy helper: proof: " << ran.error().text() << "\n";
      return false;
    }
    std::cerr << "deploy helper: proof exit " << ran->state.exit_code << ": " << ran->stdout_data
              << ran->stderr_data << std::flush;
    return ran->state.exit_code == 0;
  });
  if (helper.port() == 0 || helper.host_public_key().size() <= 12) {
    std::cerr << "deploy helper: not listening\n";
    return 71;
  }
  std::cout << helper.port() << " " << helper.host_public_key() << std::endl;

  int got = 0;
  sigwait(&stop, &got);
  for (const std::string& action : helper.actions()) std::cerr << "deploy helper: " << action << "\n";
  return 0;
}
