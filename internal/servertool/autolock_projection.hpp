// The v3 reservation result of one repository: its lifecycle state, an
// access check, the owner realm of every lock holder and the repository's
// authoritative path ownership. The caller holds the service working copy
// lock.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/reservation/v1/request.hpp"
#include "pkg/reservation/v1/result.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

base::Result<reservation::v1::Result> refreshAutolockProjection(
    const base::Context& ctx, const std::string& client_id, const std::string& projection_dir,
    const serverconfig::Config& config, const reservation::v1::Request& request);

}  // namespace torvex::servertool
