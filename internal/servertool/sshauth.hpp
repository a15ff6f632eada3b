// torvex-ssh-auth: decides keyboard-interactive logins of the tunnel
// account as a BSD authentication login script. It is started once for a
// challenge and once more with the challenge and the answer, and speaks to
// its caller only over descriptor 3:
//
//   torvex-ssh-auth [-s service] [-v name=value]... [--] user class
//
// Service "challenge" writes a reconnect challenge; "response" reads the
// challenge and the answer, each ended by a zero byte, and writes
// "authorize" or "reject". Nothing is kept between the two runs: the caller
// hands the challenge back.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kTunnelUser = "_torvex-tunnel";
inline constexpr std::string_view kTunnelClass = "torvex-tunnel";
inline constexpr std::size_t kBSDResponseLimit = 2048;
inline constexpr std::size_t kBSDResponseFieldLimit = 1024;

struct bsdAuthInvocation {
  std::string service;  // "login" when not given
  std::string user;
  std::string login_class;
  friend bool operator==(const bsdAuthInvocation&, const bsdAuthInvocation&) = default;
};

// The arguments after the program name; errors "incomplete BSD Auth
// option", "unknown BSD Auth option", "invalid BSD Auth variable" and "BSD
// Auth requires username and class".
base::Result<bsdAuthInvocation> parseBSDAuthInvocation(const std::vector<std::string>& args);

struct bsdResponse {
  std::string challenge;
  std::string answer;
};

// Reads at most 2048 bytes from `fd` up to the second zero byte; each field
// at most 1024 bytes. Input ending early, a longer field or any byte after
// the second zero is "invalid BSD Auth response".
base::Result<bsdResponse> readBSDResponse(int fd);

// What the program reads besides its arguments; tests replace them.
struct sshAuthSeams {
  std::string config_path{serverconfig::kDefaultPath};
  base::RandomSource random;  // empty: the system's cryptographic source
};

// `backchannel` is descriptor 3 of the program. Returns the exit status.
int RunSSHAuth(const std::vector<std::string>& args, int backchannel, std::ostream& err,
               const sshAuthSeams& seams = {});

}  // namespace torvex::servertool
