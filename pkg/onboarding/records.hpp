// The records of the onboarding store and the results its operations hand
// back. Members are declared in their stored order; stored records are read
// strictly, so every member a file may carry is declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::onboarding {

// Each record kind has its own version number, so a bundle and the operation inside it carry
// separate schema names.
inline constexpr std::string_view kTicketSchema = "torvex.onboarding-ticket/v1";
inline constexpr std::string_view kBundleSchema = "torvex.onboarding-bundle/v4";
inline constexpr std::string_view kBundleSchemaV3 = "torvex.onboarding-bundle/v3";
inline constexpr std::string_view kBundleSchemaV2 = "torvex.onboarding-bundle/v2";
inline constexpr std::string_view kOperationSchema = "torvex.onboarding-operation/v4";
inline constexpr std::string_view kOperationSchemaV3 = "torvex.onboarding-operation/v3";
inline constexpr std::string_view kOperationSchemaV2 = "torvex.onboarding-operation/v2";
inline constexpr std::string_view kOperationSchemaV1 = "torvex.onboarding-operation/v1";
inline constexpr std::string_view kMailOutboxSchema = "torvex.mail-outbox/v2";
// advance() in state.cpp puts this name into each event it appends.
inline constexpr std::string_view kAuditSchema = "torvex.onboarding-audit/v1";
inline constexpr std::string_view kDemoOriginSchema = "torvex.demo-origin/v1";
inline constexpr std::string_view kAdminResponseSchema = "torvex.onboarding-admin/v1";

inline constexpr std::string_view kOTPMailTemplate = "torvex-onboarding-otp/v1";
inline constexpr std::string_view kInvitationMailTemplate = "torvex-onboarding-invitation/v1";

inline constexpr std::string_view kKindDesktop = "desktop";
inline constexpr std::string_view kKindMobile = "mobile";

// Delivery states of a mail outbox entry.
using DeliveryState = std::string;
// DeliveryState is a plain string, so the compiler accepts other text as well; compare against
// these constants rather than spelling the words out again.
inline constexpr std::string_view kDeliveryPending = "pending";
inline constexpr std::string_view kDeliverySending = "sending";
inline constexpr std::string_view kDeliveryQueued = "queued";
inline constexpr std::string_view kDeliveryFailed = "failed";

// Status of an administration response.
using AdminStatus = std::string;
inline constexpr std::string_view kAdminStatusOK = "ok";

// Object types of audit events.
inline constexpr std::string_view kObjectOperation = "operation";
// advance() records its events under kObjectOperation, also for steps such as kInvitationAccepted
// that concern an invitation.
inline constexpr std::string_view kObjectTicket = "ticket";

// A repository a mobile device may reach.
struct MobileRepositoryGrant {
  // The three members are plain strings, so this type itself puts no limit on their values.
  std::string RepoID;
  std::string Access;
  std::string AttachmentPolicy;

  // Ties each JSON name to a member; the tuple's order is the stored order. A member added to the
  // struct but not here would still count in operator== yet be missing from the JSON, so a record
  // read back could differ from the one written.
  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = MobileRepositoryGrant;
    // Only the attachment policy may be left out when empty; the id and the access are written
    // even as empty strings.
    return std::tuple{Member("repo_id", &T::RepoID), Member("access", &T::Access),
                      Member("attachment_policy", &T::AttachmentPolicy, kOmitEmpty)};
  }
  // The defaulted comparison covers each declared member, so a new one takes part without a change
  // here.
  friend bool operator==(const MobileRepositoryGrant&, const MobileRepositoryGrant&) = default;
};

// What an operation made from a ticket may do. An empty RealmID makes a new
// realm when the one-time code is accepted.
struct Policy {
  // Not marked kOmitEmpty, so the choice of a new realm shows up in the JSON as an explicit empty
  // "realm_id".
  std::string RealmID;
  std::string Kind;
  // Compared element by element: the same grants in another order make two policies unequal.
  std::vector<MobileRepositoryGrant> Repositories;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    // An empty kind and an empty repository list both drop out, so the smallest policy holds just
    // "realm_id".
    return std::tuple{Member("realm_id", &Policy::RealmID),
                      Member("kind", &Policy::Kind, kOmitEmpty),
                      Member("repositories", &Policy::Repositories, kOmitEmpty)};
  }
  friend bool operator==(const Policy&, const Policy&) = default;
};

