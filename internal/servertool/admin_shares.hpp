// torvex-admin share list and share delete: every public share link the
// server publishes, and the operator's withdrawal of one, straight on the
// channel store. Their texts are Polish, like the share pages.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "pkg/serverconfig/config.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::servertool {

// One listed share.
struct shareSummary {
  std::string address;  // alias "/" slug
  std::string channel_id;
  std::string state;
  std::string gate;      // "-", "mail+OTP (n)", "hasło" or "otwarte"
  std::string revision;  // "-", "przypięte rN" or "śledzi HEAD"
  std::int64_t objects = 0;
  std::string updated_at;  // UTC, "2025-03-07 14:05"

  static auto json_members() {
    using base::json::Member;
    using S = shareSummary;
    return std::tuple{Member("address", &S::address),   Member("channel_id", &S::channel_id),
                      Member("state", &S::state),       Member("gate", &S::gate),
                      Member("revision", &S::revision), Member("objects", &S::objects),
                      Member("updated_at", &S::updated_at)};
  }
  friend bool operator==(const shareSummary&, const shareSummary&) = default;
};

// The channel store under the effective public share state root, holding
// nothing else: listing and withdrawal need no authority and no token key.
base::Result<std::unique_ptr<publicshares::channel::Store>> publicShareStore(
    const serverconfig::Config& config);

shareSummary summariseShare(const publicshares::channel::Record& record);

// The table, or its one line for no shares.
void writeShareTable(std::ostream& out, const std::vector<shareSummary>& summaries);

}  // namespace torvex::servertool
