/*
 * Decides whether a writing operation may run, and runs it inside the gate. Phase reads the policy
 * record and answers draining, with a reason, for whatever it cannot accept; a missing record
 * alone means open. WithWriter asks for the installation stop and the phase, takes the gate lock
 * shared, asks again, and then runs the operation between beginWriter and finishWriter.
 */
#include "internal/storagewatch/gate.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "internal/storagewatch/gate_file.hpp"
#include "internal/storagewatch/gate_policy.hpp"

namespace torvex::storagewatch {

const base::Error ErrWriteHeld = base::Error::New("server writes are held for storage recovery");
const base::Error ErrInstallationStopped =
    base::Error::New("server admission stopped for a coordinated installation");
const base::Error ErrUnfinishedWriter = base::Error::New(
    "capacity writer did not acknowledge completion; administrator inspection required");

namespace {

std::pair<std::string, base::Error> Draining(base::Error err) {
  return {std::string(kPhaseDraining), std::move(err)};
}

}  // namespace

std::string Gate::writers_directory() const { return Root + "/" + kWritersDirectory; }

std::string Gate::observation_directory() const { return Root + "/" + kObservationDirectory; }

std::pair<std::string, base::Error> Gate::Phase() const {
  // Emptiness is tested first because front() on an empty string is undefined.
  if (Root.empty() || Root.front() != '/') {
    return Draining(base::Error::New("write gate root must be absolute"));
  }
  const std::string path = Root + "/" + kPolicyFile;
  struct stat st {};
  // lstat does not follow a final link, so a link here fails the regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {std::string(kPhaseOpen), base::Error()};
    return Draining(base::SystemError("lstat " + path, errno));
  }
  // The mask 077 covers group and others: mode 0600 passes, 0640 is refused.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxGateFileBytes) ||
      (st.st_mode & 077) != 0) {
    return Draining(base::Error::New("unsafe capacity write policy"));
  }
  base::Result<OpenedGateFile> file = OpenExamined(path, st);
  if (!file) return Draining(file.error());
  if (!file->same_file) {
    return Draining(base::Error::New("capacity write policy changed during inspection"));
  }

  gatePolicy policy;
  base::Result<std::size_t> end = base::json::DecodeFirst(file->text, policy);
  if (!end) return Draining(end.error());
  // DecodeFirst stops after one value, so a valid record followed by more text has to be caught
  // here.
  const bool at_end = base::json::InspectTail(file->text, *end).kind == base::json::TailKind::kEnd;
  if (!at_end || policy.schema != kPolicySchema || policy.changed_at.is_zero() ||
      (policy.phase != kPhaseOpen && policy.phase != kPhaseDraining &&
       policy.phase != kPhaseHeld)) {
    return Draining(base::Error::New("invalid capacity write policy"));
  }
  return {policy.phase, base::Error()};
}

base::Error Gate::WithWriter(const base::Context& ctx,
                             const std::function<base::Error()>& operation) const {
  if (!operation) return base::Error::New("write gate requires an operation");
  auto admission = [this]() -> base::Error {
    base::Result<std::optional<::torvex::storagewatch::InstallationStop>> stop = InstallationStop();
    if (!stop) return stop.error();
    // The stop is asked for before the phase, so with both in force the caller gets
    // ErrInstallationStopped.
    if (stop->has_value()) return ErrInstallationStopped;
    auto [phase, err] = Phase();
    if (err) return err;
    if (phase != kPhaseOpen) return ErrWriteHeld;
    return {};
  };
  // Asked before waiting for the lock, so a refused writer returns at once instead of queueing
  // behind an exclusive holder.
  if (base::Error err = admission()) return err;
  return withNamedLock(ctx, kGateLockFile, false, [&]() -> base::Error {
    // A cutover or an installation may have begun before the lock was ours.
    if (base::Error err = admission()) return err;
    base::Result<writerReceipt> receipt = beginWriter();
    if (!receipt) return receipt.error();
    base::Error op_err = operation();
    // Runs even when the operation failed; otherwise its marker would stay unacknowledged and
    // WithExclusive would refuse from then on.
    base::Error finish_err = finishWriter(*receipt);
    return base::Error::Join({op_err, finish_err});
  });
}

}  // namespace torvex::storagewatch