// One mail waiting for, or past, delivery: a ticket's invitation mail or a
// bundle's one-time-code mail.
struct MailOutboxEntry {
  // This is the entry's own schema name, apart from that of the ticket or bundle it is embedded
  // in.
  std::string Schema;
  std::string MessageID;
  std::string OperationID;
  // advance() clears this together with OTP on the expiry pass. Both are marked kOmitEmpty, so a
  // wiped entry loses the two names from its JSON while the message id and delivery history stay.
  std::string DeliveryAddress;
  std::string OTP;
  // The wipe in advance() does not touch this member; it clears only OTP and DeliveryAddress, and
  // only in a bundle's entry.
  std::string Invitation;
  std::string Template;
  // The type is written with its namespace because the member has the same name; the bare name
  // would change its meaning inside the class.
  onboarding::DeliveryState DeliveryState;
  // Starts at zero and is written even then, unlike the attempt members, which are left out while
  // unset.
  std::int64_t RetryCount = 0;
  base::Time CreatedAt;
  std::string AttemptID;
  // Optional, so that "no attempt yet" differs from any real time; the same holds for QueuedAt.
  std::optional<base::Time> AttemptedAt;
  std::string LastError;
  std::optional<base::Time> QueuedAt;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = MailOutboxEntry;
    // The names left out when empty are the ones that depend on the kind of mail or on its
    // progress. The rest appear in each entry.
    return std::tuple{Member("schema", &T::Schema),
                      Member("message_id", &T::MessageID),
                      Member("operation_id", &T::OperationID),
                      Member("delivery_address", &T::DeliveryAddress, kOmitEmpty),
                      Member("otp", &T::OTP, kOmitEmpty),
                      Member("invitation", &T::Invitation, kOmitEmpty),
                      Member("template", &T::Template),
                      Member("delivery_state", &T::DeliveryState),
                      Member("retry_count", &T::RetryCount),
                      Member("created_at", &T::CreatedAt),
                      Member("attempt_id", &T::AttemptID, kOmitEmpty),
                      Member("attempted_at", &T::AttemptedAt, kOmitEmpty),
                      Member("last_error", &T::LastError, kOmitEmpty),
                      Member("queued_at", &T::QueuedAt, kOmitEmpty)};
  }
  friend bool operator==(const MailOutboxEntry&, const MailOutboxEntry&) = default;
};

