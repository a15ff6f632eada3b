// Payloads and success payloads of the repository, storage, client and GUI
// blob tickets. Their checks are the RepositoryTicketRules() of rules.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/json.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/control/v1/values.hpp"
#include "pkg/guiblob/blob.hpp"

namespace torvex::control::v1 {

// Policies of SET_REPOSITORY_EDITING_POLICY; the service stores "free" as
// the empty text and answers with that.
inline constexpr std::string_view kPolicyFree = "free";
// The one non-empty policy that both the payload check and the result check accept. It is matched
// exactly, including case.
inline constexpr std::string_view kPolicyLockRequired = "lock_required";

// Sizes the client asks about. Both are signed, so a negative number survives decoding and can be
// refused by the check with a clear message; a fraction such as 1.5 already fails in the decoder.
struct StoragePreflightPayload {
  std::int64_t content_bytes = 0;
  std::int64_t paths = 0;

  // Maps JSON names to members for base/json. The quoted names are the wire format, so renaming a
  // C++ member leaves the protocol alone, while changing a quoted name breaks the other side. A
  // new member has to be added here as well, or its key is refused as unknown.
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("content_bytes", &StoragePreflightPayload::content_bytes),
                      Member("paths", &StoragePreflightPayload::paths)};
  }
  // Defaulted, so a member added later takes part in the comparison without a change here.
  friend bool operator==(const StoragePreflightPayload&, const StoragePreflightPayload&) = default;
};

// Answer to the preflight. The check does not compare the two sizes, so a result with fewer
// available than required bytes is still well formed, and the reader has to make that comparison.
struct StoragePreflightResult {
  std::int64_t available_bytes = 0;
  std::int64_t required_bytes = 0;
  std::string reservation_expires_at;  // RFC 3339 when set

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = StoragePreflightResult;
    // Only the expiry carries kOmitEmpty, in keeping with the check, which takes empty text to
    // mean that no expiry was given.
    return std::tuple{Member("available_bytes", &R::available_bytes),
                      Member("required_bytes", &R::required_bytes),
                      Member("reservation_expires_at", &R::reservation_expires_at, kOmitEmpty)};
  }
  friend bool operator==(const StoragePreflightResult&, const StoragePreflightResult&) = default;
};

struct CreateRepositoryPayload {
  // Must contain more than white space; inner spaces are fine, as in "Moje Pliki".
  std::string name;

  static auto json_members() {
    return std::tuple{base::json::Member("name", &CreateRepositoryPayload::name)};
  }
  friend bool operator==(const CreateRepositoryPayload&, const CreateRepositoryPayload&) = default;
};

struct CreateRepositoryResult {
  // Free text as far as the check goes, so code that needs a UUID cannot rely on this member being
  // one.
  std::string repo_id;
  std::string repo_url;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repo_id", &CreateRepositoryResult::repo_id),
                      Member("repo_url", &CreateRepositoryResult::repo_url)};
  }
  friend bool operator==(const CreateRepositoryResult&, const CreateRepositoryResult&) = default;
};

// Describes the snapshot of the first commit. The two numbers depend on each other: revision 0 is
// valid only with 0 paths, while a higher revision may have 0 or more.
struct InitialCommitPayload {
  std::string repo_id;
  std::int64_t revision = 0;
  std::int64_t paths = 0;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repo_id", &InitialCommitPayload::repo_id),
                      Member("revision", &InitialCommitPayload::revision),
                      Member("paths", &InitialCommitPayload::paths)};
  }
  friend bool operator==(const InitialCommitPayload&, const InitialCommitPayload&) = default;
};

struct InitialCommitResult {
  // Starts as false so that silence never counts as an acknowledgement; only an explicit true
  // passes the check.
  bool acknowledged = false;

  static auto json_members() {
    return std::tuple{base::json::Member("acknowledged", &InitialCommitResult::acknowledged)};
  }
  friend bool operator==(const InitialCommitResult&, const InitialCommitResult&) = default;
};

struct DeleteRepositoryPayload {
  std::string repo_id;

  static auto json_members() {
    return std::tuple{base::json::Member("repo_id", &DeleteRepositoryPayload::repo_id)};
  }
  friend bool operator==(const DeleteRepositoryPayload&, const DeleteRepositoryPayload&) = default;
};

// Confirms a deletion. Both members are required: the UUID of the repository and the time in
// retain_until.
struct DeleteRepositoryResult {
  std::string repo_id;
  std::string retain_until;  // RFC 3339

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repo_id", &DeleteRepositoryResult::repo_id),
                      Member("retain_until", &DeleteRepositoryResult::retain_until)};
  }
  friend bool operator==(const DeleteRepositoryResult&, const DeleteRepositoryResult&) = default;
};

