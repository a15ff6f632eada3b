/*
 * Runs one client session in a child process under a supervisor that confines itself. The
 * supervisor makes four pipes, starts a child that waits at a gate, applies its sandbox, checks
 * once more that the client is allowed, and then writes the nonce that lets the child go on. From
 * there relaySession carries the streams. The two entry functions at the end choose the repository
 * root and the child starter, and the wait queue hands a child's exit result from one thread to
 * another.
 */
#include "internal/servertool/client_session.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>

#include "base/encoding.hpp"
#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/storagewatch/gate.hpp"
#include "pkg/repoworker/archive_admission.hpp"

namespace torvex::servertool {

namespace {

const base::Error errSupervisorIncomplete =
    base::Error::New("session supervisor requires an activation lease and child");
const base::Error errUntrustedPath =
    base::Error::New("session supervisor received a non-absolute trusted path");
const base::Error errVadirUntrustedPath =
    base::Error::New("Vadir session supervisor received a non-absolute trusted path");

// The supervisor's own pipe ends while it prepares the child; every end
// still open is closed when the preparation ends, whatever the outcome.
struct sessionPipes {
  // The supervisor writes the nonce to this pipe; the child holds the read end. The other three
  // carry the child's standard streams.
  base::Pipe gate;
  base::Pipe in;
  base::Pipe out;
  base::Pipe err;

  // The child's ends, closed in the supervisor once the child holds them.
  void close_child_ends() {
    // Keeping the write ends of out and err open here would hold back end of file: the supervisor
    // could read on after the child had gone.
    closeSessionPipes({&gate.read, &in.read, &out.write, &err.write});
  }
  void close_all() {
    // Some ends may already have been closed by close_child_ends or by the supervisor itself, so
    // closing an end twice has to be harmless; the results are dropped.
    closeSessionPipes(
        {&gate.read, &gate.write, &in.read, &in.write, &out.read, &out.write, &err.read, &err.write});
  }
  ~sessionPipes() { close_all(); }
};

// Stops a child that still waits at its gate, and reaps it.
void stopUnreleased(base::Process& child) { (void)terminateSessionChild(child); }

}  // namespace

// The lock keeps lines from different threads from mixing. A negative descriptor drops the bytes
// and counts as success, so a writer can be used with no output attached.
base::Error syncWriter::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu);
  if (fd < 0) return {};
  return base::WriteAll(fd, bytes);
}

// The queue has a single slot, and posting again before a take replaces the earlier result. The
// lock is released before the notify, so a woken thread need not wait for it.
void sessionWaitQueue::post(sessionWaitResult result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    result_.emplace(std::move(result));
  }
  ready_.notify_all();
}

// Returns nothing when the time runs out. The predicate covers a result posted before the call as
// well as spurious wakeups.
std::optional<sessionWaitResult> sessionWaitQueue::take(base::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!ready_.wait_for(lock, timeout, [&] { return result_.has_value(); })) return std::nullopt;
  std::optional<sessionWaitResult> out = std::move(result_);
  // Moving from an optional leaves it engaged, so without the reset a later take would return a
  // moved-from result.
  result_.reset();
  return out;
}

// Waits without a limit, so it needs a thread that is sure to post.
sessionWaitResult sessionWaitQueue::take() {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait(lock, [&] { return result_.has_value(); });
  sessionWaitResult out = std::move(*result_);
  result_.reset();
  return out;
}

// For a child nobody else is waiting for. It signals the whole process group, then reaps the child
// itself; there is no timeout and no SIGKILL step.
sessionWaitResult terminateSessionChild(base::Process& child) {
  (void)base::KillProcessGroup(child.pid(), SIGTERM);
  return child.wait();
}

// For a child whose wait runs elsewhere and posts to the queue. The group gets SIGTERM, then
// kStopEscalation to finish, then SIGKILL. The last take blocks until the result arrives.
sessionWaitResult terminateSessionChild(pid_t pid, sessionWaitQueue& queue) {
  (void)base::KillProcessGroup(pid, SIGTERM);
  if (std::optional<sessionWaitResult> done = queue.take(kStopEscalation)) return *done;
  (void)base::KillProcessGroup(pid, SIGKILL);
  return queue.take();
}