// An invitation ticket, one per canonical delivery address.
struct Ticket {
  std::string Schema;
  std::string TicketID;
  std::string EmailDeliveryAddress;
  // Held by value, as in Operation: changing a ticket's policy does not reach an operation that
  // already has its own copy.
  Policy ApprovedPolicy;
  // Holds a hash and not the token; the outbox entry below has a separate Invitation member.
  std::string InvitationTokenHash;
  // The same entry type serves a bundle's code mail, so a change to MailOutboxEntry alters the
  // JSON of tickets and bundles alike.
  MailOutboxEntry InvitationOutbox;
  base::Time CreatedAt;
  // The ticket's own end, independent of Operation::ExpiresAt.
  base::Time ExpiresAt;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = Ticket;
    return std::tuple{Member("schema", &T::Schema),
                      Member("ticket_id", &T::TicketID),
                      Member("email_delivery_address", &T::EmailDeliveryAddress),
                      Member("approved_policy", &T::ApprovedPolicy),
                      Member("invitation_token_hash", &T::InvitationTokenHash, kOmitEmpty),
                      Member("invitation_outbox", &T::InvitationOutbox),
                      Member("created_at", &T::CreatedAt),
                      Member("expires_at", &T::ExpiresAt)};
  }
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// The onboarding operation of a bundle; its State moves only along the
// transitions of state.hpp.
struct Operation {
  std::string Schema;
  std::string OperationID;
  std::string ClientID;
  std::string OnboardingRequestID;
  // Cleared once the helper is announced, while OTPLocator stays until activation or the expiry
  // pass. A mobile key push clears both at once.
  std::string OTPHash;
  std::string OTPLocator;
  Policy ApprovedPolicy;
  // Cleared when the operation goes from awaiting its tunnel to tunnel authorized, whether a realm
  // was bound or created. Exhaustion, expiry and a failed mail leave it as it is.
  std::string ProposedRealmID;
  // The number stays in the record after a final state, so a nonzero value does not mean the port
  // is still taken; ask holds_port() with State.
  std::uint16_t AssignedReversePort = 0;
  // advance() lowers this by one for each rejected code and never below zero. Activation,
  // exhaustion, the expiry pass and a code mail that ends the operation set it to zero.
  std::int64_t AttemptsLeft = 0;
  // Empty in a new record, which is the starting state that the rows for kClaim and
  // kMobilePairingCreated expect. Change it through advance(), so that the effects and audit
  // events of the step come with it.
  std::string State;
  std::string DeployRequestID;
  std::string HelperHostPublicKey;
  std::string ReconnectPublicKey;
  std::string InstallationPublicKey;
  std::string InstallationFingerprint;
  // Zero is left out of the JSON, so a stored zero and a missing member look the same.
  std::int64_t ServiceRevision = 0;
  // advance() does not fill this in, not even for kActivated; it has to be set apart from the
  // state change.
  std::optional<base::Time> ActivatedAt;
  base::Time CreatedAt;
  // An exclusive end: is_live() is already false when now equals this time.
  base::Time ExpiresAt;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = Operation;
    // The port and the attempts are written even when zero, since zero is a meaningful value for a
    // finished operation. The keys, the fingerprint and the code members appear only once they
    // hold something.
    return std::tuple{Member("schema", &T::Schema),
                      Member("operation_id", &T::OperationID),
                      Member("client_id", &T::ClientID),
                      Member("onboarding_request_id", &T::OnboardingRequestID),
                      Member("otp_hash", &T::OTPHash, kOmitEmpty),
                      Member("otp_locator", &T::OTPLocator, kOmitEmpty),
                      Member("approved_policy", &T::ApprovedPolicy),
                      Member("proposed_realm_id", &T::ProposedRealmID, kOmitEmpty),
                      Member("assigned_reverse_port", &T::AssignedReversePort),
                      Member("attempts_left", &T::AttemptsLeft),
                      Member("state", &T::State),
                      Member("deploy_request_id", &T::DeployRequestID, kOmitEmpty),
                      Member("helper_host_public_key", &T::HelperHostPublicKey, kOmitEmpty),
                      Member("reconnect_public_key", &T::ReconnectPublicKey, kOmitEmpty),
                      Member("installation_public_key", &T::InstallationPublicKey, kOmitEmpty),
                      Member("installation_fingerprint", &T::InstallationFingerprint, kOmitEmpty),
                      Member("service_revision", &T::ServiceRevision, kOmitEmpty),
                      Member("activated_at", &T::ActivatedAt, kOmitEmpty),
                      Member("created_at", &T::CreatedAt),
                      Member("expires_at", &T::ExpiresAt)};
  }
  friend bool operator==(const Operation&, const Operation&) = default;
};

// One event of an operation's or a ticket's history.
struct AuditEvent {
  std::string Schema;
  std::string Event;
  std::string Actor;
  std::string ObjectType;
  // For events from advance() this equals OperationID. Both exist because an event may also be
  // about a ticket, whose id is not an operation's.
  std::string ObjectID;
  std::string OperationID;
  // Two events of one step share the same time, so their place in the list, not this value, tells
  // which came first.
  base::Time At;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = AuditEvent;
    // "operation_id" is the only name that may be missing, which suits an event with no operation
    // to point to.
    return std::tuple{Member("schema", &T::Schema),
                      Member("event", &T::Event),
                      Member("actor", &T::Actor),
                      Member("object_type", &T::ObjectType),
                      Member("object_id", &T::ObjectID),
                      Member("operation_id", &T::OperationID, kOmitEmpty),
                      Member("at", &T::At)};
  }
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// Keyed digests a demo admission compares later requests against.
struct DemoOrigin {
  std::string Schema;
  // The three hashes are separate members, so a later request can match on one of them and differ
  // in the others.
  std::string IPHash;
  std::string UIDHash;
  std::string EmailHash;
  base::Time CreatedAt;

