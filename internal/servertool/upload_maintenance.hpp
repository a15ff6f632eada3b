// torvex-worker upload-reap and upload-seed-reject: one upload reaper pass,
// or one EICAR test entry in a realm's quarantine, each inside the storage
// write gate. Nothing runs them by itself; an operator's schedule does.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// RunUploadReap and RunUploadSeedReject: worker_modes.hpp.

// The parts inside the gate.
int runPreparedUploadReap(const serverconfig::Config& config, std::ostream& out, std::ostream& err);
int runPreparedUploadSeedReject(const serverconfig::Config& config, const std::string& alias,
                                const std::string& name, std::ostream& out, std::ostream& err);

// Whole hours left, a started hour counting as one, at least 1.
std::int64_t remainingHoursForSeed(base::Duration remaining);

// "torvex-worker/upload-maintenance": the seed mode's first two rows, or all
// 28 for the reap mode.
obsandbox::Profile uploadMaintenanceProfile(const serverconfig::Config& config, bool reap);

}  // namespace torvex::servertool
