/*
 * Turns claims into a signed token and back. Verification opens the token under the key first,
 * then checks the claims against the share, then expiry, and last the subject, so claims are
 * parsed only from a token that opened.
 */
#include "public-shares/visits/visit.hpp"

#include "public-shares/linktoken/token.hpp"
#include "public-shares/visits/subject.hpp"

namespace torvex::publicshares::visits {
namespace {

constexpr std::string_view kWhat = "visit capability";

}  // namespace

const base::Error errVisitExpired = base::Error::New("visit capability has expired");

base::Result<std::string> signVisit(std::string_view key, const visit& claims) {
  base::Result<std::string> json = base::json::EncodeCompact(claims, base::json::Html::kKeep);
  if (!json) return base::Fail(json.error());
  return linktoken::SignToken(key, *json);
}

base::Result<visit> verifyVisit(std::string_view key, std::string_view token,
                                const channel::Projection& current, base::Time now) {
  base::Result<std::string> json = linktoken::OpenToken(key, token, kWhat);
  if (!json) return base::Fail(json.error());
  visit claims;
  // Decode yields an error on failure, hence true means refused. A missing "expires_at" passes
  // here with its default of 0 and is then reported as expired.
  if (base::json::Decode(*json, claims, base::json::Mode::kStrict) || claims.V != 1 ||
      claims.ChannelID != current.ChannelID || claims.Revision <= 0 || claims.ZizuzProof.empty()) {
    return base::Fail(base::Error::New("visit capability claims are invalid"));
  }
  if (now.unix_seconds() >= claims.ExpiresAt) return base::Fail(errVisitExpired);
  if (!subjectStillAuthorized(claims.Subject, current)) {
    return base::Fail(base::Error::New("visit capability policy is no longer active"));
  }
  return claims;
}

}  // namespace torvex::publicshares::visits
