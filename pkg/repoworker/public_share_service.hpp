// The public share service on the channel store: the part that lists a
// realm's shares as summary rows, with the error classification that marks
// the store's refusals as the client's fault.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/control/v1/public_shares.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::repoworker {

// "public share request rejected": wrapped by every refusal that is the
// client's fault; anything else is transient.
extern const base::Error ErrPublicShareRejected;

struct ChannelPublicShareService {
  std::string BaseURL;  // public_shares.base_url, for the recipient links
  std::shared_ptr<publicshares::channel::Store> Channels;  // may be absent

  // The summaries of the realm's shares on the given repositories, in the
  // store's order.
  [[nodiscard]] base::Result<std::vector<control::v1::PublicShareSummary>> ListOwnedRepositories(
      const base::Context& ctx, const std::string& owner_realm,
      const std::vector<std::string>& repo_ids) const;
};

// One summary per record, in order; "public share channel record is
// incomplete" for a record without its declaration. The verifier itself is
// never listed, only whether there is one.
base::Result<std::vector<control::v1::PublicShareSummary>> publicShareSummaries(
    std::string_view base_url, const std::vector<publicshares::channel::Record>& records);

// The store's refusals as "public share request rejected: <error>"
// (wrapping ErrPublicShareRejected); other errors unchanged.
base::Error classifyPublicShareError(const base::Error& err);

// <origin>/<alias>/<slug>, each escaped as one path segment; empty unless
// the base is a plain https origin (no user, query, fragment or path).
std::string publicShareRecipientURL(std::string_view base_url, std::string_view alias,
                                    std::string_view slug);

}  // namespace torvex::repoworker
