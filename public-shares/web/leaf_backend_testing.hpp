// A backend that hands out leaves from memory, for the download and fill
// tests: it counts fetches, can hold a fetch until released and can fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "public-shares/cache/store.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/web/backend.hpp"

namespace torvex::publicshares::web {

// A leaf cache at `root` with an hour's lifetime, on a file system that
// always has room.
std::shared_ptr<cache::Store> testCache(const std::string& root, std::int64_t max_size);

struct TestLeaf {
  std::string cache_key;
  std::string display_name;
  std::string bytes;
};

class LeafBackend final : public Backend {
 public:
  // The share as every revision shows it; the objects' ids key `leaves`.
  channel::Projection projection;
  std::map<std::string, TestLeaf> leaves;  // by public id
  mutable std::atomic<int> fetches{0};
  mutable std::atomic<int> checks{0};
  // Set: every fetch fails with it.
  base::Error fetch_error;
  // Set: the leaf reports this key instead of its own.
  std::string fetched_key;
  // The first this many checks are refused.
  mutable std::atomic<int> refuse_checks{0};
  // The revision Enter reports (proof "proof-<revision>").
  std::int64_t latest = 1;
  // Set: bodies end after this many bytes whatever their size says.
  std::optional<std::size_t> body_cut;

  // Fetches wait in Fetch (counted) until release().
  void hold();
  void release();
  // Blocks until `n` fetches have started.
  bool awaitFetches(int n);

  base::Result<authority::ObjectPermit> Check(
      const base::Context& ctx, const authority::ObjectRequest& request) const override;
  base::Result<authority::Entry> Enter(const base::Context& ctx, const std::string& alias,
                                       const std::string& slug) const override;
  base::Result<authority::FetchedLeaf> Fetch(
      const base::Context& ctx, const authority::ObjectRequest& request) const override;
  base::Result<channel::Projection> Inspect(const std::string& alias,
                                            const std::string& slug) const override;
  base::Result<channel::UploadProjection> InspectUpload(const std::string& alias,
                                                        const std::string& slug) const override;
  base::Error RequestRecipientOTP(const base::Context& ctx,
                                  const recipientotp::Request& request) const override;
  base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context& ctx, const recipientotp::VerifyRequest& request) const override;
  base::Result<channel::Projection> InspectAt(const base::Context& ctx, const std::string& alias,
                                              const std::string& slug,
                                              std::int64_t revision) const override;
  base::Result<channel::UploadStatus> UploadStatus(
      const base::Context& ctx, const authority::UploadStatusRequest& request) const override;

 private:
  mutable std::mutex mu_;  // guards held_ and started_
  mutable std::condition_variable changed_;
  bool held_ = false;
  mutable int started_ = 0;
};

}  // namespace torvex::publicshares::web
