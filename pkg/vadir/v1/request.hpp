// Validation of request headers, identities and logical paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pkg/vadir/v1/messages.hpp"

namespace torvex::vadir::v1 {

// The first segment of every stored file; no logical path may name it.
inline constexpr std::string_view kReservedFolder = ".torvex-whales";

// The request header's members must be the record's; only white space may
// follow the one object. The request is validated.
base::Result<Request> ParseRequest(std::string_view header);

base::Error ValidateRequest(const Request& request);
base::Error ValidateIdentity(const Identity& identity);
base::Error ValidateLogicalPath(std::string_view path);

// Lower-case hexadecimal of exactly 64 digits.
bool IsSHA256Hex(std::string_view text);

// The compact reply header.
base::Result<std::string> EncodeResponse(const Response& response);

}  // namespace torvex::vadir::v1
