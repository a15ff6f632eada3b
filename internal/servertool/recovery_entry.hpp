// torvex-recovery-entry: sshd's authorized-keys command for the recovery
// login, which prints a forced command for a live recovery key, and that
// forced command, which answers one "list" or "get" request of a deleted
// realm's or repository's recovery.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "pkg/repoworker/recovery_keys.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kRecoveryEntryPath =
    "/usr/local/libexec/torvex/torvex-recovery-entry";
inline constexpr std::string_view kRecoveryCommand = "torvex recovery-v1";
inline constexpr std::string_view kRecoveryPromises = "stdio rpath";
// A request line with its line feed.
inline constexpr std::size_t kMaxRecoveryRequest = 1024;

// What the program gets from its main function.
struct recoveryEntryIO {
  int in = 0;
  int out = 1;
  std::ostream* err = nullptr;
  EnvLookup env = LookupEnv;
  std::function<base::Time()> now = [] { return base::Clock::SystemNow(); };
};

// The roots the program reads, from the configuration.
struct recoveryRoots {
  std::string config;
  std::string results;
  std::string archives;  // the deletion archive root
};

// `args` are those after the program name. The exit status.
int runRecoveryEntry(const std::string& config_path, const std::vector<std::string>& args,
                     const recoveryEntryIO& io);

// "restrict,command=%q %s\n" for the key record.
std::string recoveryAuthorizeLine(const repoworker::RecoveryKeyRecord& record);

// The sandbox profile "torvex-recovery-entry/<first argument>".
obsandbox::Profile recoveryProfile(std::string_view first_argument, const recoveryRoots& roots);

// The request in the first bytes of the input (at most 1025 are read): the
// first line, its line feed included, may be 1024 bytes; it is trimmed of
// white space. "request is empty", "request is too long".
base::Result<std::string> recoveryRequestLine(std::string_view data);

// One request line from `fd`, reading at most 1025 bytes and stopping at
// the first line feed; a read error other than the end of input is
// returned.
base::Result<std::string> readRecoveryRequest(int fd);

// What a request line asks of the served operation.
struct recoveryRequest {
  enum class Kind { kList, kGet, kRejected };
  Kind kind = Kind::kRejected;
  std::string archive_id;  // kGet only
};
recoveryRequest parseRecoveryRequest(std::string_view line, std::string_view operation_id);

// Serves one request for `operation_id`; the exit status.
int serveRecovery(const std::string& operation_id, const recoveryRoots& roots, base::Time now,
                  const recoveryEntryIO& io);

}  // namespace torvex::servertool
