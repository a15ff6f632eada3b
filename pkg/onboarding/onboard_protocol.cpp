/*
 * Turns the bytes of one onboarding request into a checked OnboardRequest and formats the one JSON
 * line that answers it. Input is cut at the limit and decoded strictly, a second value is refused,
 * and Validate then applies the rules of the request's schema. The stream version hands its bytes
 * to the buffer version, so both follow the same rules. The two encoders fill an OnboardResponse
 * and share Line.
 */
#include "pkg/onboarding/onboard_protocol.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/demo.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/onboarding/files_internal.hpp"

namespace torvex::onboarding {

namespace {

constexpr std::size_t kInvitationTokenBytes = 32;

// Just a test: the canonical form is dropped, so the request keeps the address as sent.
bool PlainMailbox(std::string_view address) { return canonicalEmail(address).has_value(); }

// Unpadded base64url of exactly 32 bytes; "=" is not in the alphabet.
bool ValidInvitationToken(std::string_view token) {
  if (token.find('=') != std::string_view::npos) return false;
  base::Result<std::string> raw = base::Base64URLDecode(token, base::Padding::kWithout);
  // 43 characters decode to 32 bytes; 42 give 31 and are refused.
  return raw && raw->size() == kInvitationTokenBytes;
}

// The schema must match exactly, case included, so one flag is set after the first check. Each
// kind must leave the other kinds' fields empty, and its error does not tell which field was
// wrong.
base::Error Validate(const OnboardRequest& r) {
  const bool demo = r.Schema == kOnboardRequestSchemaDemo;
  const bool legacy = r.Schema == kOnboardRequestSchemaV1;
  const bool invitation = r.Schema == kOnboardRequestSchemaV2;
  if (!demo && !legacy && !invitation) {
    return base::Errorf("unsupported onboard request schema {}", base::quote(r.Schema));
  }
  if (demo) {
    if (!PlainMailbox(r.Email) || !validDemoInstallationUID(r.InstallationUID) ||
        !r.InvitationToken.empty() || !r.ProposedRealmID.empty()) {
      return base::Error::New("demo onboarding request is invalid");
    }
  } else if (!r.InstallationUID.empty()) {
    // Comes before the legacy and invitation rules, so a v1 request with both a UID and a bad
    // address gets this text.
    return base::Error::New("installation_uid belongs only to a demo onboarding request");
  }
  if (legacy && (!PlainMailbox(r.Email) || !r.InvitationToken.empty() ||
                 !r.ProposedRealmID.empty())) {
    return base::Error::New("legacy onboarding request is invalid");
  }
  if (invitation && (!ValidInvitationToken(r.InvitationToken) ||
                     !base::ParseUuid(r.ProposedRealmID) || !r.Email.empty())) {
    return base::Error::New("invitation onboarding request is invalid");
  }
  // Last, since all three kinds need it; its empty error is the success result.
  return validateOnboardingRequestID(r.OnboardingRequestID);
}

// Trimming first makes sure that exactly one line feed ends the answer.
std::string Line(const OnboardResponse& response) {
  base::Result<std::string> text = base::json::EncodeCompact(response, base::json::Html::kKeep);
  // A record of strings and integers always encodes.
  std::string line = text ? std::string(base::TrimSpace(*text)) : std::string();
  line.push_back('\n');
  return line;
}

}  // namespace

base::Result<OnboardRequest> DecodeOnboardRequestBytes(std::string_view data) {
  // Bytes past the limit are dropped without an error. A value that runs over it then fails as
  // incomplete JSON.
  data = data.substr(0, kOnboardRequestLimit);
  OnboardRequest request;
  base::Result<std::size_t> end = base::json::DecodeFirst(data, request, base::json::Mode::kStrict);
  if (!end) return base::Fail(base::Wrapf(end.error(), "decode onboard request: {}"));
  // Blanks after the value are fine, so a client may end its request with a line feed.
  if (base::json::InspectTail(data, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("decode onboard request: trailing JSON value"));
  }
  if (base::Error err = Validate(request)) return base::Fail(err);
  return request;
}

base::Result<OnboardRequest> DecodeOnboardRequest(const base::ByteSource& source) {
  base::Result<std::string> data = base::ReadAtMost(source, kOnboardRequestLimit);
  if (!data) return base::Fail(base::Wrapf(data.error(), "read onboard request: {}"));
  return DecodeOnboardRequestBytes(*data);
}

base::Error validateOnboardingRequestID(std::string_view id) {
  if (!base::ParseUuidIdentifier(id)) return base::Error::New("onboarding_request_id must be a UUID");
  return {};
}

std::string EncodeOnboardResponse(std::string_view onboarding_request_id,
                                  std::string_view worker_public_key, std::uint16_t port) {
  OnboardResponse r;
  r.Schema = kOnboardResponseSchema;
  r.Status = kOnboardStatusAccepted;
  r.OnboardingRequestID = onboarding_request_id;
  r.WorkerPublicKey = worker_public_key;
  r.AssignedReversePort = port;
  return Line(r);
}

std::string EncodeDemoRefusal(std::string_view onboarding_request_id, const DemoRefusal& refusal) {
  OnboardResponse r;
  r.Schema = kOnboardResponseSchema;
  r.Status = refusal.Code;
  r.OnboardingRequestID = onboarding_request_id;
  // 61 seconds become 2 minutes. The key and port stay unset and are sent as "" and 0.
  r.RetryAfterMinutes = minutesRoundedUp(refusal.RetryAfter);
  return Line(r);
}

}  // namespace torvex::onboarding
