/*
 * Supplies the "not found" defaults for an authority's two optional operations, and an authority
 * that hands each call to the share resolver with its arguments unchanged. Results and errors come
 * back as the resolver gave them; turning them into HTTP is left to the server.
 */
#include "public-shares/backchannel/protocol.hpp"

namespace torvex::publicshares::backchannel {

// Runs when an authority has no override of its own. The error leads to the same 404 the server
// gives when the operation is not offered, so a caller sees no difference.
base::Result<channel::Projection> Authority::InspectAt(const base::Context&, const std::string&,
                                                       const std::string&, std::int64_t) const {
  return base::Fail(authority::ErrNotFound);
}

// The same fallback for upload status, so an authority without it need not define the method.
base::Result<channel::UploadStatus> Authority::UploadStatus(
    const base::Context&, const authority::UploadStatusRequest&) const {
  return base::Fail(authority::ErrNotFound);
}

base::Result<authority::ObjectPermit> ResolverAuthority::Check(
    const base::Context& ctx, const authority::ObjectRequest& request) const {
  return resolver_.Check(ctx, request);
}
base::Result<authority::Entry> ResolverAuthority::Enter(const base::Context& ctx,
                                                        const std::string& alias,
                                                        const std::string& slug) const {
  return resolver_.Enter(ctx, alias, slug);
}
base::Result<authority::FetchedLeaf> ResolverAuthority::Fetch(
    const base::Context& ctx, const authority::ObjectRequest& request) const {
  return resolver_.Fetch(ctx, request);
}
// There is no context to pass on here, so a client's hang-up cannot reach the resolver through
// this call; InspectUpload is alike.
base::Result<channel::Projection> ResolverAuthority::Inspect(const std::string& alias,
                                                             const std::string& slug) const {
  return resolver_.Inspect(alias, slug);
}
base::Result<channel::UploadProjection> ResolverAuthority::InspectUpload(
    const std::string& alias, const std::string& slug) const {
  return resolver_.InspectUpload(alias, slug);
}
// An empty error is success; there is no other result to return.
base::Error ResolverAuthority::RequestRecipientOTP(const base::Context& ctx,
                                                   const recipientotp::Request& request) const {
  return resolver_.RequestRecipientOTP(ctx, request);
}
base::Result<recipientotp::Grant> ResolverAuthority::VerifyRecipientOTP(
    const base::Context& ctx, const recipientotp::VerifyRequest& request) const {
  return resolver_.VerifyRecipientOTP(ctx, request);
}
// The revision is forwarded unchecked: the server has already refused zero and negative values
// before it calls this.
base::Result<channel::Projection> ResolverAuthority::InspectAt(const base::Context& ctx,
                                                               const std::string& alias,
                                                               const std::string& slug,
                                                               std::int64_t revision) const {
  return resolver_.InspectAt(ctx, alias, slug, revision);
}
base::Result<channel::UploadStatus> ResolverAuthority::UploadStatus(
    const base::Context& ctx, const authority::UploadStatusRequest& request) const {
  return resolver_.UploadStatus(ctx, request);
}

}  // namespace torvex::publicshares::backchannel
