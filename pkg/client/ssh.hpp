// The pinned SSH transport of svn+ssh URLs and the environment of every
// Subversion child: exactly one identity, one known_hosts file and one host
// key algorithm, no agent, no passwords, no questions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex::client {

// "SVN SSH transport requires a valid identity and pinned known_hosts profile"
extern const base::Error ErrSSHProfile;

// The SSH command for svn's SVN_SSH, or empty when the settings are invalid:
// identity and known_hosts absolute and free of white space, port in
// 0..65535 (0: none), a host (a port inside it is dropped) free of blanks
// and controls. With a host the connection goes there and the host key is
// looked up under its alias ("[host]:port" for a port other than 22).
std::string buildSSHCommand(std::string_view identity_file, std::string_view known_hosts,
                            int port, std::string_view host);

// The program that replaces ssh in the SSH command (through its ssh-exec
// subcommand); empty unless set. Process-wide; no operation sets it.
std::string currentSSHTunnelProgram();
void SetSSHTunnelProgram(std::string program);

// The inherited entries without LC_ALL (and, given an SSH command, without
// SVN_SSH), names compared ignoring case; then LC_ALL=C.UTF-8 and the
// SVN_SSH entry.
std::vector<std::string> svnProcessEnvironment(const std::vector<std::string>& inherited,
                                               std::string_view ssh_command);

// svnProcessEnvironment with the pinned SSH command; ErrSSHProfile when the
// settings are invalid.
base::Result<std::vector<std::string>> PinnedSSHEnvironment(
    const std::vector<std::string>& inherited, std::string_view identity_file,
    std::string_view known_hosts, int port, std::string_view host);

// The URL's scheme is svn+ssh, in any letter case (as svn reads it).
bool IsSSHURL(std::string_view url);

// The server refused the client's key: ssh's publickey refusal, or the
// server's key possession check.
bool IsIdentityRefused(const base::Error& err);

}  // namespace torvex::client
