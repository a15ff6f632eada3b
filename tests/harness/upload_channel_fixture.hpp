// The upload channel the link web tests send files to, as the stand-in
// authority answers its inspection.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "tests/harness/links_harness.hpp"

namespace torvex::e2e {

inline constexpr const char* kUploadInvitation = "zaproszenie-1";
// The channel's address with the invitation, as the page is opened.
inline constexpr const char* kUploadPath = "/acme/inbox?invite=zaproszenie-1";

// acme/inbox, active, with kUploadInvitation its one recipient.
inline publicshares::channel::UploadProjection UploadChannel(bool write_blocked = false) {
  publicshares::channel::UploadProjection p;
  p.Schema = std::string(publicshares::channel::kUploadProjectionSchema);
  p.ChannelID = "dddddddd-0000-4000-8000-000000000001";
  p.Alias = "acme";
  p.Slug = "inbox";
  p.State = "active";
  p.Recipients = {{publicshares::gate::TokenHash(kUploadInvitation)}};
  p.WriteBlocked = write_blocked;
  p.UpdatedAt = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  return p;
}

// The stand-in answers the inspection of every address with `p`, from the
// next request on.
inline void PublishUploadChannel(const StandInAuthority& authority,
                                 const publicshares::channel::UploadProjection& p) {
  authority.Script("/v1/upload/inspect",
                   StandInAuthority::JSON(200, base::json::EncodeCompact(p).value()));
}

}  // namespace torvex::e2e
