// The abuse guard: per client address, password attempts running and
// failed, and a block after too many failures; the source address of a
// request, through trusted proxies only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::publicshares::abuse {

inline constexpr base::Duration kWindow = std::chrono::minutes(10);
inline constexpr int kConcurrent = 2;
inline constexpr int kFailuresToBlock = 12;
inline constexpr base::Duration kBlock = std::chrono::minutes(10);
inline constexpr std::size_t kMaxRecords = 4096;
inline constexpr base::Duration kSweepPeriod = std::chrono::seconds(60);

extern const base::Error ErrTrustedProxies;  // "trusted_proxies requires exact unscoped IP addresses"

struct Ban {
  std::string IP;
  std::int64_t Until = 0;  // Unix seconds, rounded down

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("ip", &Ban::IP), Member("until", &Ban::Until)};
  }
  friend bool operator==(const Ban&, const Ban&) = default;
};

// Decides one admitted attempt; only the first call counts.
using Finish = std::function<void(bool failed)>;

class Guard {
 public:
  static base::Result<std::unique_ptr<Guard>> New(const std::vector<std::string>& proxies,
                                                  std::function<base::Time()> now = base::Clock::SystemNow);

  // The client address of a request; nullopt when it has no usable one.
  [[nodiscard]] std::optional<std::string> Source(const base::HTTPRequest& request) const;
  // Time left of the address's block, zero when not blocked.
  [[nodiscard]] base::Duration Blocked(const std::string& address) const;
  // One password attempt; nullopt when not admitted. The guard must outlive
  // the finish function.
  std::optional<Finish> Begin(const std::string& address);
  // Sweeps every period until the context ends.
  void Maintain(const base::Context& ctx);
  std::vector<Ban> Snapshot();

  [[nodiscard]] std::size_t size() const;

 private:
  struct source {
    base::Time until;
    base::Time blocked;  // zero when never blocked
    int failures = 0;
    int active = 0;
  };

  Guard(std::set<std::string> proxies, std::function<base::Time()> now)
      : proxies_(std::move(proxies)), now_(std::move(now)) {}
  void sweep(base::Time now);  // with mu_ held
  void finish(const std::string& key, const std::shared_ptr<source>& record, bool failed);

  const std::set<std::string> proxies_;
  const std::function<base::Time()> now_;
  mutable std::mutex mu_;  // guards sources_
  std::map<std::string, std::shared_ptr<source>> sources_;
};

}  // namespace torvex::publicshares::abuse
