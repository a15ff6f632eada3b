// The argument and diagnostic helpers the worker's maintenance modes share.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace torvex::servertool {

// "-config <path>" as the first two arguments, else the default path; the
// arguments left. A path that is not absolute fails with "-config path must
// be absolute".
[[nodiscard]] base::Result<std::pair<std::string, std::vector<std::string>>> configPath(
    const std::vector<std::string>& args);

// "<label>: <error text>" and a line feed on `err`.
void report(std::ostream& err, std::string_view label, const base::Error& error);

}  // namespace torvex::servertool
