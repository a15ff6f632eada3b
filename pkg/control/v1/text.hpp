// Small text helpers of the control package (package-internal).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/strings.hpp"

namespace torvex::control::v1 {

using base::IsBlank;
using base::ToLower;  // simple lower-case mapping, as addresses are compared
using base::TrimSpace;

// A failure with a fixed text, for the message constants next to each rule.
inline base::Error Failure(std::string_view text) { return base::Error::New(std::string(text)); }

}  // namespace torvex::control::v1
