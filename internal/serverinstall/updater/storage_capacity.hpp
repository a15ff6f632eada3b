// Room and directories for public download storage moved off temporary
// storage.
#pragma once

#include "public-shares/storage/budget.hpp"

namespace torvex::serverinstall::updater {

// The capacity probe checkStorageCapacity uses; replaceable by tests.
extern publicshares::storage::capacityProbe storageCapacityProbe;

}  // namespace torvex::serverinstall::updater
