// The administration program against a private server: the worker fixture
// with its repositories root on a small tmpfs, a realm record in the service
// working copy, capacity settings beside the configuration and an aiosmtpd
// relay named in it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/harness/worker_harness.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex::e2e {

std::string ReadText(const std::string& path);

class AdminE2E : public WorkerE2E {
 protected:
  void SetUp() override;
  void TearDown() override;

  // torvex-admin -config /etc/torvex/server.json <args...>
  std::vector<std::string> AdminArgs(const std::vector<std::string>& command) const;
  Outcome Admin(const std::vector<std::string>& command);
  // alert capacity <args...>
  Outcome Capacity(const std::vector<std::string>& args);
  // etc/capacity-alerts.json for `realm` with the extra `paths` (a JSON array).
  void WriteSettings(const std::string& realm, const std::string& paths = "[]");
  // A new relay accepting `accept_only` messages (-1: all) in place of the old one.
  void RestartSink(int accept_only);

  std::string repos_;      // the repositories root, a 16 MiB tmpfs
  std::string state_dir_;  // the settings' state_dir
  std::optional<testing::SmtpSink> sink_;
};

}  // namespace torvex::e2e
