// The mobile program's entry: what the request dispatcher is given.
#pragma once

#include <string>

#include "internal/mobileworker/dispatcher.hpp"

namespace torvex::servertool {

// Writing requests enter the storage write gate rooted at the activation
// root and are refused while the archive admission fence is held. Held
// writes read as ErrStorageFull, which the device is told as "storage.full".
mobileworker::WriteAdmission mobileWriteAdmission(std::string activation_root);

}  // namespace torvex::servertool