  static auto json_members() {
    using base::json::Member;
    using T = DemoOrigin;
    return std::tuple{Member("schema", &T::Schema), Member("ip_hash", &T::IPHash),
                      Member("uid_hash", &T::UIDHash), Member("email_hash", &T::EmailHash),
                      Member("created_at", &T::CreatedAt)};
  }
  friend bool operator==(const DemoOrigin&, const DemoOrigin&) = default;
};

// The record of one onboarding request: `operations/<onboarding_request_id>.json`.
struct Bundle {
  std::string Schema;
  // Written with its namespace because the member reuses the type's name; the same goes for
  // DemoOrigin below.
  onboarding::Operation Operation;
  // Lives beside the operation and not inside it, which is why advance() takes the whole bundle:
  // one step may have to change both.
  MailOutboxEntry Outbox;
  // Grows at the end, by one or two events for each successful advance(), so the order is the
  // order of the steps.
  std::vector<AuditEvent> Audit;
  // Unset means the bundle has no demo digests, and the name is then left out.
  std::optional<onboarding::DemoOrigin> DemoOrigin;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = Bundle;
    return std::tuple{Member("schema", &T::Schema), Member("operation", &T::Operation),
                      Member("outbox", &T::Outbox), Member("audit", &T::Audit),
                      Member("demo_origin", &T::DemoOrigin, kOmitEmpty)};
  }
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// What the administration program prints for its ticket and operation
// commands.
struct AdminResponse {
  std::string Schema;
  std::string RequestID;
  AdminStatus Status;
  // Left out with Message when empty, so a plain success carries neither name.
  std::string ErrorCode;
  std::string Message;
  // A single ticket and a list have separate members, so a reader can tell one result from a list
  // of length one.
  std::optional<onboarding::Ticket> Ticket;
  std::vector<onboarding::Ticket> Tickets;
  std::optional<onboarding::Operation> Operation;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = AdminResponse;
    // An empty list is left out as well: a listing that finds nothing has no "tickets" name rather
    // than an empty array.
    return std::tuple{Member("schema", &T::Schema),
                      Member("request_id", &T::RequestID),
                      Member("status", &T::Status),
                      Member("error_code", &T::ErrorCode, kOmitEmpty),
                      Member("message", &T::Message, kOmitEmpty),
                      Member("ticket", &T::Ticket, kOmitEmpty),
                      Member("tickets", &T::Tickets, kOmitEmpty),
                      Member("operation", &T::Operation, kOmitEmpty)};
  }
  friend bool operator==(const AdminResponse&, const AdminResponse&) = default;
};

inline constexpr std::string_view kOnboardRequestSchemaV1 = "torvex.onboard-request/v1";
inline constexpr std::string_view kOnboardRequestSchemaV2 = "torvex.onboard-request/v2";
inline constexpr std::string_view kOnboardRequestSchemaDemo = "torvex.onboard-request/demo-v1";
inline constexpr std::string_view kOnboardResponseSchema = "torvex.onboard-response/v3";
// Compare Status with this constant before using the key and port of a response.
inline constexpr std::string_view kOnboardStatusAccepted = "accepted";

