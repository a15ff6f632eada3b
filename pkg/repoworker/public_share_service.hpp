// The public share service on the channel store: the part that lists a
// realm's shares as summary rows, with the error classification that marks
// the store's refusals as the client's fault.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/control/v1/public_shares.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::repoworker {

// "public share request rejected": wrapped by every refusal that is the
// client's fault; anything else is transient.
extern const base::Error ErrPublicShareRejected;

// What the public share tickets call; realm is the session's, operation id
// the ticket's.
class PublicShareService {
 public:
  virtual ~PublicShareService() = default;
  [[nodiscard]] virtual base::Result<control::v1::PublicShareResult> Create(
      const base::Context& ctx, const std::string& operation_id, const std::string& realm,
      const control::v1::PublicShareDeclaration& declaration) const = 0;
  [[nodiscard]] virtual base::Result<control::v1::PublicShareResult> Delete(
      const base::Context& ctx, const std::string& realm, const std::string& channel_id) const = 0;
  [[nodiscard]] virtual base::Result<std::vector<control::v1::PublicShareSummary>> List(
      const base::Context& ctx, const std::string& realm, const std::string& repo_id) const = 0;
  [[nodiscard]] virtual base::Result<control::v1::PublicShareResult> Revoke(
      const base::Context& ctx, const std::string& realm, const std::string& channel_id) const = 0;
  [[nodiscard]] virtual base::Result<control::v1::PublicShareResult> Update(
      const base::Context& ctx, const std::string& operation_id, const std::string& realm,
      const std::string& channel_id, const control::v1::PublicShareDeclaration& declaration,
      bool keep_password) const = 0;
  // Whether invitations can be mailed; a service that cannot say is unable.
  [[nodiscard]] virtual bool CanManageInvitations() const { return false; }
};

struct ChannelPublicShareService : PublicShareService {
  std::string BaseURL;  // public_shares.base_url, for the recipient links
  std::shared_ptr<publicshares::channel::Store> Channels;      // may be absent
  std::shared_ptr<const PublicShareTokenDeliverer> Deliverer;  // may be absent

  ChannelPublicShareService() = default;
  // The listing service of the operator's and session entry's views.
  ChannelPublicShareService(std::string base_url,
                            std::shared_ptr<publicshares::channel::Store> channels)
      : BaseURL(std::move(base_url)), Channels(std::move(channels)) {}

  [[nodiscard]] base::Result<control::v1::PublicShareResult> Create(
      const base::Context& ctx, const std::string& operation_id, const std::string& realm,
      const control::v1::PublicShareDeclaration& declaration) const override;
  [[nodiscard]] base::Result<control::v1::PublicShareResult> Delete(
      const base::Context& ctx, const std::string& realm,
      const std::string& channel_id) const override;
  [[nodiscard]] base::Result<std::vector<control::v1::PublicShareSummary>> List(
      const base::Context& ctx, const std::string& realm,
      const std::string& repo_id) const override;
  [[nodiscard]] base::Result<control::v1::PublicShareResult> Revoke(
      const base::Context& ctx, const std::string& realm,
      const std::string& channel_id) const override;
  [[nodiscard]] base::Result<control::v1::PublicShareResult> Update(
      const base::Context& ctx, const std::string& operation_id, const std::string& realm,
      const std::string& channel_id, const control::v1::PublicShareDeclaration& declaration,
      bool keep_password) const override;
  [[nodiscard]] bool CanManageInvitations() const override { return Deliverer != nullptr; }

  // The store's declaration of the ticket's, validated; a failure is a
  // refusal.
  [[nodiscard]] base::Result<publicshares::manifest::Share> shareDeclaration(
      const std::string& realm, const control::v1::PublicShareDeclaration& declaration) const;
  // Mails what the store issued, then the mutation's result.
  [[nodiscard]] base::Result<control::v1::PublicShareResult> delivered(
      const base::Context& ctx, base::Result<publicshares::channel::Issued<publicshares::channel::Record>> issued) const;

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

// The result of a mutation: the record's names and state, and a receipt for
// the owner realm whose share (absent once deleted) is the record's listed
// summary, its address included, without the invitation message; the
// repository's display name is left for the caller.
base::Result<control::v1::PublicShareResult> resultWithState(
    std::string_view base_url, std::int64_t deliveries,
    const publicshares::channel::Record& record);

// The store's refusals as "public share request rejected: <error>"
// (wrapping ErrPublicShareRejected); other errors unchanged.
base::Error classifyPublicShareError(const base::Error& err);

// <origin>/<alias>/<slug>, each escaped as one path segment; empty unless
// the base is a plain https origin (no user, query, fragment or path).
std::string publicShareRecipientURL(std::string_view base_url, std::string_view alias,
                                    std::string_view slug);

}  // namespace torvex::repoworker
