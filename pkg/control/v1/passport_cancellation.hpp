// Cancelling a passport replacement that was prepared earlier.
#pragma once

#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1 {

inline constexpr std::string_view kPreparationCanceled = "canceled";

// Payload of CANCEL_PASSPORT_PREPARATION: the preparation ticket, word for
// word as it was sent.
struct CancelPassportPreparationPayload {
  Ticket preparation;

  // The preparation is a PREPARE_PASSPORT_REPLACEMENT ticket that passes in
  // full. That it comes from the cancelling client under another operation
  // needs the cancelling ticket: see ValidateCancellation.
  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("preparation", &CancelPassportPreparationPayload::preparation)};
  }
  friend bool operator==(const CancelPassportPreparationPayload&,
                         const CancelPassportPreparationPayload&) = default;
};

// All checks of a cancellation carried by `cancelling`: same client, another
// operation, then Validate of the payload.
[[nodiscard]] base::Error ValidateCancellation(const Ticket& cancelling,
                                               const CancelPassportPreparationPayload& payload);

// Success payload of CANCEL_PASSPORT_PREPARATION.
struct CancelPassportPreparationResult {
  std::string preparation_operation_id;
  std::string preparation_request_id;
  std::string state;  // "canceled"

  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::Member;
    using R = CancelPassportPreparationResult;
    return std::tuple{Member("preparation_operation_id", &R::preparation_operation_id),
                      Member("preparation_request_id", &R::preparation_request_id),
                      Member("state", &R::state)};
  }
  friend bool operator==(const CancelPassportPreparationResult&,
                         const CancelPassportPreparationResult&) = default;
};

}  // namespace torvex::control::v1
