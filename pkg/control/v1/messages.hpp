// The torvex.control/v1 envelopes: one ticket in, one result out.
//
// The package holds no state and does no I/O. The dispatcher applies
// TicketByteLimit before ParseTicket; handlers read their typed payload with
// DecodePayload and answer with NewSuccessResult or NewErrorResult.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::control::v1 {

inline constexpr std::string_view kSchema = "torvex.control/v1";

// Ticket types are compared exactly, as written.
using TicketType = std::string;

inline constexpr std::string_view kStoragePreflight = "STORAGE_PREFLIGHT";
inline constexpr std::string_view kCreateRepository = "CREATE_REPOSITORY";
inline constexpr std::string_view kInitialCommit = "INITIAL_COMMIT";
inline constexpr std::string_view kDeleteRepository = "DELETE_REPOSITORY";
inline constexpr std::string_view kLoadRepositoryDump = "LOAD_REPOSITORY_DUMP";
inline constexpr std::string_view kPrepareRepositoryRecovery = "PREPARE_REPOSITORY_RECOVERY";
inline constexpr std::string_view kSetRepositoryEditingPolicy = "SET_REPOSITORY_EDITING_POLICY";
inline constexpr std::string_view kClientDeactivate = "CLIENT_DEACTIVATE";
inline constexpr std::string_view kMobilePairing = "MOBILE_PAIRING";
inline constexpr std::string_view kGetGuiBlob = "GET_GUI_BLOB";
inline constexpr std::string_view kSetGuiBlob = "SET_GUI_BLOB";
inline constexpr std::string_view kGrantAccess = "GRANT_ACCESS";
inline constexpr std::string_view kRevokeAccess = "REVOKE_ACCESS";
inline constexpr std::string_view kListGrantRecipients = "LIST_GRANT_RECIPIENTS";
inline constexpr std::string_view kSetRealmDirectoryVisibility = "SET_REALM_DIRECTORY_VISIBILITY";
inline constexpr std::string_view kGetRealmPublicBranding = "GET_REALM_PUBLIC_BRANDING";
inline constexpr std::string_view kSetRealmPublicBranding = "SET_REALM_PUBLIC_BRANDING";
inline constexpr std::string_view kClaimRealmAlias = "CLAIM_REALM_ALIAS";
inline constexpr std::string_view kResolveOwnerLabels = "RESOLVE_OWNER_LABELS";
inline constexpr std::string_view kRealmRemoveRequest = "REALM_REMOVE_REQUEST";
inline constexpr std::string_view kRealmRemoveConfirm = "REALM_REMOVE_CONFIRM";
inline constexpr std::string_view kListPublicShares = "LIST_PUBLIC_SHARES";
inline constexpr std::string_view kCreatePublicShare = "CREATE_PUBLIC_SHARE";
inline constexpr std::string_view kUpdatePublicShare = "UPDATE_PUBLIC_SHARE";
inline constexpr std::string_view kRevokePublicShare = "REVOKE_PUBLIC_SHARE";
inline constexpr std::string_view kDeletePublicShare = "DELETE_PUBLIC_SHARE";
inline constexpr std::string_view kListUploadChannels = "LIST_UPLOAD_CHANNELS";
inline constexpr std::string_view kCreateUploadChannel = "CREATE_UPLOAD_CHANNEL";
inline constexpr std::string_view kUpdateUploadChannel = "UPDATE_UPLOAD_CHANNEL";
inline constexpr std::string_view kRevokeUploadChannel = "REVOKE_UPLOAD_CHANNEL";
inline constexpr std::string_view kDeleteUploadChannel = "DELETE_UPLOAD_CHANNEL";
inline constexpr std::string_view kListQuarantine = "LIST_QUARANTINE";
inline constexpr std::string_view kHideQuarantine = "HIDE_QUARANTINE";
inline constexpr std::string_view kFetchQuarantine = "FETCH_QUARANTINE";
inline constexpr std::string_view kListShelf = "LIST_SHELF";
inline constexpr std::string_view kRequestLockRelease = "REQUEST_LOCK_RELEASE";
inline constexpr std::string_view kAcceptLockRelease = "ACCEPT_LOCK_RELEASE";
inline constexpr std::string_view kDismissLockRelease = "DISMISS_LOCK_RELEASE";
inline constexpr std::string_view kArmPassportAcquisition = "ARM_PASSPORT_ACQUISITION";
inline constexpr std::string_view kSettlePassportAcquisition = "SETTLE_PASSPORT_ACQUISITION";
inline constexpr std::string_view kExpirePassportPath = "EXPIRE_PASSPORT_PATH";
inline constexpr std::string_view kPreparePassportReplacement = "PREPARE_PASSPORT_REPLACEMENT";
inline constexpr std::string_view kCancelPassportPreparation = "CANCEL_PASSPORT_PREPARATION";

using ResultStatus = std::string;

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusError = "error";

// A payload record without members (GET_GUI_BLOB, CLIENT_DEACTIVATE, ...):
// strict decoding refuses every member. Its codec follows the namespace.
struct EmptyPayload {
  friend bool operator==(const EmptyPayload&, const EmptyPayload&) = default;
};

