/*
 * Checks the payload and the success result of a ticket that cancels an earlier passport
 * preparation. ValidateCancellation compares the embedded ticket with the cancelling one, then
 * hands over to the payload's Validate, which ends in the embedded ticket's own Validate. The
 * first failure is returned, and an empty error means success.
 */
#include "pkg/control/v1/passport_cancellation.hpp"

#include "pkg/control/v1/text.hpp"
#include "pkg/control/v1/values.hpp"

namespace torvex::control::v1 {
namespace {

constexpr std::string_view kActorOrOperationMismatch = "cancellation actor or operation mismatch";
constexpr std::string_view kNotPreparation = "cancellation requires an original preparation";
constexpr std::string_view kNotLockReceipt = "preparation cancellation is not a lock receipt";

}  // namespace

base::Error CancelPassportPreparationPayload::Validate() const {
  // Tested apart from the ticket's own Validate, which may well pass a sound ticket of another
  // type, such as a lock release.
  if (preparation.type != kPreparePassportReplacement) return Failure(kNotPreparation);
  return preparation.Validate();
}

base::Error ValidateCancellation(const Ticket& cancelling,
                                 const CancelPassportPreparationPayload& payload) {
  // A cancellation is an operation of its own that re-presents a
  // preparation of the same client.
  if (payload.preparation.client_id != cancelling.client_id ||
      payload.preparation.operation_id == cancelling.operation_id) {
    return Failure(kActorOrOperationMismatch);
  }
  return payload.Validate();
}

base::Error CancelPassportPreparationResult::Validate() const {
  if (base::Error err = validateUUID("preparation_operation_id", preparation_operation_id)) {
    return err;
  }
  if (base::Error err = validateUUID("preparation_request_id", preparation_request_id)) {
    return err;
  }
  // Compared byte for byte: "cancelled" with a double l is refused.
  if (state != kPreparationCanceled) return Failure(kNotLockReceipt);
  return {};
}

}  // namespace torvex::control::v1
