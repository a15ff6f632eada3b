// The link pages' request handler: one value built at start and shared,
// read-only, by every request thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>

#include "base/http.hpp"
#include "base/http_range.hpp"
#include "base/time.hpp"
#include "public-shares/abuse/guard.hpp"
#include "public-shares/web/backend.hpp"

namespace torvex::publicshares::cache {
class Store;
}
namespace torvex::publicshares::intake {
struct Store;
}

namespace torvex::publicshares::web {

class FetchCoordinator;

// Shortest visit key that lets anything be served.
inline constexpr std::size_t kMinVisitKeyBytes = 32;

struct Handler {
  // Absent: no screening and no per-address password accounting.
  std::shared_ptr<abuse::Guard> Abuse;
  std::shared_ptr<const web::Backend> Backend;
  // Absent: downloads stream from the authority and bundles are off.
  std::shared_ptr<cache::Store> Cache;
  std::shared_ptr<FetchCoordinator> Fetches;
  std::string VisitKey;
  int MaxBundleFiles = 0;
  std::int64_t MaxBundleSize = 0;
  // One bundle at a time, taken without waiting.
  std::shared_ptr<std::binary_semaphore> BundleSlots;
  std::shared_ptr<const intake::Store> Intake;
  std::int64_t MaxUploadBytes = 0;
  // Replaces the system clock when set.
  std::function<base::Time()> Now;
  // Listings only.
  bool Demo = false;

  // Never fails: every outcome is an answer on `w`.
  void ServeHTTP(base::HTTPResponse& w, base::HTTPRequest& r) const;

  // Current time in UTC: Now when set, else the system clock.
  [[nodiscard]] base::Time now() const;

  // The routes, after screening. Alias and slug are passed on as decoded.
  void entry(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
             const std::string& slug) const;
  void bundle(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
              const std::string& slug) const;
  void prepare(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
               const std::string& slug, const std::string& public_id) const;
  void file(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
            const std::string& slug, const std::string& public_id) const;

  // Makes the cache hold the object of `request` under `cache_key`; one
  // fetch per key however many requests ask at once.
  base::Error fillCache(const base::Context& ctx, const authority::ObjectRequest& request,
                        const std::string& cache_key) const;
  // 503 with "Retry-After" for an unavailable download storage, else the
  // not-found page.
  void downloadFailure(base::HTTPResponse& w, const base::Error& err) const;
  // `content` as the attachment `name`, with byte ranges.
  void serveAttachment(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& name,
                       const base::SeekableContent& content) const;
};

}  // namespace torvex::publicshares::web
