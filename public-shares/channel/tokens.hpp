// Invitation tokens: HMAC-SHA256 under the store's key over a fixed label,
// the channel id, the epoch and the canonical address, NUL-separated, as
// unpadded base64url (43 characters). The same inputs always give the same
// token, so tokens are derived again instead of stored. The labels are fixed
// for the life of an installation: changing one voids every invitation.
#pragma once

#include <string>
#include <string_view>

namespace torvex::publicshares::channel {

inline constexpr std::string_view kShareTokenLabel = "torvex.share-invitation-token/v1";
inline constexpr std::string_view kUploadTokenLabel = "torvex.upload-channel-invitation/1";
static_assert(kShareTokenLabel.size() == 32);
static_assert(kUploadTokenLabel.size() == 34);

std::string invitationToken(std::string_view key, std::string_view label,
                            std::string_view channel_id, std::string_view epoch,
                            std::string_view email);

}  // namespace torvex::publicshares::channel
