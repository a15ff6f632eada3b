// Who may use an upload channel's pages: the invitation itself, and for a
// channel that asks for a mailed code, the signed grant the code step
// mints. A grant lives only in addresses and forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "public-shares/channel/projection.hpp"

namespace torvex::publicshares::web {

// The claims, in the order they are written.
struct uploadGrant {
  std::int64_t V = 0;  // always 1
  std::string K;       // always "upload"
  std::string ChannelID;
  std::string Subject;         // "upload:" TokenHash ":" epoch
  std::int64_t ExpiresAt = 0;  // Unix seconds

  static auto json_members() {
    using base::json::Member;
    using G = uploadGrant;
    return std::tuple{Member("v", &G::V), Member("k", &G::K), Member("channel_id", &G::ChannelID),
                      Member("subject", &G::Subject), Member("expires_at", &G::ExpiresAt)};
  }
  friend bool operator==(const uploadGrant&, const uploadGrant&) = default;
};

// "upload:<TokenHash of the invitation>:<epoch>".
std::string uploadSubject(std::string_view invitation, std::string_view epoch);

// The grant's token under the visit key; an error only when encoding fails.
base::Result<std::string> signUploadGrant(std::string_view key, const uploadGrant& claims);

// Whether `token` still admits `invitation` to `projection` at `now`. Errors,
// in the order checked: the token codec's (malformed, bad hex, signature,
// base64url), "upload grant claims are invalid" (also for an expiry that
// is not after now), "upload grant subject is invalid", "upload grant
// epoch is invalid", "upload grant is no longer authorized".
base::Error verifyUploadGrant(std::string_view key, std::string_view token,
                              std::string_view invitation,
                              const channel::UploadProjection& projection, base::Time now);

// Whether `invitation` is one of the channel's recipients; every recipient
// is compared, each in constant time.
bool uploadAuthorized(std::string_view invitation, const channel::UploadProjection& projection);

}  // namespace torvex::publicshares::web
