// The session supervisor of torvex-client-entry: a Subversion or large-file
// session runs in a child process of its own group, released through a gate
// only once the supervisor is confined and has looked at the activation once
// more; the supervisor relays the channel, polls the lease's revoke pipe
// every 50 ms and the activation every second, and stops the whole group
// when the session may no longer run.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/session_lease.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kSessionSupervisorProfile =
    "torvex-client-entry/session-supervisor";
inline constexpr std::string_view kSessionSupervisorPromises =
    "stdio rpath wpath cpath fattr flock proc";
inline constexpr std::string_view kSessionEndedPrefix =
    "torvex-client-entry session: TORVEX-SESSION-ENDED: ";
inline constexpr std::string_view kSessionChildRole = "--session-child";
inline constexpr std::string_view kVadirSessionChildRole = "--vadir-session-child";
inline constexpr std::string_view kInstalledWorkerPath = "/usr/local/libexec/torvex/torvex-worker";

// How often the supervisor looks at the revoke pipe and at the activation,
// and how long a stopped group gets between SIGTERM and SIGKILL.
inline constexpr base::Duration kRevokePollInterval = std::chrono::milliseconds(50);
inline constexpr base::Duration kActivationPollInterval = std::chrono::seconds(1);
inline constexpr base::Duration kStopEscalation = std::chrono::seconds(2);

// A writer whose every write holds the mutex for the whole call, so the
// child's error output and the supervisor's report never mix within a write.
// A negative descriptor discards.
struct syncWriter {
  std::mutex mu;
  int fd = -1;

  base::Error write(std::string_view bytes);
};

// How the child ended, as the waiting thread saw it.
using sessionWaitResult = base::Result<base::ProcessState>;

// Holds the one wait result of a child; posting never blocks.
class sessionWaitQueue {
 public:
  void post(sessionWaitResult result);
  // The result once posted, or none when `timeout` passes first; taking it
  // empties the queue.
  std::optional<sessionWaitResult> take(base::Duration timeout);
  // Waits without a limit.
  sessionWaitResult take();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<sessionWaitResult> result_;
};

// Starts a session child and does not wait for it: (client id, child root,
// nonce, gate read end, child input read end, child output write end,
// configuration, child error write end).
using SessionChildStarter = std::function<base::Result<base::Process>(
    const std::string& client_id, const std::string& child_root, const std::string& nonce,
    int gate_read, int child_in, int child_out, const serverconfig::Config& config,
    int child_err)>;

// The two starters; the defaults run activation.client_entry_path in the
// Subversion and the large-file child role.
extern SessionChildStarter startSessionChild;
extern SessionChildStarter startVadirSessionChild;

// The supervisors the entry chooses between: (exit status, error).
std::pair<int, base::Error> runSVNSessionSupervisor(const std::string& client_id,
                                                    const activation::Manager& manager,
                                                    activation::SessionLease& lease, int in,
                                                    int out, const serverconfig::Config& config,
                                                    int err);
std::pair<int, base::Error> runVadirSessionSupervisor(const std::string& client_id,
                                                      const activation::Manager& manager,
                                                      activation::SessionLease& lease, int in,
                                                      int out, const serverconfig::Config& config,
                                                      int err);

// The common supervisor: nonce, gate and pipes, the child, confinement, the
// last check before release, then the relay. A refusal before release is
// status 69 with the report "not-allowed"; after any failure once the child
// runs, the child is stopped and reaped before it returns.
std::pair<int, base::Error> runSessionSupervisor(const std::string& client_id,
                                                 const std::string& child_root,
                                                 const activation::Manager& manager,
                                                 activation::SessionLease& lease, int in,
                                                 const SessionChildStarter& starter,
                                                 const serverconfig::Config& config, int out,
                                                 int err);

// The relay of a released child until it ends or is stopped. The streams
// may be -1: a missing input reads as empty, a missing output discards. It
// returns only after both output streams are drained and the input relay
// has ended; the input relay never outlives the call.
std::pair<int, base::Error> relaySession(base::Process& child, const activation::Manager& manager,
                                         activation::SessionLease& lease, int in, int out,
                                         int err, base::Fd child_in, base::Fd child_out,
                                         base::Fd child_err);

// SIGTERM to the child's group, then the child waited for without a limit:
// the stop of a child that still waits at its gate.
sessionWaitResult terminateSessionChild(base::Process& child);
// The stop with escalation, while a waiting thread posts the result:
// SIGTERM to the group, the result when it arrives within 2 s, else SIGKILL
// to the group and the result whenever it comes.
sessionWaitResult terminateSessionChild(pid_t pid, sessionWaitQueue& queue);

// 0, the exit status, or 128 plus the signal; errors for a failed wait and
// for a child that ended otherwise.
std::pair<int, base::Error> sessionChildExitCode(const sessionWaitResult& result);

// "torvex-client-entry session: TORVEX-SESSION-ENDED: <reason>\n".
void reportSessionEnded(syncWriter& writer, std::string_view reason);

// One pipe, both ends close-on-exec; a failure is "create <label> pipe: "
// and the cause.
base::Result<base::Pipe> pipePair(std::string_view label);

// Closes every end still open.
void closeSessionPipes(std::vector<base::Fd*> ends);

// 32 random bytes as 64 lower-case hexadecimal characters.
base::Result<std::string> sessionNonce(const base::RandomSource& random = base::RandomBytes);

// The supervisor's sandbox profile for a lease.
obsandbox::Profile sessionSupervisorProfile(const serverconfig::Config& config,
                                            const activation::Manager& manager,
                                            const activation::SessionLease& lease);

// Whether a Subversion session starts read-only: unless the write gate's
// phase reads as "open" and the archive admission fence reads as clear.
bool sessionReadOnly(const std::string& activation_root);

// The root a Subversion session serves: the repositories root for the
// _torvex-data login, else the service repository.
std::string sessionSubversionRoot(const serverconfig::Config& config, std::string_view user);

}  // namespace torvex::servertool
