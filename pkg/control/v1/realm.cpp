/*
 * Decodes the JSON body of a realm ticket, or of its answer, and decides whether it may pass. A
 * row of kRules ties a ticket type to two functions, one for the request payload and one for the
 * result, and RealmTicketRules() hands the table out. Each check decodes into a local struct from
 * realm.hpp, applies its field rules, if it has any, and returns at the first failure; an empty
 * base::Error means acceptance. The struct is dropped on return, so callers get a verdict and no
 * decoded values. The checks share no mutable state and can run in any order.
 */
#include "pkg/control/v1/realm.hpp"

#include <array>
#include <set>

#include "pkg/control/v1/rules.hpp"
#include "pkg/control/v1/text.hpp"
#include "pkg/realmalias/alias.hpp"

namespace torvex::control::v1 {
namespace {

// These fixed texts are spelled out again as expected errors in realm_test.cpp, so a change of
// wording has to be made in both places.
constexpr std::string_view kErrGrantAccess = "GRANT_ACCESS payload.access must be r or rw";
constexpr std::string_view kErrGrantResult = "GRANT_ACCESS result is invalid";
constexpr std::string_view kErrRevokeResult = "REVOKE_ACCESS result is invalid";
constexpr std::string_view kErrRecipientsTooLarge = "LIST_GRANT_RECIPIENTS result is too large";
constexpr std::string_view kErrDuplicateRealm =
    "LIST_GRANT_RECIPIENTS result contains duplicate realm";
constexpr std::string_view kErrUngrantedAccess =
    "LIST_GRANT_RECIPIENTS ungranted recipient has access";
constexpr std::string_view kErrGrantState = "LIST_GRANT_RECIPIENTS result has invalid grant state";
constexpr std::string_view kErrActiveAccess =
    "LIST_GRANT_RECIPIENTS active grant has invalid access";
constexpr std::string_view kErrRevokedAccess = "LIST_GRANT_RECIPIENTS revoked grant has access";
constexpr std::string_view kErrVisibility =
    "SET_REALM_DIRECTORY_VISIBILITY visibility must be hidden or listed";
constexpr std::string_view kErrVisibilityResult =
    "SET_REALM_DIRECTORY_VISIBILITY result is invalid";
constexpr std::string_view kErrBranding =
    "SET_REALM_PUBLIC_BRANDING payload is invalid or non-canonical";
// Names no single ticket type because the results of GET_REALM_PUBLIC_BRANDING and
// SET_REALM_PUBLIC_BRANDING are both checked by BrandingResultCheck.
constexpr std::string_view kErrBrandingResult =
    "REALM_PUBLIC_BRANDING result is invalid or non-canonical";
// The 128 is written by hand and has to follow kMaxOwnerIds.
constexpr std::string_view kErrOwnerCount = "RESOLVE_OWNER_LABELS requires 1 to 128 owner IDs";
constexpr std::string_view kErrDuplicateOwner = "RESOLVE_OWNER_LABELS contains duplicate owner ID";
constexpr std::string_view kErrTooManyLabels =
    "RESOLVE_OWNER_LABELS result contains too many labels";
constexpr std::string_view kErrRemoveCounts =
    "REALM_REMOVE_REQUEST result counts cannot be negative";
constexpr std::string_view kErrRemoveRequestContact =
    "REALM_REMOVE_REQUEST admin contact is invalid";
constexpr std::string_view kErrOtp = "REALM_REMOVE_CONFIRM otp is invalid";
constexpr std::string_view kErrConfirmState = "REALM_REMOVE_CONFIRM result state is invalid";
constexpr std::string_view kErrConfirmOperation =
    "REALM_REMOVE_CONFIRM manifest belongs to another operation";
constexpr std::string_view kErrConfirmContact = "REALM_REMOVE_CONFIRM admin contact is invalid";

// Compares exactly, so "R", "w" and the empty string all fail. Callers rely on the last: an active
// grant whose access is missing is refused through this test.
bool IsAccess(std::string_view access) {
  return access == kAccessRead || access == kAccessReadWrite;
}

// The realm alias rule; the normalised form is not required.
base::Error CheckAlias(std::string_view alias, std::string_view prefix) {
  // Only success counts and the normalised text is dropped, which is why "Acme-Corp" passes
  // although it has capitals.
  base::Result<std::string> normalized = realmalias::Normalize(alias);
  // The prefix fills the first placeholder and the error the second, as in "CLAIM_REALM_ALIAS
  // alias: alias must contain 3 to 32 characters".
  if (!normalized) return base::Wrapf(normalized.error(), "{}: {}", prefix);
  return {};
}

// Whether the branding is exactly its own normalised form.
bool IsCanonicalBranding(const realmbranding::Branding& branding) {
  // A branding that cannot be normalised and one that merely changes under normalisation both give
  // false. "#1A2B3C" comes back unchanged and passes, while "#1a2b3c" does not.
  base::Result<realmbranding::Branding> normalized = realmbranding::Normalize(branding);
  return normalized && *normalized == branding;
}

base::Error GrantAccessPayloadCheck(const Ticket& t) {
  GrantAccessPayload p;
  // DecodeWithPrefix fills p and puts the given prefix before its error. It has to come first,
  // since the later rules read p.
  if (base::Error err = DecodeWithPrefix("GRANT_ACCESS payload", t.payload.text, p)) return err;
  if (base::Error err = validateUUID("GRANT_ACCESS payload.repo_id", p.repo_id)) return err;
  if (base::Error err =
          validateUUID("GRANT_ACCESS payload.recipient_realm_id", p.recipient_realm_id)) {
    return err;
  }
  if (!IsAccess(p.access)) return Failure(kErrGrantAccess);
  return {};
}

// RevokeAccessPayload has no access member, so a body that carries one already fails in decoding
// as an unknown field.
base::Error RevokeAccessPayloadCheck(const Ticket& t) {
  RevokeAccessPayload p;
  if (base::Error err = DecodeWithPrefix("REVOKE_ACCESS payload", t.payload.text, p)) return err;
  if (base::Error err = validateUUID("REVOKE_ACCESS payload.repo_id", p.repo_id)) return err;
  return validateUUID("REVOKE_ACCESS payload.recipient_realm_id", p.recipient_realm_id);
}

// Shared first half of the two grant result checks. It fills p for the caller, who may read state
// and access only after an empty error; those two are left to the caller because grant and revoke
// demand opposite values. The prefix therefore names neither ticket type.
base::Error DecodeGrantResult(const Result& r, RealmGrantResult& p) {
  if (base::Error err = DecodeWithPrefix("realm grant result", r.result.text, p)) return err;
  if (base::Error err = validateUUID("realm grant result.repo_id", p.repo_id)) return err;
  return validateUUID("realm grant result.recipient_realm_id", p.recipient_realm_id);
}

base::Error GrantAccessResultCheck(const Result& r) {
  RealmGrantResult p;
  if (base::Error err = DecodeGrantResult(r, p)) return err;
  // Both conditions must hold: state "revoked" with access "r" fails on the state, and "active"
  // without access fails in IsAccess.
  if (p.state != kGrantActive || !IsAccess(p.access)) return Failure(kErrGrantResult);
  return {};
}

base::Error RevokeAccessResultCheck(const Result& r) {
  RealmGrantResult p;
  if (base::Error err = DecodeGrantResult(r, p)) return err;
  // An access key left out of the JSON leaves the field empty, which is the form a revocation must
  // have.
  if (p.state != kGrantRevoked || !p.access.empty()) return Failure(kErrRevokeResult);
  return {};
}

base::Error ListGrantRecipientsPayloadCheck(const Ticket& t) {
  ListGrantRecipientsPayload p;
  if (base::Error err = DecodeWithPrefix("LIST_GRANT_RECIPIENTS payload", t.payload.text, p)) {
    return err;
  }
  // A missing repo_id and an empty one look the same after decoding, and both skip the UUID rule.
  if (!p.repo_id.empty()) return validateUUID("LIST_GRANT_RECIPIENTS payload.repo_id", p.repo_id);
  return {};
}

base::Error ListGrantRecipientsResultCheck(const Result& r) {
  ListGrantRecipientsResult p;
  if (base::Error err = DecodeWithPrefix("LIST_GRANT_RECIPIENTS result", r.result.text, p)) {
    return err;
  }
  // Checked before the loop, so an oversized list is refused without looking at its entries. 1024
  // recipients pass and 1025 fail.
  if (p.recipients.size() > kMaxGrantRecipients) return Failure(kErrRecipientsTooLarge);
  // Holds views into the strings of p.recipients, so that vector must not change while the set is
  // in use.
  std::set<std::string_view> seen;
  for (const GrantRecipient& recipient : p.recipients) {
    if (base::Error err =
            validateUUID("LIST_GRANT_RECIPIENTS result.realm_id", recipient.realm_id)) {
      return err;
    }
    // insert() reports false in second when the id is already there. The ids are compared as text,
    // so two spellings of one UUID that differ in case count as different.
    if (!seen.insert(recipient.realm_id).second) return Failure(kErrDuplicateRealm);
    if (base::Error err = CheckAlias(recipient.alias, "LIST_GRANT_RECIPIENTS alias")) return err;
    // The state decides what access may be: no state needs empty access, "active" needs r or rw,
    // "revoked" needs empty access again. Other states are refused, so a new one needs its own
    // branch here.
    if (recipient.state.empty()) {
      if (!recipient.access.empty()) return Failure(kErrUngrantedAccess);
    } else if (recipient.state == kGrantActive) {
      if (!IsAccess(recipient.access)) return Failure(kErrActiveAccess);
    } else if (recipient.state == kGrantRevoked) {
      if (!recipient.access.empty()) return Failure(kErrRevokedAccess);
    } else {
      return Failure(kErrGrantState);
    }
  }
  return {};
}

bool IsVisibility(std::string_view v) { return v == kVisibilityHidden || v == kVisibilityListed; }

base::Error SetVisibilityPayloadCheck(const Ticket& t) {
  SetRealmDirectoryVisibilityPayload p;
  if (base::Error err =
          DecodeWithPrefix("SET_REALM_DIRECTORY_VISIBILITY payload", t.payload.text, p)) {
    return err;
  }
  if (!IsVisibility(p.visibility)) return Failure(kErrVisibility);
  return {};
}

base::Error SetVisibilityResultCheck(const Result& r) {
  SetRealmDirectoryVisibilityResult p;
  if (base::Error err =
          DecodeWithPrefix("SET_REALM_DIRECTORY_VISIBILITY result", r.result.text, p)) {
    return err;
  }
  if (!IsVisibility(p.visibility)) return Failure(kErrVisibilityResult);
  return {};
}

base::Error GetBrandingPayloadCheck(const Ticket& t) {
  GetRealmPublicBrandingPayload p;
  // There are no field rules: "{}" passes, and a body with a branding key fails as an unknown
  // field.
  return DecodeWithPrefix("GET_REALM_PUBLIC_BRANDING payload", t.payload.text, p);
}

base::Error SetBrandingPayloadCheck(const Ticket& t) {
  RealmPublicBrandingPayload p;
  if (base::Error err = DecodeWithPrefix("SET_REALM_PUBLIC_BRANDING payload", t.payload.text, p)) {
    return err;
  }
  // The normaliser's own reason is not passed on.
  if (!IsCanonicalBranding(p.branding)) return Failure(kErrBranding);
  return {};
}

base::Error BrandingResultCheck(const Result& r) {
  RealmPublicBrandingResult p;
  if (base::Error err = DecodeWithPrefix("REALM_PUBLIC_BRANDING result", r.result.text, p)) {
    return err;
  }
  if (!IsCanonicalBranding(p.branding)) return Failure(kErrBrandingResult);
  return {};
}

base::Error ClaimAliasPayloadCheck(const Ticket& t) {
  ClaimRealmAliasPayload p;
  if (base::Error err = DecodeWithPrefix("CLAIM_REALM_ALIAS payload", t.payload.text, p)) {
    return err;
  }
  return CheckAlias(p.alias, "CLAIM_REALM_ALIAS alias");
}

base::Error ClaimAliasResultCheck(const Result& r) {
  ClaimRealmAliasResult p;
  if (base::Error err = DecodeWithPrefix("CLAIM_REALM_ALIAS result", r.result.text, p)) {
    return err;
  }
  return CheckAlias(p.alias, "CLAIM_REALM_ALIAS result alias");
}

base::Error ResolveLabelsPayloadCheck(const Ticket& t) {
  ResolveOwnerLabelsPayload p;
  if (base::Error err = DecodeWithPrefix("RESOLVE_OWNER_LABELS payload", t.payload.text, p)) {
    return err;
  }
  // An empty request is refused, unlike an empty result, which ResolveLabelsResultCheck accepts.
  if (p.owner_ids.empty() || p.owner_ids.size() > kMaxOwnerIds) return Failure(kErrOwnerCount);
  std::set<std::string_view> seen;
  for (const std::string& id : p.owner_ids) {
    if (base::Error err = validateUUID("RESOLVE_OWNER_LABELS owner_id", id)) return err;
    // Runs after the UUID rule, so a malformed id is reported as such even when it is repeated.
    if (!seen.insert(id).second) return Failure(kErrDuplicateOwner);
  }
  return {};
}

base::Error ResolveLabelsResultCheck(const Result& r) {
  ResolveOwnerLabelsResult p;
  if (base::Error err = DecodeWithPrefix("RESOLVE_OWNER_LABELS result", r.result.text, p)) {
    return err;
  }
  // At most kMaxOwnerIds owners can be asked for, so the answer has the same ceiling. There is no
  // lower bound, since owners without a label are left out.
  if (p.labels.size() > kMaxOwnerIds) return Failure(kErrTooManyLabels);
  // The map's keys are unique, so no duplicate check is needed as there is for the request.
  for (const auto& [owner_id, label] : p.labels) {
    if (base::Error err = validateUUID("RESOLVE_OWNER_LABELS result owner_id", owner_id)) {
      return err;
    }
    if (base::Error err = CheckAlias(label, "RESOLVE_OWNER_LABELS result label")) return err;
  }
  return {};
}

base::Error RemoveRequestPayloadCheck(const Ticket& t) {
  RealmRemoveRequestPayload p;
  if (base::Error err = DecodeWithPrefix("REALM_REMOVE_REQUEST payload", t.payload.text, p)) {
    return err;
  }
  if (base::Result<std::string> email = validatePlainEmail(p.notification_email); !email) {
    return base::Wrapf(email.error(), "REALM_REMOVE_REQUEST notification_email: {}");
  }
  // Runs whatever erasure_requested says, so a missing key is refused in both cases.
  if (base::Error err = validateRecoveryPublicKey(p.recovery_public_key)) {
    return base::Wrapf(err, "REALM_REMOVE_REQUEST recovery_public_key: {}");
  }
  return {};
}

base::Error RemoveRequestResultCheck(const Result& r) {
  RealmRemoveRequestResult p;
  if (base::Error err = DecodeWithPrefix("REALM_REMOVE_REQUEST result", r.result.text, p)) {
    return err;
  }
  // Tests the format alone; the parsed time is dropped and not compared with the clock.
  if (base::Result<base::Time> t = base::ParseRFC3339(p.expires_at); !t) {
    return base::Wrapf(t.error(), "invalid REALM_REMOVE_REQUEST expiry: {}");
  }
  if (p.active_client_count < 0 || p.owned_repository_count < 0 || p.foreign_grant_count < 0) {
    return Failure(kErrRemoveCounts);
  }
  // The validator's own reason is replaced by a fixed text, unlike the notification email of the
  // request.
  if (!validatePlainEmail(p.admin_contact)) return Failure(kErrRemoveRequestContact);
  return {};
}

base::Error RemoveConfirmPayloadCheck(const Ticket& t) {
  RealmRemoveConfirmPayload p;
  if (base::Error err = DecodeWithPrefix("REALM_REMOVE_CONFIRM payload", t.payload.text, p)) {
    return err;
  }
  if (!validRealmRemovalOTP(p.otp)) return Failure(kErrOtp);
  return {};
}

base::Error RemoveConfirmResultCheck(const Result& r) {
  RealmRemoveConfirmResult p;
  if (base::Error err = DecodeWithPrefix("REALM_REMOVE_CONFIRM result", r.result.text, p)) {
    return err;
  }
  if (p.state != kRemovalCompleted) return Failure(kErrConfirmState);
  // Comes before the operation comparison so that a malformed manifest id such as "nope" is
  // reported as a bad UUID and not as another operation's.
  if (base::Error err = validateRealmRecoveryManifest(p.manifest)) {
    return base::Wrapf(err, "REALM_REMOVE_CONFIRM recovery manifest: {}");
  }
  // Ties the manifest to the operation this result answers. The texts are compared exactly, so the
  // same UUID in capitals does not match.
  if (p.manifest.operation_id != r.operation_id) return Failure(kErrConfirmOperation);
  if (!validatePlainEmail(p.admin_contact)) return Failure(kErrConfirmContact);
  return {};
}

// The size must grow with each new row: a row too many does not compile, while a size too large
// leaves a blank entry at the end.
constexpr std::array<TypeRules, 10> kRules = {{
    {kGrantAccess, GrantAccessPayloadCheck, GrantAccessResultCheck},
    {kRevokeAccess, RevokeAccessPayloadCheck, RevokeAccessResultCheck},
    {kListGrantRecipients, ListGrantRecipientsPayloadCheck, ListGrantRecipientsResultCheck},
    {kSetRealmDirectoryVisibility, SetVisibilityPayloadCheck, SetVisibilityResultCheck},
    {kGetRealmPublicBranding, GetBrandingPayloadCheck, BrandingResultCheck},
    {kSetRealmPublicBranding, SetBrandingPayloadCheck, BrandingResultCheck},
    {kClaimRealmAlias, ClaimAliasPayloadCheck, ClaimAliasResultCheck},
    {kResolveOwnerLabels, ResolveLabelsPayloadCheck, ResolveLabelsResultCheck},
    {kRealmRemoveRequest, RemoveRequestPayloadCheck, RemoveRequestResultCheck},
    {kRealmRemoveConfirm, RemoveConfirmPayloadCheck, RemoveConfirmResultCheck},
}};

}  // namespace

// The span refers to kRules, which has static storage, so it stays valid for the whole run.
std::span<const TypeRules> RealmTicketRules() { return kRules; }

}  // namespace torvex::control::v1
