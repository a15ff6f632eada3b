// A forced command for session tests, and the revokers run beside it:
//   client_session_helper <operation_id> <client_id>
//       the client session entry with a stand-in Subversion supervisor:
//       svnserve -t on the channel in its own process group, the lease
//       polled every 50 ms, the group ended on a revocation byte;
//   client_session_helper barrier <server.json> <realm_id>
//       the session barrier with a step that counts the realm's leases;
//   client_session_helper revoke <server.json> <client_id>
//       the revocation of one client.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/path.hpp"
#include "internal/servertool/client_entry.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "pkg/activation/manager.hpp"

namespace {

namespace st = torvex::servertool;
using torvex::base::Error;

std::pair<int, Error> StandInSupervisor(const std::string& client, const torvex::activation::Manager&,
                                        torvex::activation::SessionLease& lease, int in, int out,
                                        const torvex::serverconfig::Config& config, int err) {
  const std::string user = st::LookupEnv("USER");
  const std::string root = user == "_torvex-data" ? config.Repositories.Root
                                                  : config.Activation.ServiceRepository;
  const std::string svnserve = config.Activation.SVNServeBinary;
  const std::string tunnel_user = "--tunnel-user=" + client;
  const pid_t pid = ::fork();
  if (pid < 0) return {70, Error::New("fork failed")};
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    char* argv[] = {const_cast<char*>(svnserve.c_str()), const_cast<char*>("-t"),
                    const_cast<char*>(tunnel_user.c_str()), const_cast<char*>("-r"),
                    const_cast<char*>(root.c_str()), nullptr};
    char* envp[] = {nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), {}};
    }
    torvex::base::Result<bool> revoked = lease.Revoked();
    if (!revoked || *revoked) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      const std::string line = "stand-in session ended: revoked\n";
      (void)!::write(err, line.data(), line.size());
      return {128 + SIGKILL, revoked ? Error() : revoked.error()};
    }
    ::poll(nullptr, 0, 50);
  }
}

int Revoker(const std::string& mode, const std::string& config_path, const std::string& id) {
  auto config = torvex::serverconfig::LoadFor(config_path, torvex::serverconfig::SecretActivation);
  if (!config) {
    std::cerr << "config: " << config.error().text() << "\n";
    return 78;
  }
  auto manager = torvex::activation::New(nullptr, config->Activation);
  if (!manager) {
    std::cerr << "activation: " << manager.error().text() << "\n";
    return 78;
  }
  if (mode == "revoke") {
    auto rev = manager->Revoke(torvex::base::Background(), id, "lost laptop");
    if (!rev) {
      std::cerr << "revoke: " << rev.error().text() << "\n";
      return 1;
    }
    std::cout << "revoked at " << *rev << "\n";
    return 0;
  }
  const std::string sessions = manager->sessionRoot();
  Error err = manager->WithRealmSessionsStopped(torvex::base::Background(), id, [&] {
    int leases = 0;
    auto entries = torvex::base::ReadDir(sessions);
    if (entries) {
      for (const auto& entry : *entries) {
        auto meta = torvex::activation::readSessionMetadata(torvex::base::JoinPath(sessions, entry.name));
        if (!meta || meta->realm_id == id) ++leases;
      }
    }
    std::cout << "step ran with " << leases << " leases of the realm\n";
    return Error();
  });
  if (err) {
    std::cerr << "barrier: " << err.text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && (args[0] == "barrier" || args[0] == "revoke")) {
    return Revoker(args[0], args[1], args[2]);
  }
  return st::runClientEntry(st::kServerConfigPath, args, st::entryStreams{}, st::LookupEnv,
                            StandInSupervisor, nullptr);
}
