// A scratch host for the installer's tests: a copy of /etc without torvex
// accounts (its own ssh host keys) bound over /etc, a tmpfs over /var with
// an empty crontab spool, a tmpfs over /run holding only /run/sshd, scratch
// /usr/local/sbin and /usr/local/libexec,
// and a stand-in systemctl that records its arguments in <dir>/calls. Real
// useradd, usermod, groupadd, openssl, ssh-keygen, sshd -t and crontab.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace torvex::e2e {

// Fills `dir` (bin, sbin, libexec, etc, calls).
std::pair<int, std::string> PrepareScratchHost(const std::string& dir);

// Runs the shell text `body` as `sh -c body sh <dir> <args...>` in a private
// mount namespace laid out as above, for at most `seconds`; exit status and
// standard output and error together.
std::pair<int, std::string> RunOnScratchHost(const std::string& dir, const std::string& body,
                                             const std::vector<std::string>& args = {},
                                             int seconds = 300);

}  // namespace torvex::e2e
