// The backchannel client as the pages' Backend.
#pragma once

#include <memory>

#include "public-shares/backchannel/client.hpp"
#include "public-shares/web/backend.hpp"

namespace torvex::publicshares::web {

// Lets code written against Backend work over the backchannel, while tests can put another Backend
// in its place. The object has no state besides the client pointer, so its methods are const and
// whether calls may overlap depends on the client alone.
class ClientBackend final : public Backend {
 public:
  // The pointer must not be null: it is stored without a check, and every operation dereferences
  // it. It is explicit, so a client is never turned into a backend by accident.
  explicit ClientBackend(std::shared_ptr<const backchannel::Client> client)
      : client_(std::move(client)) {}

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

  // The reference lives only as long as some owner keeps the client; do not hold it beyond this
  // backend unless you own the client too.
  [[nodiscard]] const backchannel::Client& client() const { return *client_; }

 private:
  // Shared, so copies of this backend use one client, and const, so only its const operations can
  // be called from here.
  std::shared_ptr<const backchannel::Client> client_;
};

}  // namespace torvex::publicshares::web
