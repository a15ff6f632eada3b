/*
 * Validates, parses and builds the ticket and result envelopes. Validate() tests the envelope's
 * own fields first, then looks up the rules for the type and lets them check the payload. The
 * parsers decode and then validate, while the result constructors fill an envelope, validate it by
 * the same rules and return it together with the error. What a payload must contain is left to the
 * rules behind FindTypeRules.
 */
#include "pkg/control/v1/messages.hpp"

#include "base/quote.hpp"
#include "pkg/control/v1/rules.hpp"
#include "pkg/control/v1/text.hpp"
#include "pkg/control/v1/values.hpp"

namespace torvex::control::v1 {

const base::Error ErrPayloadRequired = base::Error::New("payload is required");
const base::Error ErrMultipleValues = base::Error::New("multiple JSON values");
const base::Error ErrTicketTooLarge = base::Error::New("control ticket exceeds limit");

namespace {

constexpr std::int64_t kTicketLimit = 64 * 1024;
// Share declarations carry an object map of up to 4096 entries.
constexpr std::int64_t kShareTicketLimit = 2 * 1024 * 1024;

constexpr std::string_view kErrClientIdRequired = "client_id is required";
constexpr std::string_view kErrOkWithError = "successful result cannot contain error";
constexpr std::string_view kErrErrorBodyRequired = "error result requires error code and message";
constexpr std::string_view kErrErrorWithPayload = "error result cannot contain success payload";

base::Error CheckSchema(std::string_view schema) {
  if (schema != kSchema) return base::Errorf("unsupported control schema {}", base::quote(schema));
  return {};
}

// When both ids are bad, only the error for operation_id is returned.
base::Error CheckIds(std::string_view operation_id, std::string_view request_id) {
  if (base::Error err = validateUUID("operation_id", operation_id)) return err;
  return validateUUID("request_id", request_id);
}

// UTC with 'Z', the fraction without trailing zeros.
std::string CompletionTime(base::Time now) { return base::FormatRFC3339(now); }

base::Error UnsupportedType(std::string_view type) {
  return base::Errorf("unsupported ticket type {}", base::quote(type));
}

}  // namespace

// The first failure wins, so an error from the payload check implies that the schema, ids, client,
// time and type were accepted.
base::Error Ticket::Validate() const {
  if (base::Error err = CheckSchema(schema)) return err;
  if (base::Error err = CheckIds(operation_id, request_id)) return err;
  if (IsBlank(client_id)) return Failure(kErrClientIdRequired);
  if (base::Result<base::Time> t = base::ParseRFC3339(created_at); !t) {
    return base::Wrapf(t.error(), "invalid created_at: {}");
  }
  const TypeRules* rules = FindTypeRules(type);
  if (rules == nullptr) return UnsupportedType(type);
  return rules->check_payload(*this);
}

// The type is looked up before the status is read, so an error result needs a known type too,
// although the type's rules do not check it further.
base::Error Result::Validate() const {
  if (base::Error err = CheckSchema(schema)) return err;
  if (base::Error err = CheckIds(operation_id, request_id)) return err;
  if (base::Result<base::Time> t = base::ParseRFC3339(completed_at); !t) {
    return base::Wrapf(t.error(), "invalid completed_at: {}");
  }
  const TypeRules* rules = FindTypeRules(type);
  if (rules == nullptr) return UnsupportedType(type);
  if (status == kStatusOk) {
    // The presence of a body is what counts: one with an empty code and message is refused as
    // well.
    if (error) return Failure(kErrOkWithError);
    return rules->check_result(*this);
  }
  if (status == kStatusError) {
    // The test for an absent body must come first, because the other two read through it.
    if (!error || IsBlank(error->code) || IsBlank(error->message)) {
      return Failure(kErrErrorBodyRequired);
    }
    // A payload whose text is exactly null counts as none, while {} counts as a payload and is
    // refused.
    if (!result.empty() && result.text != "null") return Failure(kErrErrorWithPayload);
    return {};
  }
  return base::Errorf("unsupported result status {}", base::quote(status));
}

// A decoding failure gives an empty ticket, but a failed rule gives the decoded ticket beside the
// error. Callers must therefore test the error, not whether the ticket is filled.
std::pair<Ticket, base::Error> ParseTicket(std::string_view raw) {
  Ticket ticket;
  if (base::Error err = DecodePayload(raw, ticket)) return {Ticket{}, err};
  // Validation has to read the fields before the return statement moves them out.
  base::Error err = ticket.Validate();
  return {std::move(ticket), err};
}

std::pair<Result, base::Error> ParseResult(std::string_view raw) {
  Result result;
  if (base::Error err = DecodePayload(raw, result)) return {Result{}, err};
  base::Error err = result.Validate();
  return {std::move(result), err};
}

// An unknown type gets the 64 KiB limit, not an error. For the two share types, 2 MiB spread over
// 4096 map entries is 512 bytes an entry, less what the rest of the ticket takes.
std::int64_t TicketByteLimit(std::string_view type) {
  if (type == kCreatePublicShare || type == kUpdatePublicShare) return kShareTicketLimit;
  return kTicketLimit;
}

namespace {

// The members both result constructors fill alike.
Result ResultEnvelope(std::string operation_id, std::string request_id, std::string_view type,
                      std::string_view status, base::Time now) {
  // The error body and the payload stay unset here. Each constructor adds the one that fits its
  // status, since Validate refuses a result that carries the wrong one.
  Result result;
  result.schema = kSchema;
  result.operation_id = std::move(operation_id);
  result.request_id = std::move(request_id);
  result.type = type;
  result.status = status;
  result.completed_at = CompletionTime(now);
  return result;
}

}  // namespace

// A blank code or message in the body makes Validate fail. The filled result is returned even
// then, so the error must be tested before the result is used.
std::pair<Result, base::Error> NewErrorResult(std::string operation_id, std::string request_id,
                                              std::string_view type, ErrorBody body,
                                              base::Time now) {
  Result result =
      ResultEnvelope(std::move(operation_id), std::move(request_id), type, kStatusError, now);
  result.error = std::move(body);
  base::Error err = result.Validate();
  return {std::move(result), err};
}

// The payload is taken as JSON text and goes through the type's result check. An empty text for a
// lock release type gives "lock release result: payload is required".
std::pair<Result, base::Error> NewSuccessResultRaw(std::string operation_id, std::string request_id,
                                                   std::string_view type, std::string payload_json,
                                                   base::Time now) {
  Result result =
      ResultEnvelope(std::move(operation_id), std::move(request_id), type, kStatusOk, now);
  result.result = base::json::Raw(std::move(payload_json));
  base::Error err = result.Validate();
  return {std::move(result), err};
}

}  // namespace torvex::control::v1