// A normal exit keeps its code, and a signal gives 128 plus its number, so SIGKILL, 9, becomes
// 137. A failed wait or a result with neither comes back as an error beside 0, so check the error
// before using the status.
std::pair<int, base::Error> sessionChildExitCode(const sessionWaitResult& result) {
  if (!result) return {0, base::Wrapf(result.error(), "wait for session child: {}")};
  if (result->exit_code >= 0) return {result->exit_code, {}};
  if (result->signal > 0) return {128 + result->signal, {}};
  return {0, base::Errorf("session child ended without an exit status: {}",
                          base::ExitStatus(*result))};
}

void reportSessionEnded(syncWriter& writer, std::string_view reason) {
  (void)writer.write(std::string(kSessionEndedPrefix) + std::string(reason) + "\n");
}

base::Result<base::Pipe> pipePair(std::string_view label) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  if (!pipe) return base::Fail(base::Wrapf(pipe.error(), "create {} pipe: {}", label));
  return pipe;
}

void closeSessionPipes(std::vector<base::Fd*> ends) {
  for (base::Fd* end : ends) {
    if (end != nullptr) (void)end->close();
  }
}

// Turns 32 random bytes into 64 hex characters. A source that returns fewer is an error, so the
// gate is not opened with a shorter nonce.
base::Result<std::string> sessionNonce(const base::RandomSource& random) {
  base::Result<std::string> bytes = random(32);
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->size() != 32) return base::Fail(base::Error::New("short random read"));
  return base::HexEncode(*bytes);
}

// The records stay readable for checking the client again. The session root has c alone, which in
// unveil covers creating and removing entries, so the lease directory can be removed from it.
obsandbox::Profile sessionSupervisorProfile(const serverconfig::Config& config,
                                            const activation::Manager& manager,
                                            const activation::SessionLease& lease) {
  return obsandbox::Profile{
      std::string(kSessionSupervisorProfile),
      std::string(kSessionSupervisorPromises),
      {{"activation-records", base::JoinPath(config.Activation.Root, "records"), "r"},
       {"session-root-cleanup", manager.sessionRoot(), "c"},
       {"session-lease", lease.Dir, "rwc"}}};
}

// Any doubt means read-only: a phase that cannot be read, a phase other than open, a held archive
// fence, or a fence whose state is unknown.
bool sessionReadOnly(const std::string& activation_root) {
  auto [phase, phase_err] = storagewatch::Gate{activation_root}.Phase();
  if (phase_err || phase != storagewatch::kPhaseOpen) return true;
  auto [held, fence_err] = repoworker::ArchiveAdmissionFence{activation_root}.Held();
  return held || fence_err;
}

// The user name _torvex-data selects the data repositories; other names, the empty one included,
// get the service repository.
std::string sessionSubversionRoot(const serverconfig::Config& config, std::string_view user) {
  return user == "_torvex-data" ? config.Repositories.Root : config.Activation.ServiceRepository;
}

