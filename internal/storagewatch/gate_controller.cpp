/*
 * Writes the phase record that Gate::Phase reads, and runs an operation under the exclusive gate
 * lock once the writer markers have been checked. The two are separate: changing the phase neither
 * takes the lock nor waits for writers.
 */
#include <string>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/time.hpp"
#include "internal/durable/replace.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/gate_policy.hpp"
#include "internal/storagewatch/policy_owner_unix.hpp"

namespace torvex::storagewatch {

base::Error Gate::set(std::string_view phase) const {
  if (!base::IsAbsolute(Root)) return base::Error::New("write gate root must be absolute");
  // The phase is not checked here; a name outside the three known ones would make Phase report
  // draining with an error.
  gatePolicy record{kPolicySchema, std::string(phase), base::Clock::SystemNow()};
  base::Result<std::string> bytes = base::json::EncodeCompact(record);
  if (!bytes) return bytes.error();
  const std::string target = Root + "/" + kPolicyFile;
  // Root may write it while the unprivileged writers must still read it.
  return durable::ReplaceFile(target, *bytes, ownedReplaceOptions(".capacity-policy-", target));
}

base::Error Gate::AcknowledgeHeld() const { return set(kPhaseHeld); }

base::Error Gate::Resume() const { return set(kPhaseOpen); }

base::Error Gate::WithExclusive(const base::Context& ctx,
                                const std::function<base::Error()>& operation) const {
  if (!operation) return base::Error::New("write gate requires an operation");
  return withNamedLock(ctx, kGateLockFile, true, [&]() -> base::Error {
    // Must run under the lock: WithWriter holds it shared until its marker is finished, so a
    // marker found here belongs to no such writer still running.
    if (base::Error err = requireFinishedWriters()) return err;
    return operation();
  });
}

}  // namespace torvex::storagewatch
