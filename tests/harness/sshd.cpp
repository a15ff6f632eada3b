#include "tests/harness/sshd.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {

SSHD::~SSHD() {
  if (process_) {
    (void)process_->signal(SIGTERM);
    (void)process_->wait();
  }
}

void SSHD::Start(const std::string& dir, const std::string& authorized_keys_files,
                 base::Command launch) {
  std::filesystem::create_directories("/run/sshd");
  Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/hostkey"});
  port_ = FreePort();
  WriteText(
      dir + "/sshd_config",
      fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}/hostkey\nPidFile {}/sshd.pid\n"
                  "AuthorizedKeysFile {}\nStrictModes no\nUsePAM no\n"
                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                  "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n"
                  "LogLevel ERROR\n",
                  port_, dir, dir, authorized_keys_files),
      0600);
  const std::vector<std::string> sshd = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
  base::Command cmd = std::move(launch);
  if (cmd.path.empty()) {
    cmd.path = sshd[0];
    cmd.args.assign(sshd.begin() + 1, sshd.end());
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  } else {
    cmd.args.insert(cmd.args.end(), sshd.begin(), sshd.end());
  }
  base::Result<base::Process> process = cmd.start(base::Background());
  ASSERT_TRUE(process) << process.error().text();
  process_.emplace(*std::move(process));
  // Until it listens; a start-up wait, not a measurement.
  for (int i = 0; i < 500 && !Accepts(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Accepts(port_)) << "sshd did not start";
}

}  // namespace torvex::e2e
