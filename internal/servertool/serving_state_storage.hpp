// What the serving-state answers say about storage: the observation fence
// that fails an answer built while a storage writer started or finished,
// the capacity of the repositories' file system and whether one
// repository can be written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/storagewatch/measure.hpp"
#include "pkg/reservation/v1/request.hpp"
#include "pkg/reservation/v1/result.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// "server state changed during observation; reconciliation required"
extern const base::Error errStateObservationChanged;

using ObservationConfirm = std::function<base::Error()>;

// Reads the gate's observation stamp now; the confirmation reads it again.
base::Result<ObservationConfirm> stateObservationFence(const std::string& activation_root);

using SampleFunc = std::function<base::Result<storagewatch::Sample>(const std::string& path)>;
using DeviceFunc = std::function<base::Result<std::uint64_t>(const std::string& path)>;

SampleFunc NativeSample();
DeviceFunc NativeDevice();

void attachStorageCapacity(const reservation::v1::Request& request,
                           reservation::v1::Result& result, const SampleFunc& sample,
                           const serverconfig::Config& config, base::Time now);

reservation::v1::StorageWrite projectStorageWrite(const std::string& config_path,
                                                  const std::string& repo_id, base::Time now,
                                                  const DeviceFunc& device,
                                                  const serverconfig::Config& config);

void attachStorageWrite(const std::string& config_path, const reservation::v1::Request& request,
                        reservation::v1::Result& result, const serverconfig::Config& config);

}  // namespace torvex::servertool
