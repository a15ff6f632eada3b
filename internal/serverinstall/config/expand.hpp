// Environment expansion of configuration values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::serverinstall::config {

// Every "$NAME" and "${NAME}" (NAME of letters, digits and "_") replaced by
// the variable's value, empty when unset; any other "$" stays as it is.
std::string ExpandEnv(std::string_view value,
                      const std::function<std::optional<std::string>(const std::string&)>& getenv);

}  // namespace torvex::serverinstall::config
