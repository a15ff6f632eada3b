// Requests per second of one address under wrk, for the benchmarks that
// compare the link pages with nginx serving the same bytes.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "base/command.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex {

// wrk's "Requests/sec:" figure; 0 when it did not run.
inline double RequestsPerSecond(const std::string& url) {
  base::Command cmd;
  cmd.path = "/usr/bin/wrk";
  cmd.args = {"-t2", "-c16", "-d5s", "--timeout", "5s", "--", url};
  cmd.env = {"PATH=/usr/bin:/bin"};
  const e2e::Outcome r = e2e::RunCommand(cmd, std::chrono::seconds(60));
  const std::size_t at = r.out.find("Requests/sec:");
  if (r.status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "wrk %s: %s%s\n", url.c_str(), r.out.c_str(), r.err.c_str());
    return 0;
  }
  return std::stod(r.out.substr(at + 13));
}

}  // namespace torvex
