// The public share mail job: one invitation or one-time code mail waiting in
// <public share state root>/outbox/<message_id>.json.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kPublicShareMailSchema = "torvex.public-share-mail/v2";
inline constexpr std::string_view kPublicShareMailSchemaV1 = "torvex.public-share-mail/v1";

inline constexpr std::string_view kPublicShareMailInvitation = "invitation";
inline constexpr std::string_view kPublicShareMailOTP = "otp";
inline constexpr std::string_view kPublicShareMailPending = "pending";
inline constexpr std::string_view kPublicShareMailSending = "sending";

struct PublicShareMailJob {
  std::string invitation_message;
  std::string resend_operation_id;
  std::string schema;
  std::string message_id;
  std::string channel_id;
  std::string alias;
  std::string slug;
  std::string delivery_address;
  std::string kind;
  std::string invitation;
  std::string code;
  base::Time expires_at;
  std::string token;  // v1 jobs only
  std::string state;
  std::string attempt_id;
  base::Time lease_until;
  base::Time created_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using J = PublicShareMailJob;
    return std::tuple{Member("invitation_message", &J::invitation_message, kOmitEmpty),
                      Member("resend_operation_id", &J::resend_operation_id, kOmitEmpty),
                      Member("schema", &J::schema),
                      Member("message_id", &J::message_id),
                      Member("channel_id", &J::channel_id),
                      Member("alias", &J::alias),
                      Member("slug", &J::slug),
                      Member("delivery_address", &J::delivery_address),
                      Member("kind", &J::kind, kOmitEmpty),
                      Member("invitation", &J::invitation, kOmitEmpty),
                      Member("code", &J::code, kOmitEmpty),
                      Member("expires_at", &J::expires_at),
                      Member("token", &J::token, kOmitEmpty),
                      Member("state", &J::state),
                      Member("attempt_id", &J::attempt_id, kOmitEmpty),
                      Member("lease_until", &J::lease_until),
                      Member("created_at", &J::created_at)};
  }
  friend bool operator==(const PublicShareMailJob&, const PublicShareMailJob&) = default;

  // A v1 job is always an invitation carried in `token`.
  [[nodiscard]] bool isV1() const { return schema == kPublicShareMailSchemaV1; }
  [[nodiscard]] std::string_view effectiveKind() const {
    return isV1() ? kPublicShareMailInvitation : std::string_view(kind);
  }
  [[nodiscard]] std::string_view effectiveInvitation() const {
    return isV1() ? std::string_view(token) : std::string_view(invitation);
  }
};

// "stored public share mail job is invalid"
extern const base::Error ErrPublicShareMailJobInvalid;

// A stored job from its text: decoded (unknown members ignored) and checked,
// else ErrPublicShareMailJobInvalid.
base::Result<PublicShareMailJob> decodePublicShareMail(std::string_view text);

// The job rules every stored job meets; the first failing rule answers.
base::Error validatePublicShareMail(const PublicShareMailJob& job);

// SHA-256 (hex) of the job without its delivery state: two jobs with equal
// digests are the same mail.
std::string publicShareMailDigest(PublicShareMailJob job);

}  // namespace torvex::repoworker
