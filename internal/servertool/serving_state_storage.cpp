/*
 * Supplies the storage part of a serving-state answer and a check that the state held still while
 * the answer was built. The fence takes a stamp up front and hands back a function for the caller
 * to run once its reading is done. Capacity and writability are separate paths: the first samples
 * the file system of the repositories' root, the second combines the gate's phase, the stored
 * capacity state and the devices behind the directories. Both report "unknown" when an input
 * cannot be read, so trouble with storage does not fail the answer itself.
 */
#include "internal/servertool/serving_state_storage.hpp"

#include <chrono>
#include <vector>

#include "base/path.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "internal/storagewatch/capacity_state.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/write_state.hpp"

namespace torvex::servertool {

const base::Error errStateObservationChanged =
    base::Error::New("server state changed during observation; reconciliation required");

namespace {

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

base::Result<ObservationConfirm> stateObservationFence(const std::string& activation_root) {
  storagewatch::Gate gate{activation_root};
  base::Result<std::string> first = gate.ObservationStamp();
  if (!first) return base::Fail(first.error());
  // The gate and the first stamp are captured by value, so the confirmation can outlive this call.
  // An empty error means that both stamps were equal.
  return ObservationConfirm([gate, stamp = *first]() -> base::Error {
    base::Result<std::string> again = gate.ObservationStamp();
    if (!again) return again.error();
    if (*again != stamp) return errStateObservationChanged;
    return {};
  });
}

SampleFunc NativeSample() {
  return [](const std::string& path) { return storagewatch::Native{}.Sample(path); };
}

DeviceFunc NativeDevice() {
  return [](const std::string& path) { return storagewatch::Native{}.Device(path); };
}

void attachStorageCapacity(const reservation::v1::Request& request,
                           reservation::v1::Result& result, const SampleFunc& sample,
                           const serverconfig::Config& config, base::Time now) {
  // The figure describes the server, not one repository, so a request that names a repository is
  // left without it, as is a result without a server id.
  if (!request.include_storage_capacity || request.schema != "torvex.reservation/v2" ||
      !request.repo_id.empty() || result.server_id.empty()) {
    return;
  }
  // Stored before anything is measured, so that each early return below leaves an explicit
  // "unknown" instead of a missing field.
  reservation::v1::StorageCapacity unknown;
  unknown.state = "unknown";
  result.storage_capacity = unknown;
  if (!absolute(config.Repositories.Root)) return;
  base::Result<storagewatch::Sample> got = sample(config.Repositories.Root);
  if (!got) return;
  reservation::v1::StorageCapacity observed;
  observed.state = "observed";
  observed.total_bytes = got->Total;
  observed.available_bytes = got->Available;
  observed.measured_at = now;
  observed.valid_for_seconds = reservation::v1::kMaxValidForSeconds;
  // Validate returns an error, so true means the reading is unfit and the "unknown" set above
  // stays in place.
  if (observed.Validate()) return;
  result.storage_capacity = observed;
}

reservation::v1::StorageWrite projectStorageWrite(const std::string& config_path,
                                                  const std::string& repo_id, base::Time now,
                                                  const DeviceFunc& device,
                                                  const serverconfig::Config& config) {
  reservation::v1::StorageWrite unknown;
  unknown.state = "unknown";
  storagewatch::Gate gate{config.Activation.Root};
  auto [phase, phase_err] = gate.Phase();
  // A phase that cannot be read is "unknown", not "blocked": blocked is claimed just for a phase
  // that was read and is not open.
  if (phase_err) return unknown;
  // A closed gate settles the answer, so neither the alert settings nor the devices are consulted.
  if (phase != storagewatch::kPhaseOpen) {
    return reservation::v1::StorageWrite{"blocked", now, reservation::v1::kMaxValidForSeconds};
  }
  // The settings lie beside the server configuration: /etc/x/server.json leads to
  // /etc/x/capacity-alerts.json.
  base::Result<capacityConfig> settings =
      loadCapacityConfig(base::JoinPath(base::DirPath(config_path), "capacity-alerts.json"));
  if (!settings) return unknown;
  base::Result<storagewatch::State> state =
      storagewatch::Load(base::JoinPath(settings->state_dir, "capacity.json"), settings->realm_id,
                         settings->admin_email);
  if (!state) return unknown;
  // A repository id naming another directory is no repository of this root.
  if (repo_id.empty() || repo_id.find('/') != std::string::npos || repo_id == "." ||
      repo_id == "..") {
    return unknown;
  }
  // Directories may share a file system, so the same device number can occur more than once in the
  // list built from these.
  const std::string paths[] = {base::JoinPath(config.Repositories.Root, repo_id),
                               config.Repositories.ResultsRoot,
                               config.Activation.ServiceRepository,
                               config.Activation.ServiceWorkingCopy, config.Activation.Root};
  std::vector<std::uint64_t> devices;
  for (const std::string& path : paths) {
    // One path without a device makes the whole answer "unknown". The root is tested by itself
    // too, since the first path already has the repository id joined to it.
    if (!absolute(path) || !absolute(config.Repositories.Root)) return unknown;
    base::Result<std::uint64_t> id = device(path);
    if (!id) return unknown;
    devices.push_back(*id);
  }
  // Points into state, which therefore has to live until WriteState has returned; null when no
  // observation is stored.
  const storagewatch::Observation* observation =
      state->observation ? &*state->observation : nullptr;
  storagewatch::WriteStateAnswer answer = storagewatch::WriteState(observation, devices, now);
  // The cast below cuts to whole seconds: 1.9 s left is reported as 1, while 0.9 s would become 0
  // and is turned into "unknown" here.
  if (answer.state == storagewatch::kWriteStateUnknown ||
      answer.remaining < std::chrono::seconds(1)) {
    return unknown;
  }
  return reservation::v1::StorageWrite{
      std::string(answer.state), answer.measured_at,
      std::chrono::duration_cast<std::chrono::seconds>(answer.remaining).count()};
}

void attachStorageWrite(const std::string& config_path, const reservation::v1::Request& request,
                        reservation::v1::Result& result, const serverconfig::Config& config) {
  // The repository state must already be in the result when this runs; for one that is not active
  // the field stays unset.
  if (!request.include_storage_write || result.repository_state != "active") return;
  result.storage_write = projectStorageWrite(config_path, request.repo_id,
                                             base::Clock::SystemNow(), NativeDevice(), config);
}

}  // namespace torvex::servertool