struct LoadRepositoryDumpPayload {
  std::string repo_id;
  // Off when left out; the check accepts either value.
  bool apply_current_ignore_policy = false;
  // Optional so that "not sent" differs from 0: no value passes the check, an explicit 0 is
  // refused, and a value that is present is at least 1. Test for a value before reading it.
  std::optional<std::int64_t> keep_last_revisions;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = LoadRepositoryDumpPayload;
    return std::tuple{
        Member("repo_id", &P::repo_id),
        Member("apply_current_ignore_policy", &P::apply_current_ignore_policy, kOmitEmpty),
        Member("keep_last_revisions", &P::keep_last_revisions, kOmitEmpty)};
  }
  friend bool operator==(const LoadRepositoryDumpPayload&,
                         const LoadRepositoryDumpPayload&) = default;
};

struct LoadRepositoryDumpResult {
  std::string repo_id;
  // Both this and new_uuid must be non-blank and must differ, but neither is checked for UUID
  // form, unlike repo_id.
  std::string old_uuid;
  std::string new_uuid;
  // Kept as text, for example "0:12". The check asks only that it is not blank, so code that
  // splits it has to handle other forms.
  std::string source_revision_range;
  // Not looked at by the check, and marked kOmitEmpty below, so a reader has to expect it to be
  // empty.
  std::string ignore_policy_version;
  // Maps a tool name to its version, for example "svnadmin" to "1.14.2". It must have at least one
  // entry.
  std::map<std::string, std::string> tool_versions;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = LoadRepositoryDumpResult;
    return std::tuple{Member("repo_id", &R::repo_id),
                      Member("old_uuid", &R::old_uuid),
                      Member("new_uuid", &R::new_uuid),
                      Member("source_revision_range", &R::source_revision_range),
                      Member("ignore_policy_version", &R::ignore_policy_version, kOmitEmpty),
                      Member("tool_versions", &R::tool_versions)};
  }
  friend bool operator==(const LoadRepositoryDumpResult&,
                         const LoadRepositoryDumpResult&) = default;
};

struct PrepareRepositoryRecoveryPayload {
  std::string repo_id;
  // A single Ed25519 public key line with no comment. Text after the key, such as " me", makes the
  // payload invalid.
  std::string recovery_public_key;

  static auto json_members() {
    using base::json::Member;
    using P = PrepareRepositoryRecoveryPayload;
    return std::tuple{Member("repo_id", &P::repo_id),
                      Member("recovery_public_key", &P::recovery_public_key)};
  }
  friend bool operator==(const PrepareRepositoryRecoveryPayload&,
                         const PrepareRepositoryRecoveryPayload&) = default;
};

struct PrepareRepositoryRecoveryResult {
  // A nested object with rules of its own, which validateRealmRecoveryManifest applies once the
  // outer result has been decoded.
  RealmRecoveryManifest manifest;

  static auto json_members() {
    return std::tuple{base::json::Member("manifest", &PrepareRepositoryRecoveryResult::manifest)};
  }
  friend bool operator==(const PrepareRepositoryRecoveryResult&,
                         const PrepareRepositoryRecoveryResult&) = default;
};

struct SetRepositoryEditingPolicyPayload {
  std::string repo_id;
  // Empty, "free" or "lock_required". A payload without the member is therefore valid and means
  // the same as the empty text.
  std::string policy;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repo_id", &SetRepositoryEditingPolicyPayload::repo_id),
                      Member("policy", &SetRepositoryEditingPolicyPayload::policy)};
  }
  friend bool operator==(const SetRepositoryEditingPolicyPayload&,
                         const SetRepositoryEditingPolicyPayload&) = default;
};

// The stored policy: empty for free, or "lock_required".
struct SetRepositoryEditingPolicyResult {
  std::string repo_id;
  // A client that sent "free" has to expect empty text back, so comparing the request and the
  // answer directly would report a difference where there is none.
  std::string policy;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repo_id", &SetRepositoryEditingPolicyResult::repo_id),
                      Member("policy", &SetRepositoryEditingPolicyResult::policy)};
  }
  friend bool operator==(const SetRepositoryEditingPolicyResult&,
                         const SetRepositoryEditingPolicyResult&) = default;
};

using ClientDeactivatePayload = EmptyPayload;
using MobilePairingPayload = EmptyPayload;
using GetGuiBlobPayload = EmptyPayload;

struct ClientDeactivateResult {
  // Valid revisions start at 1; the initial 0 marks a missing value and fails the check.
  std::int64_t service_revision = 0;

  static auto json_members() {
    return std::tuple{
        base::json::Member("service_revision", &ClientDeactivateResult::service_revision)};
  }
  friend bool operator==(const ClientDeactivateResult&, const ClientDeactivateResult&) = default;
};

struct MobilePairingResult {
  // Must not be blank. The check looks at nothing else about it, so its format stays open.
  std::string token;
  std::string expires_at;  // RFC 3339

  static auto json_members() {
    using base::json::Member;
    // Neither member carries kOmitEmpty, as the check requires both the token and its expiry.
    return std::tuple{Member("token", &MobilePairingResult::token),
                      Member("expires_at", &MobilePairingResult::expires_at)};
  }
  friend bool operator==(const MobilePairingResult&, const MobilePairingResult&) = default;
};

// SET_GUI_BLOB carries a guiblob::Write; both GUI blob types answer with a
// guiblob::State.

}  // namespace torvex::control::v1
