// The upload channel service: a realm's upload channels on the channel
// store, the shelf and quarantine repositories they need, the receipts of
// what a channel accepted and the quarantine of what it rejected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/control/v1/upload_channels.hpp"
#include "pkg/repoworker/backend_effects.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::repoworker {

// "upload channel request rejected": wrapped by every refusal that is the
// client's fault; anything else is transient.
extern const base::Error ErrUploadChannelRejected;

// What the shelf, quarantine and upload channel tickets call; realm is the
// session's, operation id the ticket's.
class UploadChannelService {
 public:
  virtual ~UploadChannelService() = default;
  [[nodiscard]] virtual base::Result<control::v1::UploadChannelResult> Create(
      const base::Context& ctx, const std::string& operation_id, const std::string& realm,
      const control::v1::UploadChannelDeclaration& declaration) const = 0;
  [[nodiscard]] virtual base::Result<control::v1::UploadChannelResult> Delete(
      const base::Context& ctx, const std::string& realm, const std::string& channel_id) const = 0;
  [[nodiscard]] virtual base::Result<control::v1::FetchQuarantineResult> FetchQuarantine(
      const base::Context& ctx, const std::string& realm, const std::string& upload_id) const = 0;
  [[nodiscard]] virtual base::Result<std::string> HideQuarantine(
      const base::Context& ctx, const std::string& realm, const std::string& upload_id) const = 0;
  [[nodiscard]] virtual base::Result<control::v1::ListUploadChannelsResult> List(
      const base::Context& ctx, const std::string& realm,
      const std::string& authority_repo_id) const = 0;
  [[nodiscard]] virtual base::Result<control::v1::ListQuarantineResult> ListQuarantine(
      const base::Context& ctx, const std::string& realm) const = 0;
  [[nodiscard]] virtual base::Result<std::pair<std::string, std::vector<control::v1::ShelfItem>>>
  ListShelf(const base::Context& ctx, const std::string& realm,
            const std::string& channel_id) const = 0;
  [[nodiscard]] virtual base::Result<control::v1::UploadChannelResult> Revoke(
      const base::Context& ctx, const std::string& realm, const std::string& channel_id) const = 0;
  [[nodiscard]] virtual base::Result<control::v1::UploadChannelResult> Update(
      const base::Context& ctx, const std::string& operation_id, const std::string& realm,
      const std::string& channel_id,
      const control::v1::UploadChannelDeclaration& declaration) const = 0;
};

struct ChannelUploadService : UploadChannelService {
  std::shared_ptr<publicshares::channel::Store> Channels;  // may be absent
  // Creates the shelf and quarantine repositories; may also offer creation
  // with a purpose and the upload projection refresh.
  std::shared_ptr<repoworker::Backend> Backend;
  std::shared_ptr<const UploadTokenDeliverer> Deliverer;  // may be absent
  std::string TrashRoot;            // the rejection storage; empty without uploads
  std::function<base::Time()> Now;  // the quarantine's clock; empty: the system clock

  [[nodiscard]] base::Result<control::v1::UploadChannelResult> Create(
      const base::Context& ctx, const std::string& operation_id, const std::string& realm,
      const control::v1::UploadChannelDeclaration& declaration) const override;
  [[nodiscard]] base::Result<control::v1::UploadChannelResult> Delete(
      const base::Context& ctx, const std::string& realm,
      const std::string& channel_id) const override;
  [[nodiscard]] base::Result<control::v1::FetchQuarantineResult> FetchQuarantine(
      const base::Context& ctx, const std::string& realm,
      const std::string& upload_id) const override;
  [[nodiscard]] base::Result<std::string> HideQuarantine(
      const base::Context& ctx, const std::string& realm,
      const std::string& upload_id) const override;
  [[nodiscard]] base::Result<control::v1::ListUploadChannelsResult> List(
      const base::Context& ctx, const std::string& realm,
      const std::string& authority_repo_id) const override;
  [[nodiscard]] base::Result<control::v1::ListQuarantineResult> ListQuarantine(
      const base::Context& ctx, const std::string& realm) const override;
  [[nodiscard]] base::Result<std::pair<std::string, std::vector<control::v1::ShelfItem>>> ListShelf(
      const base::Context& ctx, const std::string& realm,
      const std::string& channel_id) const override;
  [[nodiscard]] base::Result<control::v1::UploadChannelResult> Revoke(
      const base::Context& ctx, const std::string& realm,
      const std::string& channel_id) const override;
  [[nodiscard]] base::Result<control::v1::UploadChannelResult> Update(
      const base::Context& ctx, const std::string& operation_id, const std::string& realm,
      const std::string& channel_id,
      const control::v1::UploadChannelDeclaration& declaration) const override;

  // The backend's creation with a purpose when it has one, else its plain
  // creation.
  [[nodiscard]] base::Result<Repository> provision(const base::Context& ctx,
                                                   const std::string& operation_id,
                                                   const std::string& realm,
                                                   const std::string& name,
                                                   const std::string& purpose) const;
  // Mails what the store issued; the number of deliveries.
  [[nodiscard]] base::Result<std::int64_t> deliver(
      const base::Context& ctx,
      const publicshares::channel::Issued<publicshares::channel::UploadRecord>& issued) const;
  [[nodiscard]] base::Time now() const;
};

// The store's refusals as "upload channel request rejected: <error>"
// (wrapping ErrUploadChannelRejected); other errors unchanged.
base::Error classifyUploadError(const base::Error& err);

// The note of a quarantine listing on n purged files, in Polish; empty for 0.
std::string quarantinePurgeMessage(std::int64_t n);

}  // namespace torvex::repoworker
