/*
 * Compares SSH commands and child environments with their full expected text, so a changed option,
 * order or space fails a test. Most expectations build on kBase, which holds only while no tunnel
 * program is set; the one test that sets it clears it again. The last test goes through New and
 * checks that a client's settings end up in the same command.
 */
#include "pkg/client/ssh.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/client/client.hpp"

namespace torvex::client {
namespace {

// Written out as text and not assembled from the code's own list, so it stays an independent
// check. It fits only the paths /k/id and /k/known.
const std::string kBase =
    "ssh -F /dev/null -T -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none "
    "-o PasswordAuthentication=no -o KbdInteractiveAuthentication=no "
    "-o StrictHostKeyChecking=yes -o UserKnownHostsFile=/k/known -o HostKeyAlgorithms=ssh-ed25519 "
    "-i /k/id -o ServerAliveInterval=15 -o ServerAliveCountMax=3";

struct CommandCase {
  const char* name;
  std::string identity;
  std::string known;
  int port;
  std::string host;
  std::string want;  // empty: invalid settings
};

TEST(BuildSSHCommand, Cases) {
  const CommandCase cases[] = {
      {"plain", "/k/id", "/k/known", 0, "", kBase},
      {"port only", "/k/id", "/k/known", 2200, "", kBase + " -p 2200"},
      {"host without port", "/k/id", "/k/known", 0, " files.example.org ",
       kBase + " -o HostName=files.example.org -o HostKeyAlias=files.example.org"},
      {"bracketed v6 host keeps port 22 plain", "/k/id", "/k/known", 22, "[2001:db8::1]:2222",
       kBase + " -p 22 -o HostName=2001:db8::1 -o HostKeyAlias=2001:db8::1"},
      {"other port gives bracketed alias", "/k/id", "/k/known", 2222, "192.0.2.7",
       kBase + " -p 2222 -o HostName=192.0.2.7 -o HostKeyAlias=[192.0.2.7]:2222"},
      {"host with port and no port setting", "/k/id", "/k/known", 0, "192.0.2.7:2222",
       kBase + " -o HostName=192.0.2.7 -o HostKeyAlias=192.0.2.7"},
      {"bare v6 host", "/k/id", "/k/known", 0, "2001:db8::1",
       kBase + " -o HostName=2001:db8::1 -o HostKeyAlias=2001:db8::1"},
      {"blank host is no host", "/k/id", "/k/known", 0, " \t ", kBase},
      {"only known_hosts", "", "/k/known", 0, "", ""},
      {"relative identity", "id", "/k/known", 0, "", ""},
      {"identity with a blank", "/k/my id", "/k/known", 0, "", ""},
      {"relative known_hosts", "/k/id", "known", 0, "", ""},
      {"known_hosts with a line feed", "/k/id", "/k/kn\nown", 0, "", ""},
      {"port too large", "/k/id", "/k/known", 70000, "", ""},
      {"negative port", "/k/id", "/k/known", -1, "", ""},
      {"brackets only", "/k/id", "/k/known", 0, "[]", ""},
      {"host with a blank", "/k/id", "/k/known", 0, "a b", ""},
      {"host with NUL", "/k/id", "/k/known", 0, std::string("a\0b", 3), ""},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildSSHCommand(c.identity, c.known, c.port, c.host), c.want);
  }
}

TEST(BuildSSHCommand, TunnelProgramReplacesSSH) {
  // This value is shared by the whole process and must be cleared at the end of the test, or later
  // comparisons with kBase would fail. The blank in the path shows why the program is quoted.
  SetSSHTunnelProgram("/opt/tvx tunnel");
  EXPECT_EQ(currentSSHTunnelProgram(), "/opt/tvx tunnel");
  EXPECT_EQ(buildSSHCommand("/k/id", "/k/known", 2222, "192.0.2.7"),
            "\"/opt/tvx tunnel\" ssh-exec -i /k/id -known-hosts /k/known -alive 15 -alive-max 3 "
            "-p 2222 -host-name 192.0.2.7 -host-key-alias [192.0.2.7]:2222");
  EXPECT_EQ(buildSSHCommand("/k/id", "/k/known", 0, ""),
            "\"/opt/tvx tunnel\" ssh-exec -i /k/id -known-hosts /k/known -alive 15 -alive-max 3");
  // The settings are checked before the program is chosen, so a tunnel does not make a relative
  // path acceptable.
  EXPECT_EQ(buildSSHCommand("/k/id", "relative", 0, ""), "");
  SetSSHTunnelProgram("");
  EXPECT_EQ(buildSSHCommand("/k/id", "/k/known", 0, ""), kBase);
}

TEST(SVNProcessEnvironment, FiltersByNameIgnoringCase) {
  // Mixed-case names must be recognised as the same variable, while LC_ALLX must survive: the
  // whole name is compared, not its beginning.
  const std::vector<std::string> inherited = {"PATH=/usr/bin", "lc_all=de_DE.UTF-8",
                                              "SVN_SSH=rsh",   "Svn_Ssh=other",
                                              "LC_ALLX=kept",  "HOME=/root"};
  // Kept entries stay in their inherited order and the new ones follow at the end.
  EXPECT_EQ(svnProcessEnvironment(inherited, "ssh -T"),
            (std::vector<std::string>{"PATH=/usr/bin", "LC_ALLX=kept", "HOME=/root",
                                      "LC_ALL=C.UTF-8", "SVN_SSH=ssh -T"}));
  // With no command, both spellings of SVN_SSH stay, but the locale is still replaced.
  EXPECT_EQ(svnProcessEnvironment(inherited, ""),
            (std::vector<std::string>{"PATH=/usr/bin", "SVN_SSH=rsh", "Svn_Ssh=other",
                                      "LC_ALLX=kept", "HOME=/root", "LC_ALL=C.UTF-8"}));
}

TEST(PinnedSSHEnvironment, RefusesAnInvalidProfile) {
  base::Result<std::vector<std::string>> env =
      PinnedSSHEnvironment({"A=1", "SVN_SSH=x"}, "/k/id", "/k/known", 0, "");
  ASSERT_TRUE(env) << env.error().text();
  // The inherited SVN_SSH=x must be gone, so that only the pinned command is left for svn to find.
  EXPECT_EQ(*env, (std::vector<std::string>{"A=1", "LC_ALL=C.UTF-8", "SVN_SSH=" + kBase}));

  // Empty paths are an error here, although buildSSHCommand reports them only as an empty string.
  env = PinnedSSHEnvironment({}, "", "", 0, "");
  ASSERT_FALSE(env);
  EXPECT_TRUE(env.error().is(ErrSSHProfile));
  EXPECT_EQ(env.error().text(),
            "SVN SSH transport requires a valid identity and pinned known_hosts profile");
}

TEST(IsIdentityRefused, Texts) {
  // A default-constructed error stands for success and so is no refusal.
  EXPECT_FALSE(IsIdentityRefused({}));
  // The capitals differ from the searched pattern, so this passes only if the text is lower-cased
  // first.
  EXPECT_TRUE(IsIdentityRefused(base::Error::New("x: Permission Denied (PublicKey).")));
  // Wrapping adds context to the error, and the pattern must still be found inside the longer
  // text.
  EXPECT_TRUE(IsIdentityRefused(
      base::Error::New("proof does not match one live staged or active client").wrap("entry")));
  // A refused password says nothing about the key, so the method in the parentheses has to count.
  EXPECT_FALSE(IsIdentityRefused(base::Error::New("permission denied (password)")));
}

TEST(New, BuildsTheSSHCommandOnce) {
  // An identity is missing, so the command is empty, yet New still returns a usable client with
  // its default program and timeout.
  Options only_known;
  only_known.SSHKnownHosts = "/k/known";
  std::unique_ptr<Client> c = New(only_known);
  // New returns the base type; the cast reaches the accessors of the concrete client, and the null
  // check guards their use.
  auto* exec = dynamic_cast<execClient*>(c.get());
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->ssh_command(), "");
  EXPECT_EQ(exec->svn_path(), "svn");
  EXPECT_EQ(exec->timeout(), kDefaultNativeTimeout);

  Options full;
  full.SvnPath = "/usr/bin/svn";
  full.Timeout = std::chrono::seconds(5);
  full.SSHIdentityFile = "/k/id";
  full.SSHKnownHosts = "/k/known";
  full.SSHPort = 2222;
  full.SSHHostName = "192.0.2.7";
  c = New(full);
  exec = dynamic_cast<execClient*>(c.get());
  ASSERT_NE(exec, nullptr);
  // Comparing with a direct call proves that all four SSH options reach the builder, each in its
  // own place.
  EXPECT_EQ(exec->ssh_command(), buildSSHCommand("/k/id", "/k/known", 2222, "192.0.2.7"));
  EXPECT_EQ(exec->svn_path(), "/usr/bin/svn");
  EXPECT_EQ(exec->timeout(), std::chrono::seconds(5));

  // No SSH settings at all: no transport, not an invalid one.
  c = New(Options{});
  EXPECT_EQ(dynamic_cast<execClient*>(c.get())->ssh_command(), "");
}

}  // namespace
}  // namespace torvex::client