// A client's onboard request; the admission program decodes it and applies
// its rules.
struct OnboardRequest {
  // The schema tells which form of request this is; one struct holds the members of all of them,
  // so an empty member may simply not belong to that form.
  std::string Schema;
  std::string Email;
  std::string InvitationToken;
  std::string ProposedRealmID;
  std::string InstallationUID;
  std::string OnboardingRequestID;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = OnboardRequest;
    // Only the schema and the request id are written in each case; the other four names depend on
    // what the client filled in.
    return std::tuple{Member("schema", &T::Schema),
                      Member("email", &T::Email, kOmitEmpty),
                      Member("invitation_token", &T::InvitationToken, kOmitEmpty),
                      Member("proposed_realm_id", &T::ProposedRealmID, kOmitEmpty),
                      Member("installation_uid", &T::InstallationUID, kOmitEmpty),
                      Member("onboarding_request_id", &T::OnboardingRequestID)};
  }
  friend bool operator==(const OnboardRequest&, const OnboardRequest&) = default;
};

// The admission program's answer: "accepted" or a demo refusal code.
struct OnboardResponse {
  std::string Schema;
  std::string Status;
  std::string OnboardingRequestID;
  std::string WorkerPublicKey;
  // Written even when zero, so the name is present in refusals too, where no port has to be set.
  std::uint16_t AssignedReversePort = 0;
  // Whole minutes, while DemoRefusal::RetryAfter is a base::Duration, so filling one from the
  // other needs a conversion. Zero is left out.
  std::int64_t RetryAfterMinutes = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = OnboardResponse;
    return std::tuple{Member("schema", &T::Schema),
                      Member("status", &T::Status),
                      Member("onboarding_request_id", &T::OnboardingRequestID),
                      Member("worker_public_key", &T::WorkerPublicKey),
                      Member("assigned_reverse_port", &T::AssignedReversePort),
                      Member("retry_after_minutes", &T::RetryAfterMinutes, kOmitEmpty)};
  }
  friend bool operator==(const OnboardResponse&, const OnboardResponse&) = default;
};

// A demo admission turned away; carried as the payload of its error.
struct DemoRefusal {
  std::string Code;
  // Zero unless set, so a refusal without a waiting time needs no special value.
  base::Duration RetryAfter{};

  // "demo activation refused: <code>", with this refusal as its payload.
  [[nodiscard]] base::Error error() const {
    // The text names only the code. A caller that needs RetryAfter has to take it from the
    // payload, not from the message.
    return base::Error::Typed(*this, "demo activation refused: " + Code);
  }
  friend bool operator==(const DemoRefusal&, const DemoRefusal&) = default;
};

// Results handed to callers; never stored.

// An admission or a mobile pairing.
struct TakeReceipt {
  // A receipt repeats a few members of Operation by value, so it shows the moment it was filled
  // and does not follow later steps.
  std::string OperationID;
  std::string OnboardingRequestID;
  std::uint16_t AssignedReversePort = 0;
  base::Time ExpiresAt;
  friend bool operator==(const TakeReceipt&, const TakeReceipt&) = default;
};

// A tunnel the SSH login helper or the worker's helper claim let through.
struct AuthGrant {
  std::string OperationID;
  std::string ClientID;
  // The whole policy travels along, so the caller can read realm, kind and repositories without
  // loading the record.
  Policy ApprovedPolicy;
  std::uint16_t AssignedReversePort = 0;
  base::Time ExpiresAt;
  friend bool operator==(const AuthGrant&, const AuthGrant&) = default;
};

// A mobile device's key push.
struct ActivationGrant {
  std::string OperationID;
  std::string ClientID;
  // Realm, kind and repositories are the members of a Policy laid out flat; a member added to
  // Policy has to be added here by hand.
  std::string RealmID;
  std::string Kind;
  std::vector<MobileRepositoryGrant> Repositories;
  std::string DeployRequestID;
  std::string InstallationPublicKey;
  std::string InstallationFingerprint;
  base::Time ExpiresAt;
  friend bool operator==(const ActivationGrant&, const ActivationGrant&) = default;
};

// A claimed mail: a copy of its outbox entry and the end of its owner's
// validity.
struct MailJob {
  // Changes made to this copy do not reach the stored entry; the result of a delivery has to be
  // written back to the owner's record.
  MailOutboxEntry Entry;
  // Carried beside the entry because MailOutboxEntry has no expiry of its own.
  base::Time ExpiresAt;
  friend bool operator==(const MailJob&, const MailJob&) = default;
};

}  // namespace torvex::onboarding
