// The capacity watch's crontab line as the installer actions plan it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/serverinstall/cronjob/cronjob.hpp"

namespace torvex::serverinstall::updater {

// cronjob::Prepare, replaceable by tests.
using PrepareCapacityCronFunc = std::function<base::Result<std::optional<cronjob::Plan>>(
    const base::Context&, const std::string&, const std::string&, bool)>;
extern PrepareCapacityCronFunc prepareCapacityCron;

}  // namespace torvex::serverinstall::updater
