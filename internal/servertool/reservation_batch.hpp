// Reservation batches: the v3 results of one page of the client's
// repositories, retried while a storage writer changes the observation.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/reservation/v1/batch.hpp"
#include "pkg/reservation/v1/result.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

inline constexpr std::size_t kMaxBatchResponseBytes = 33554432;

// The v3 result of one repository of the page.
using BatchReadFunc = std::function<base::Result<reservation::v1::Result>(
    const base::Context& ctx, const std::string& repo_id)>;

// The whole batch within its 45 s budget; the encoded answer, without a
// line feed.
base::Result<std::string> reservationBatch(const std::string& config_path,
                                           const std::string& client_id,
                                           const std::string& projection_dir,
                                           const serverconfig::Config& config,
                                           const reservation::v1::BatchRequest& request);

// Up to three attempts, repeated only while the observation fence fails.
base::Result<std::string> reservationBatchWith(const base::Context& ctx,
                                               const std::string& client_id,
                                               const BatchReadFunc& read,
                                               const serverconfig::Config& config,
                                               const reservation::v1::BatchRequest& request);

base::Result<std::string> reservationBatchAttempt(const base::Context& ctx,
                                                  const std::string& client_id,
                                                  const BatchReadFunc& read,
                                                  const serverconfig::Config& config,
                                                  const reservation::v1::BatchRequest& request);

}  // namespace torvex::servertool
