/*
 * Checks the JSON payload and result of eleven ticket types, from storage preflight to GUI blobs,
 * and publishes the checks as one table. Each check decodes the raw text into a local struct,
 * returns at once if that fails, and then tests the values where the type has rules beyond
 * decoding; an empty base::Error means the text is acceptable. Payload checks read
 * Ticket::payload, result checks read Result::result, and they share no mutable state.
 * RepositoryTicketRules() hands out the table, whose rows hold a type, its payload check and its
 * result check in that order.
 */
#include "pkg/control/v1/repository.hpp"

#include <array>

#include "pkg/control/v1/rules.hpp"
#include "pkg/control/v1/text.hpp"

namespace torvex::control::v1 {
namespace {

// Each fixed text names its own ticket type, because the prefix given to DecodeWithPrefix covers
// only decoding failures. repository_test.cpp repeats these texts word for word, so a rewording
// has to be made in both places.
constexpr std::string_view kErrPreflightNegative = "STORAGE_PREFLIGHT sizes cannot be negative";
constexpr std::string_view kErrPreflightResultNegative =
    "STORAGE_PREFLIGHT result sizes cannot be negative";
constexpr std::string_view kErrNameRequired = "CREATE_REPOSITORY payload.name is required";
constexpr std::string_view kErrCreateResult =
    "CREATE_REPOSITORY result requires repo_id and repo_url";
constexpr std::string_view kErrRevisionNegative =
    "INITIAL_COMMIT payload.revision cannot be negative";
constexpr std::string_view kErrPathsNegative = "INITIAL_COMMIT payload.paths cannot be negative";
constexpr std::string_view kErrRevisionZero =
    "INITIAL_COMMIT revision zero requires an empty snapshot";
constexpr std::string_view kErrNotAcknowledged = "INITIAL_COMMIT result must be acknowledged";
constexpr std::string_view kErrKeepLast =
    "LOAD_REPOSITORY_DUMP payload.keep_last_revisions must be at least 1";
constexpr std::string_view kErrLoadUuids =
    "LOAD_REPOSITORY_DUMP result requires old_uuid and new_uuid";
constexpr std::string_view kErrLoadFreshUuid =
    "LOAD_REPOSITORY_DUMP result must report a fresh new_uuid";
constexpr std::string_view kErrLoadRange =
    "LOAD_REPOSITORY_DUMP result requires source_revision_range";
constexpr std::string_view kErrLoadTools = "LOAD_REPOSITORY_DUMP result requires tool_versions";
constexpr std::string_view kErrPolicyRepoId =
    "SET_REPOSITORY_EDITING_POLICY repo_id must be a UUID";
constexpr std::string_view kErrPolicy =
    "SET_REPOSITORY_EDITING_POLICY policy must be free or lock_required";
constexpr std::string_view kErrPolicyResultRepoId =
    "SET_REPOSITORY_EDITING_POLICY result repo_id must be a UUID";
constexpr std::string_view kErrPolicyResult =
    "SET_REPOSITORY_EDITING_POLICY result policy is invalid";
constexpr std::string_view kErrServiceRevision =
    "CLIENT_DEACTIVATE result service revision must be positive";
constexpr std::string_view kErrPairingToken = "MOBILE_PAIRING result requires token";

// An RFC 3339 time, or "<message>: <parser's error>".
base::Error CheckTime(std::string_view text, std::string_view message) {
  // Only the success of the parse matters; the time itself is dropped. Empty text fails here too,
  // so a caller with an optional time has to test for empty first.
  if (base::Result<base::Time> t = base::ParseRFC3339(text); !t) {
    return base::Wrapf(t.error(), "{}: {}", message);
  }
  return {};
}

base::Error StoragePreflightPayloadCheck(const Ticket& t) {
  StoragePreflightPayload p;
  if (base::Error err = DecodeWithPrefix("STORAGE_PREFLIGHT payload", t.payload.text, p)) {
    return err;
  }
  // Zero is allowed for both sizes, and a member left out of the JSON keeps its initial 0, so only
  // an explicit negative number ends up here.
  if (p.content_bytes < 0 || p.paths < 0) return Failure(kErrPreflightNegative);
  return {};
}

base::Error StoragePreflightResultCheck(const Result& r) {
  StoragePreflightResult p;
  if (base::Error err = DecodeWithPrefix("STORAGE_PREFLIGHT result", r.result.text, p)) {
    return err;
  }
  if (p.available_bytes < 0 || p.required_bytes < 0) return Failure(kErrPreflightResultNegative);
  // The expiry is optional, and CheckTime would refuse the empty text, so it runs only when a
  // value was sent.
  if (!p.reservation_expires_at.empty()) {
    return CheckTime(p.reservation_expires_at, "invalid STORAGE_PREFLIGHT reservation expiry");
  }
  return {};
}

base::Error CreateRepositoryPayloadCheck(const Ticket& t) {
  CreateRepositoryPayload p;
  if (base::Error err = DecodeWithPrefix("CREATE_REPOSITORY payload", t.payload.text, p)) {
    return err;
  }
  // A name of spaces and tabs counts as blank, so " \t " is refused just like a missing name.
  if (IsBlank(p.name)) return Failure(kErrNameRequired);
  return {};
}

base::Error CreateRepositoryResultCheck(const Result& r) {
  CreateRepositoryResult p;
  if (base::Error err = DecodeWithPrefix("CREATE_REPOSITORY result", r.result.text, p)) {
    return err;
  }
  // Here repo_id only has to be non-blank: "r1" passes, although the other repository checks
  // insist on a UUID.
  if (IsBlank(p.repo_id) || IsBlank(p.repo_url)) return Failure(kErrCreateResult);
  return {};
}

base::Error InitialCommitPayloadCheck(const Ticket& t) {
  InitialCommitPayload p;
  if (base::Error err = DecodeWithPrefix("INITIAL_COMMIT payload", t.payload.text, p)) return err;
  // The repo_id goes first, so an empty object {} is reported as a bad UUID and not as a problem
  // with the numbers.
  if (base::Error err = validateUUID("INITIAL_COMMIT payload.repo_id", p.repo_id)) return err;
  if (p.revision < 0) return Failure(kErrRevisionNegative);
  if (p.paths < 0) return Failure(kErrPathsNegative);
  // Negative values are gone by now, so this refuses a positive path count at revision 0: revision
  // 0 with 3 paths fails, while revision 5 with 0 paths passes.
  if (p.revision == 0 && p.paths != 0) return Failure(kErrRevisionZero);
  return {};
}

base::Error InitialCommitResultCheck(const Result& r) {
  InitialCommitResult p;
  if (base::Error err = DecodeWithPrefix("INITIAL_COMMIT result", r.result.text, p)) return err;
  // The member starts as false, so a result that omits it fails in the same way as an explicit
  // false.
  if (!p.acknowledged) return Failure(kErrNotAcknowledged);
  return {};
}

base::Error DeleteRepositoryPayloadCheck(const Ticket& t) {
  DeleteRepositoryPayload p;
  if (base::Error err = DecodeWithPrefix("DELETE_REPOSITORY payload", t.payload.text, p)) {
    return err;
  }
  return validateUUID("DELETE_REPOSITORY payload.repo_id", p.repo_id);
}

base::Error DeleteRepositoryResultCheck(const Result& r) {
  DeleteRepositoryResult p;
  if (base::Error err = DecodeWithPrefix("DELETE_REPOSITORY result", r.result.text, p)) {
    return err;
  }
  if (base::Error err = validateUUID("DELETE_REPOSITORY result.repo_id", p.repo_id)) return err;
  // Unlike the preflight expiry, this time is required: when it is missing, the empty text goes to
  // the parser and fails. An offset such as +02:00 is accepted, and the time is not compared with
  // the clock.
  return CheckTime(p.retain_until, "invalid DELETE_REPOSITORY retain_until");
}

base::Error LoadRepositoryDumpPayloadCheck(const Ticket& t) {
  LoadRepositoryDumpPayload p;
  if (base::Error err = DecodeWithPrefix("LOAD_REPOSITORY_DUMP payload", t.payload.text, p)) {
    return err;
  }
  if (base::Error err = validateUUID("LOAD_REPOSITORY_DUMP payload.repo_id", p.repo_id)) {
    return err;
  }
  // The first operand guards the dereference and lets an omitted limit pass. An explicit 0 fails
  // and 1 is the smallest accepted value.
  if (p.keep_last_revisions && *p.keep_last_revisions < 1) return Failure(kErrKeepLast);
  return {};
}

base::Error LoadRepositoryDumpResultCheck(const Result& r) {
  LoadRepositoryDumpResult p;
  if (base::Error err = DecodeWithPrefix("LOAD_REPOSITORY_DUMP result", r.result.text, p)) {
    return err;
  }
  if (base::Error err = validateUUID("LOAD_REPOSITORY_DUMP result.repo_id", p.repo_id)) {
    return err;
  }
  // Blankness is tested before equality; otherwise two missing UUIDs would compare equal and be
  // reported as a new_uuid that is not fresh.
  if (IsBlank(p.old_uuid) || IsBlank(p.new_uuid)) return Failure(kErrLoadUuids);
  // The texts are compared byte by byte and are not parsed as UUIDs, so "a" and "A" count as
  // different.
  if (p.old_uuid == p.new_uuid) return Failure(kErrLoadFreshUuid);
  if (IsBlank(p.source_revision_range)) return Failure(kErrLoadRange);
  // One entry is enough; the tool names and versions inside the map are not examined.
  if (p.tool_versions.empty()) return Failure(kErrLoadTools);
  return {};
}

base::Error PrepareRepositoryRecoveryPayloadCheck(const Ticket& t) {
  PrepareRepositoryRecoveryPayload p;
  if (base::Error err =
          DecodeWithPrefix("PREPARE_REPOSITORY_RECOVERY payload", t.payload.text, p)) {
    return err;
  }
  if (base::Error err = validateUUID("PREPARE_REPOSITORY_RECOVERY payload.repo_id", p.repo_id)) {
    return err;
  }
  // The key validator's message does not say which ticket it belongs to, so the type and member
  // are put in front of it.
  if (base::Error err = validateRecoveryPublicKey(p.recovery_public_key)) {
    return base::Wrapf(err, "PREPARE_REPOSITORY_RECOVERY recovery_public_key: {}");
  }
  return {};
}

base::Error PrepareRepositoryRecoveryResultCheck(const Result& r) {
  PrepareRepositoryRecoveryResult p;
  if (base::Error err = DecodeWithPrefix("PREPARE_REPOSITORY_RECOVERY result", r.result.text, p)) {
    return err;
  }
  // The manifest's error is passed on as it is, so a bad schema reads "schema is invalid" with no
  // ticket type in front.
  return validateRealmRecoveryManifest(p.manifest);
}

base::Error SetRepositoryEditingPolicyPayloadCheck(const Ticket& t) {
  SetRepositoryEditingPolicyPayload p;
  if (base::Error err =
          DecodeWithPrefix("SET_REPOSITORY_EDITING_POLICY payload", t.payload.text, p)) {
    return err;
  }
  // Only the fact of failure is used: the validator's detail and the "repo_id" label are dropped
  // in favour of the fixed text, unlike in the checks that return the validator's error.
  if (validateUUID("repo_id", p.repo_id)) return Failure(kErrPolicyRepoId);
  // Empty text passes as well as the two named policies. The comparison is case-sensitive, so
  // "Free" is refused.
  if (!p.policy.empty() && p.policy != kPolicyFree && p.policy != kPolicyLockRequired) {
    return Failure(kErrPolicy);
  }
  return {};
}

base::Error SetRepositoryEditingPolicyResultCheck(const Result& r) {
  SetRepositoryEditingPolicyResult p;
  if (base::Error err =
          DecodeWithPrefix("SET_REPOSITORY_EDITING_POLICY result", r.result.text, p)) {
    return err;
  }
  if (validateUUID("repo_id", p.repo_id)) return Failure(kErrPolicyResultRepoId);
  // Narrower than the payload check: "free" may be requested but is refused in an answer, where
  // the empty text stands for it.
  if (!p.policy.empty() && p.policy != kPolicyLockRequired) return Failure(kErrPolicyResult);
  return {};
}

base::Error ClientDeactivatePayloadCheck(const Ticket& t) {
  ClientDeactivatePayload p;
  // With no members to test, decoding is the whole check. The payload must still be present: {}
  // passes, while empty text and an unknown field both fail.
  return DecodeWithPrefix("CLIENT_DEACTIVATE payload", t.payload.text, p);
}

base::Error ClientDeactivateResultCheck(const Result& r) {
  ClientDeactivateResult p;
  if (base::Error err = DecodeWithPrefix("CLIENT_DEACTIVATE result", r.result.text, p)) {
    return err;
  }
  // Zero is refused along with negatives, which also catches a result that omits the revision,
  // since the member starts at 0.
  if (p.service_revision <= 0) return Failure(kErrServiceRevision);
  return {};
}

base::Error MobilePairingPayloadCheck(const Ticket& t) {
  MobilePairingPayload p;
  return DecodeWithPrefix("MOBILE_PAIRING payload", t.payload.text, p);
}

base::Error MobilePairingResultCheck(const Result& r) {
  MobilePairingResult p;
  if (base::Error err = DecodeWithPrefix("MOBILE_PAIRING result", r.result.text, p)) return err;
  // A missing token is reported before a bad expiry, so a result lacking both names the token.
  if (IsBlank(p.token)) return Failure(kErrPairingToken);
  return CheckTime(p.expires_at, "invalid MOBILE_PAIRING expires_at");
}

// The GUI blob types report their failures without a prefix.
base::Error GetGuiBlobPayloadCheck(const Ticket& t) {
  GetGuiBlobPayload p;
  return DecodePayload(t.payload.text, p);
}

base::Error SetGuiBlobPayloadCheck(const Ticket& t) {
  guiblob::Write p;
  if (base::Error err = DecodePayload(t.payload.text, p)) return err;
  // Decoding settles only the shape of the JSON; the rules on the values, such as the form of the
  // expected version, belong to guiblob::Write.
  return p.Validate();
}

// Serves both the get and the set rows of kRules, since the two types answer with the same state.
base::Error GuiBlobResultCheck(const Result& r) {
  guiblob::State p;
  if (base::Error err = DecodePayload(r.result.text, p)) return err;
  return p.Validate();
}

// The count is written out, so a new ticket type needs a row and a higher number. Too low a number
// does not compile, while too high a number would leave empty rules at the end of the table.
constexpr std::array<TypeRules, 11> kRules = {{
    {kStoragePreflight, StoragePreflightPayloadCheck, StoragePreflightResultCheck},
    {kCreateRepository, CreateRepositoryPayloadCheck, CreateRepositoryResultCheck},
    {kInitialCommit, InitialCommitPayloadCheck, InitialCommitResultCheck},
    {kDeleteRepository, DeleteRepositoryPayloadCheck, DeleteRepositoryResultCheck},
    {kLoadRepositoryDump, LoadRepositoryDumpPayloadCheck, LoadRepositoryDumpResultCheck},
    {kPrepareRepositoryRecovery, PrepareRepositoryRecoveryPayloadCheck,
     PrepareRepositoryRecoveryResultCheck},
    {kSetRepositoryEditingPolicy, SetRepositoryEditingPolicyPayloadCheck,
     SetRepositoryEditingPolicyResultCheck},
    {kClientDeactivate, ClientDeactivatePayloadCheck, ClientDeactivateResultCheck},
    {kMobilePairing, MobilePairingPayloadCheck, MobilePairingResultCheck},
    {kGetGuiBlob, GetGuiBlobPayloadCheck, GuiBlobResultCheck},
    {kSetGuiBlob, SetGuiBlobPayloadCheck, GuiBlobResultCheck},
}};

}  // namespace

// The span owns nothing; it views a constant with static storage duration, so it stays valid for
// the whole run of the program.
std::span<const TypeRules> RepositoryTicketRules() { return kRules; }

}  // namespace torvex::control::v1
