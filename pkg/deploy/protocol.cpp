/*
 * Guards both ends of the exchange: validate() checks a request before it goes out, and
 * decodeHelperResponse() accepts an answer if it parses strictly and echoes that same request.
 */
#include "pkg/deploy/protocol.hpp"

#include "base/quote.hpp"
#include "base/uuid.hpp"

namespace torvex::deploy {

// Stops at the first failing check, and an empty error means valid. The client id need only be
// non-empty, while the other two ids must parse as UUIDs.
base::Error validate(const HelperRequest& request) {
  if (request.Schema != kHelperSchema) {
    return base::Errorf("unsupported helper schema {}", base::quote(request.Schema));
  }
  if (base::Result<base::Uuid> id = base::ParseUuid(request.OperationID); !id) {
    return base::Wrapf(id.error(), "operation_id must be UUID: {}");
  }
  if (request.ClientID.empty()) return base::Error::New("client_id is required");
  if (base::Result<base::Uuid> id = base::ParseUuid(request.RequestID); !id) {
    return base::Wrapf(id.error(), "request_id must be UUID: {}");
  }
  if (request.Action != kActionGenerateIdentity && request.Action != kActionProveServiceAccess) {
    return base::Errorf("unsupported helper action {}", base::quote(request.Action));
  }
  return {};
}

// Ids are compared as text, so a UUID echoed in another letter case is a mismatch. Whether an
// identity must be present depends on the action and is left to the callers.
base::Result<HelperResponse> decodeHelperResponse(std::string_view output,
                                                  const HelperRequest& request) {
  HelperResponse answer;
  base::Result<std::size_t> end =
      base::json::DecodeFirst(output, answer, base::json::Mode::kStrict);
  if (!end) return base::Fail(end.error());
  // `end` is where the first value stops: for "{...} {}" the second object is found here, while a
  // final newline passes.
  if (base::json::InspectTail(output, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("helper response contains trailing JSON"));
  }
  // The helper's own error text is not passed on: it is the client's.
  if (answer.Schema != kHelperSchema || answer.Status != kHelperStatusOK ||
      answer.OperationID != request.OperationID || answer.RequestID != request.RequestID ||
      !answer.Error.empty()) {
    return base::Fail(base::Error::New("helper response does not match request"));
  }
  return answer;
}

}  // namespace torvex::deploy
