// Running one program's command inside the storage write gate as a writer,
// refused while the archive admission fence is held.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// Loads the configuration (no secrets) from `config_path`, then
// runCapacityWriter. 78 when loading fails.
int runConfiguredCapacityWriter(std::string_view config_path, std::ostream& err,
                                const std::function<int()>& command, bool tell_completion = false);

// The command's status, or 75 with "server capacity write stop: ..." when
// the gate or the fence refuses or fails (also after the command ran; with
// `tell_completion` the line then ends in "(the command completed with
// status N)", so that a reader knows the work was done).
int runCapacityWriter(std::ostream& err, const std::function<int()>& command,
                      const serverconfig::Config& config, bool tell_completion = false);

}  // namespace torvex::servertool
