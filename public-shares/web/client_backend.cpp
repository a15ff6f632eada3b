/*
 * Forwards each page operation to the backchannel client and hands its result back unchanged.
 * There are no retries, caching or error translation here, so the kind of an error that callers
 * test for is the one the client gave. Arguments also pass through unchecked.
 */
#include "public-shares/web/client_backend.hpp"

namespace torvex::publicshares::web {

base::Result<authority::ObjectPermit> ClientBackend::Check(
    const base::Context& ctx, const authority::ObjectRequest& request) const {
  return client_->Check(ctx, request);
}

base::Result<authority::Entry> ClientBackend::Enter(const base::Context& ctx,
                                                    const std::string& alias,
                                                    const std::string& slug) const {
  return client_->Enter(ctx, alias, slug);
}

// The fetched leaf, body included, goes straight to the caller, who reads and closes it as
// fillCache does.
base::Result<authority::FetchedLeaf> ClientBackend::Fetch(
    const base::Context& ctx, const authority::ObjectRequest& request) const {
  return client_->Fetch(ctx, request);
}

// Takes no context, unlike InspectAt, so a caller cannot end this call early through one.
// InspectUpload is the same.
base::Result<channel::Projection> ClientBackend::Inspect(const std::string& alias,
                                                         const std::string& slug) const {
  return client_->Inspect(alias, slug);
}

base::Result<channel::UploadProjection> ClientBackend::InspectUpload(
    const std::string& alias, const std::string& slug) const {
  return client_->InspectUpload(alias, slug);
}

// There is no value to return, so success is an empty error and not a filled Result.
base::Error ClientBackend::RequestRecipientOTP(const base::Context& ctx,
                                               const recipientotp::Request& request) const {
  return client_->RequestRecipientOTP(ctx, request);
}

base::Result<recipientotp::Grant> ClientBackend::VerifyRecipientOTP(
    const base::Context& ctx, const recipientotp::VerifyRequest& request) const {
  return client_->VerifyRecipientOTP(ctx, request);
}

// The revision is passed on as given; no range is checked at this level.
base::Result<channel::Projection> ClientBackend::InspectAt(const base::Context& ctx,
                                                           const std::string& alias,
                                                           const std::string& slug,
                                                           std::int64_t revision) const {
  return client_->InspectAt(ctx, alias, slug, revision);
}

base::Result<channel::UploadStatus> ClientBackend::UploadStatus(
    const base::Context& ctx, const authority::UploadStatusRequest& request) const {
  return client_->UploadStatus(ctx, request);
}

}  // namespace torvex::publicshares::web
