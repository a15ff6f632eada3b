// The ids of a realm's upload trash repository, known without a lookup.
#pragma once

#include <string>
#include <string_view>

namespace torvex::publicshares::channel {

// The operation under which the realm's upload trash repository is created.
std::string TrashOperationID(std::string_view realm_id);

// The repository id that creation yields: the name-based id of the
// operation id, as for every created repository.
std::string TrashRepositoryID(std::string_view realm_id);

}  // namespace torvex::publicshares::channel