struct ErrorBody {
  std::string code;
  std::string message;
  std::map<std::string, std::string> details;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("code", &ErrorBody::code), Member("message", &ErrorBody::message),
                      Member("details", &ErrorBody::details, kOmitEmpty)};
  }
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

struct Ticket {
  std::string schema;
  std::string operation_id;
  std::string request_id;
  TicketType type;
  std::string client_id;
  std::string created_at;   // RFC 3339, checked by Validate
  base::json::Raw payload;  // the type's payload record, as received

  // The envelope checks, then the payload checks of the ticket's type.
  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{
        Member("schema", &Ticket::schema),         Member("operation_id", &Ticket::operation_id),
        Member("request_id", &Ticket::request_id), Member("type", &Ticket::type),
        Member("client_id", &Ticket::client_id),   Member("created_at", &Ticket::created_at),
        Member("payload", &Ticket::payload)};
  }
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

struct Result {
  std::string schema;
  std::string operation_id;
  std::string request_id;
  TicketType type;
  ResultStatus status;
  std::string completed_at;        // RFC 3339, checked by Validate
  base::json::Raw result;          // success payload; "ok" only (an error may carry null)
  std::optional<ErrorBody> error;  // "error" only

  // The envelope checks, then for "ok" the success payload checks of the type.
  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("schema", &Result::schema),
                      Member("operation_id", &Result::operation_id),
                      Member("request_id", &Result::request_id),
                      Member("type", &Result::type),
                      Member("status", &Result::status),
                      Member("completed_at", &Result::completed_at),
                      Member("result", &Result::result, kOmitEmpty),
                      Member("error", &Result::error, kOmitEmpty)};
  }
  friend bool operator==(const Result&, const Result&) = default;
};

extern const base::Error ErrPayloadRequired;  // "payload is required"
extern const base::Error ErrMultipleValues;   // "multiple JSON values"
extern const base::Error ErrTicketTooLarge;   // "control ticket exceeds limit"

// Strict decoding of one payload (or ticket, or result) into `out`: an empty
// text is ErrPayloadRequired, unknown members and malformed JSON fail with
// the reader's errors, a second value after the first is ErrMultipleValues.
template <class T>
base::Error DecodePayload(std::string_view raw, T& out) {
  if (raw.empty()) return ErrPayloadRequired;
  base::Result<std::size_t> end = base::json::DecodeFirst(raw, out, base::json::Mode::kStrict);
  if (!end) return end.error();
  base::json::Tail tail = base::json::InspectTail(raw, *end);
  switch (tail.kind) {
    case base::json::TailKind::kEnd:
      return {};
    case base::json::TailKind::kValue:
      return ErrMultipleValues;
    case base::json::TailKind::kInvalid:
      return tail.error;
  }
  return {};
}

// Decodes strictly, then validates. A ticket that decoded is returned even
// when it fails validation, so a caller can still read its identifiers; a
// decoding failure returns an empty ticket.
std::pair<Ticket, base::Error> ParseTicket(std::string_view raw);
std::pair<Result, base::Error> ParseResult(std::string_view raw);

// The size limit of a ticket text of `type`; a text of exactly the limit is
// within it. Unknown types get the ordinary limit.
std::int64_t TicketByteLimit(std::string_view type);

// An "error" result; the returned error is Validate's verdict on it.
std::pair<Result, base::Error> NewErrorResult(std::string operation_id, std::string request_id,
                                              std::string_view type, ErrorBody body,
                                              base::Time now);

// Fills an "ok" result around an already encoded success payload and
// validates it; NewSuccessResult encodes first.
std::pair<Result, base::Error> NewSuccessResultRaw(std::string operation_id, std::string request_id,
                                                   std::string_view type, std::string payload_json,
                                                   base::Time now);

// An "ok" result with `payload` encoded as compact JSON (HTML characters
// escaped). A payload that breaks its own type's rules comes back with
// Validate's error, so the handler that built it sees its own fault.
template <class T>
std::pair<Result, base::Error> NewSuccessResult(std::string operation_id, std::string request_id,
                                                std::string_view type, const T& payload,
                                                base::Time now) {
  base::Result<std::string> encoded = base::json::EncodeCompact(payload, base::json::Html::kEscape);
  if (!encoded) {
    return {Result{}, base::Wrapf(encoded.error(), "marshal control result payload: {}")};
  }
  return NewSuccessResultRaw(std::move(operation_id), std::move(request_id), type,
                             std::move(*encoded), now);
}

}  // namespace torvex::control::v1

// The record codec with no members: any member is unknown, and the object
// is written as {}.
template <>
struct torvex::base::json::Codec<torvex::control::v1::EmptyPayload> {
  static std::string_view type_name() { return "object"; }
  static Error read(Reader& in, torvex::control::v1::EmptyPayload&) {
    if (in.peek() != Kind::kObject) return in.type_error(type_name());
    std::string name;
    in.begin_object();
    while (in.next_member(name)) {
      if (in.mode() == Mode::kStrict) return Reader::unknown_field(name);
      in.skip();
    }
    return {};
  }
  static void write(Writer& w, const torvex::control::v1::EmptyPayload&) {
    w.begin_object();
    w.end_object();
  }
  static bool is_empty(const torvex::control::v1::EmptyPayload&) { return false; }
};
