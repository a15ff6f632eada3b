// After an installation: which resident services still run the previous
// program image or configuration, and how to restart them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/serverinstall/updater/records.hpp"

namespace torvex::serverinstall::updater {

std::vector<std::string> residentServicesNeedingRestart(const std::vector<FilePlan>& files,
                                                        const std::vector<ConfigMigration>& migrations);
void reportResidentServices(std::ostream* out, const std::string& platform,
                            const std::vector<FilePlan>& files,
                            const std::vector<ConfigMigration>& migrations);
std::string residentRestartHint(const std::string& platform, const std::vector<std::string>& services);

}  // namespace torvex::serverinstall::updater
