// Reading the XML of `svn log --xml`.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pkg/pathownership/history.hpp"

namespace torvex::pathownership {

// The log entries in document order. Checks well-formedness, the document
// element and the integer syntax of the revision attributes, nothing else.
[[nodiscard]] base::Result<std::vector<Revision>> ParseLog(std::string_view raw);

}  // namespace torvex::pathownership
