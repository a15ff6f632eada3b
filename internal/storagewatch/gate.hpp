// The storage write gate: the writer side and the controller side.
//
// Every program that changes server state enters the gate before it writes:
// it is refused while an installation stop is present or while the phase is
// anything but "open", holds `.capacity-writers.lock` shared for the whole
// operation and leaves a writer marker that it acknowledges when done. The
// capacity watch takes the lock exclusively to drain and hold writers. The
// gate keeps nothing in memory; every call looks at the files anew.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/storagewatch/installation_stop.hpp"
#include "internal/storagewatch/writer_receipt.hpp"

namespace torvex::storagewatch {

// "server writes are held for storage recovery"
extern const base::Error ErrWriteHeld;
// "server admission stopped for a coordinated installation"
extern const base::Error ErrInstallationStopped;
// "capacity writer did not acknowledge completion; administrator inspection required"
extern const base::Error ErrUnfinishedWriter;

inline constexpr std::string_view kPhaseOpen = "open";
inline constexpr std::string_view kPhaseDraining = "draining";
inline constexpr std::string_view kPhaseHeld = "held";

inline constexpr const char* kPolicyFile = "capacity-write-policy.json";
inline constexpr const char* kPolicySchema = "torvex.capacity-write-policy/v1";
inline constexpr const char* kGateLockFile = ".capacity-writers.lock";
inline constexpr const char* kWritersDirectory = "capacity-active-writers";
inline constexpr const char* kObservationDirectory = "state-observation";
inline constexpr const char* kObservationEpochFile = ".observation-epoch";
inline constexpr const char* kWriterRetirementFile = ".writer-retirement.json";
inline constexpr const char* kWriterRetirementSchema = "torvex.writer-retirement/v1";

struct Gate {
  std::string Root;  // absolute; the activation root

  // The phase: "open", "draining" or "held"; "draining" whenever the record
  // cannot be trusted, together with the reason. No record means "open".
  [[nodiscard]] std::pair<std::string, base::Error> Phase() const;

  // The installation stop in force, if any.
  [[nodiscard]] base::Result<std::optional<::torvex::storagewatch::InstallationStop>>
  InstallationStop() const;

  // Admits one writing operation and runs it inside the gate; returns the
  // operation's error joined with any failure to finish the writer.
  base::Error WithWriter(const base::Context& ctx,
                         const std::function<base::Error()>& operation) const;

  // Whether writers are refused now: true whenever the phase is not
  // "open", and together with the error when the phase cannot be read.
  [[nodiscard]] std::pair<bool, base::Error> Held() const;

  // Makes the two private directories writers need (state-observation,
  // then capacity-active-writers) under the gate's shared lock, for a
  // resident writer at start.
  base::Error Prepare(const base::Context& ctx) const;

  // The gate lock `name` in Root, shared or exclusive, waited for (polling
  // every 20 ms) until `ctx` ends.
  base::Error withNamedLock(const base::Context& ctx, const std::string& name, bool exclusive,
                            const std::function<base::Error()>& operation) const;

  // A new marker in capacity-active-writers/, written and flushed.
  [[nodiscard]] base::Result<writerReceipt> beginWriter() const;
  // Acknowledges the marker, advances the observation epoch and removes the
  // marker.
  base::Error finishWriter(writerReceipt& receipt) const;
  // Replaces state-observation/.observation-epoch with fresh randomness.
  base::Error advanceObservationEpoch() const;

  // Controller side: the phase, the exclusive gate and the observation
  // stamp.

  // Replaces the phase record with `phase` and the current time. Takes no
  // lock; the caller serialises it.
  base::Error set(std::string_view phase) const;
  base::Error AcknowledgeHeld() const;  // set("held")
  base::Error Resume() const;           // set("open")

  // Runs the operation holding the gate lock exclusively, once every writer
  // that ever entered is known to have finished (completed markers retired);
  // otherwise returns the admission error without running it. Looks at
  // neither the phase nor the installation stop.
  base::Error WithExclusive(const base::Context& ctx,
                            const std::function<base::Error()>& operation) const;

  // A digest over the writer markers present and the observation epoch: it
  // changes whenever a writer starts or completes. "legacy" where no writer
  // ever made the marker directory.
  [[nodiscard]] base::Result<std::string> ObservationStamp() const;

  // Every marker present is a completed one, and these are retired.
  base::Error requireFinishedWriters() const;
  // Checks every marker (in the order given), then advances the epoch,
  // records the retirement and removes the markers.
  base::Error recoverCompletedWriters(const struct stat& directory,
                                      const std::vector<std::string>& entries) const;
  // Replaces state-observation/.writer-retirement.json.
  base::Error writeWriterRetirement(std::string_view record) const;

  [[nodiscard]] std::string writers_directory() const;
  [[nodiscard]] std::string observation_directory() const;
};

}  // namespace torvex::storagewatch