// Returns either an error beside 0 or a status without an error. The order matters: the child is
// started while the supervisor is still unconfined, and it is released only after the sandbox and
// the second check of the client.
std::pair<int, base::Error> runSessionSupervisor(const std::string& client_id,
                                                 const std::string& child_root,
                                                 const activation::Manager& manager,
                                                 activation::SessionLease& lease, int in,
                                                 const SessionChildStarter& starter,
                                                 const serverconfig::Config& config, int out,
                                                 int err) {
  if (lease.fifo_fd() < 0 || lease.Dir.empty() || !starter) return {0, errSupervisorIncomplete};
  base::Result<std::string> nonce = sessionNonce();
  if (!nonce) return {0, base::Wrapf(nonce.error(), "generate session gate nonce: {}")};

  // Declared before the pipes are made, so each early return below closes whatever has been opened
  // so far.
  sessionPipes pipes;
  base::Result<base::Pipe> gate = base::MakePipe();
  if (!gate) return {0, base::Wrapf(gate.error(), "create session gate: {}")};
  pipes.gate = *std::move(gate);
  const std::array<std::pair<base::Pipe*, std::string_view>, 3> made = {{
      {&pipes.in, "child stdin"}, {&pipes.out, "child stdout"}, {&pipes.err, "child stderr"}}};
  for (const auto& [pipe, label] : made) {
    base::Result<base::Pipe> pair = pipePair(label);
    if (!pair) return {0, pair.error()};
    *pipe = *std::move(pair);
  }

  base::Result<base::Process> child =
      starter(client_id, child_root, *nonce, pipes.gate.read.get(), pipes.in.read.get(),
              pipes.out.write.get(), config, pipes.err.write.get());
  if (!child) return {0, base::Wrapf(child.error(), "start session child: {}")};
  pipes.close_child_ends();

  // Comes after the start because the profile names just three activation paths, none of them the
  // child's program. If confinement fails, the waiting child is stopped and reaped without having
  // been released.
  if (base::Error confined = sandboxApply(sessionSupervisorProfile(config, manager, lease))) {
    stopUnreleased(*child);
    return {0, confined};
  }

  // The client may have been revoked since the lease was claimed. A revocation state that cannot
  // be read counts as a refusal.
  base::Result<bool> revoked = lease.Revoked();
  if (!revoked || *revoked || !manager.SessionAllowed(lease.Metadata.operation_id, client_id)) {
    syncWriter report;
    report.fd = err;
    reportSessionEnded(report, "not-allowed");
    stopUnreleased(*child);
    // The reason has already been written to the client, so this is a plain status with no error
    // for the caller to report.
    return {base::kExitUnavailable, {}};
  }

  if (base::Error wrote = base::WriteAll(pipes.gate.write.get(), *nonce)) {
    stopUnreleased(*child);
    return {0, base::Wrapf(wrote, "open session child gate: {}")};
  }
  // Closing the write end gives the child end of file after the nonce. A failed close also stops
  // the child, even though the nonce has already been written.
  if (base::Error closed = pipes.gate.write.close()) {
    stopUnreleased(*child);
    return {0, base::Wrapf(closed, "close session child gate: {}")};
  }
  // Passes on the three ends the supervisor still needs: the child's input to write, and its
  // output and errors to read.
  return relaySession(*child, manager, lease, in, out, err, std::move(pipes.in.write),
                      std::move(pipes.out.read), std::move(pipes.err.read));
}

std::pair<int, base::Error> runSVNSessionSupervisor(const std::string& client_id,
                                                    const activation::Manager& manager,
                                                    activation::SessionLease& lease, int in,
                                                    int out, const serverconfig::Config& config,
                                                    int err) {
  // The root depends on the account the entry runs under, taken from USER. It and the entry path
  // must be absolute; an empty setting fails this test too, before any child is started.
  const std::string root = sessionSubversionRoot(config, LookupEnv("USER"));
  if (!root.starts_with('/') || !config.Activation.ClientEntryPath.starts_with('/')) {
    return {0, errUntrustedPath};
  }
  return runSessionSupervisor(client_id, root, manager, lease, in, startSessionChild, config, out,
                              err);
}

std::pair<int, base::Error> runVadirSessionSupervisor(const std::string& client_id,
                                                      const activation::Manager& manager,
                                                      activation::SessionLease& lease, int in,
                                                      int out, const serverconfig::Config& config,
                                                      int err) {
  // This session has no repository root and passes an empty one. The configuration path is checked
  // in its place, and the starter receives the whole configuration.
  if (!config.Path.starts_with('/') || !config.Activation.ClientEntryPath.starts_with('/')) {
    return {0, errVadirUntrustedPath};
  }
  return runSessionSupervisor(client_id, "", manager, lease, in, startVadirSessionChild, config,
                              out, err);
}

}  // namespace torvex::servertool
