// A real sshd on a loopback port for end-to-end tests: its own host key,
// public key logins only, the authorized keys files the test names.
#pragma once

#include <optional>
#include <string>

#include "base/command.hpp"
#include "tests/harness/sshd_harness.hpp"

namespace torvex::e2e {

class SSHD {
 public:
  SSHD() = default;
  ~SSHD();
  SSHD(const SSHD&) = delete;
  SSHD& operator=(const SSHD&) = delete;

  // Writes <dir>/sshd_config and a host key and starts sshd with
  // `authorized_keys_files` (blank-separated) through `launch`, a command
  // that runs its arguments (the sshd command line is appended), or
  // directly when `launch` has no path. Returns once it accepts logins.
  void Start(const std::string& dir, const std::string& authorized_keys_files,
             base::Command launch = {});
  [[nodiscard]] int port() const { return port_; }

 private:
  int port_ = 0;
  std::optional<base::Process> process_;
};

}  // namespace torvex::e2e
