// The public links state of the client's realm, under the service working
// copy lock.
#pragma once

#include <string>

#include "base/error.hpp"
#include "pkg/publicstate/request.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

inline constexpr std::size_t kMaxPublicLinksResponseBytes = 33554432;

// The encoded answer, without a line feed.
base::Result<std::string> publicLinksState(const std::string& client_id,
                                           const publicstate::Request& request,
                                           const serverconfig::Config& config);

}  // namespace torvex::servertool
