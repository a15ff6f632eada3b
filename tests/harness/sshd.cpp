/*
 * Wraps the shared StartSshd in an object that adds a key-only login configuration and stops the
 * daemon on destruction.
 */
#include "tests/harness/sshd.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace torvex::e2e {

SSHD::~SSHD() {
  if (process_) Stop(*process_, "sshd");
}

void SSHD::Start(const std::string& dir, const std::string& authorized_keys_files,
                 base::Command launch) {
  std::optional<base::Process> started =
      StartSshd(dir,
                fmt::format("AuthorizedKeysFile {}\nStrictModes no\nUsePAM no\n"
                            "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                            "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n",
                            authorized_keys_files),
                std::move(launch), &port_);
  // On failure ASSERT_TRUE returns from Start, so process_ stays empty and the destructor has
  // nothing to stop.
  ASSERT_TRUE(started.has_value());
  process_.emplace(*std::move(started));
}

}  // namespace torvex::e2e
