// The data erasure completion notice: one job per finished erasure in
// <data erasure root>/outbox/<operation_id>.json, sent once to the request's
// notification address, which is scrubbed once the notice is queued or
// refused for good.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kDataErasureMailSchema = "torvex.data-erasure-mail/v1";

// Its delivery states are those of the realm removal mail (kRemovalMail*).
struct DataErasureMailJob {
  std::string schema;
  std::string message_id;
  std::string operation_id;
  std::string delivery_address;
  std::string final_state;
  std::string delivery_state;
  std::string attempt_id;
  std::optional<base::Time> attempted_at;
  std::optional<base::Time> queued_at;
  std::string last_error;
  base::Time created_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using J = DataErasureMailJob;
    return std::tuple{Member("schema", &J::schema),
                      Member("message_id", &J::message_id),
                      Member("operation_id", &J::operation_id),
                      Member("delivery_address", &J::delivery_address, kOmitEmpty),
                      Member("final_state", &J::final_state),
                      Member("delivery_state", &J::delivery_state),
                      Member("attempt_id", &J::attempt_id, kOmitEmpty),
                      Member("attempted_at", &J::attempted_at, kOmitEmpty),
                      Member("queued_at", &J::queued_at, kOmitEmpty),
                      Member("last_error", &J::last_error, kOmitEmpty),
                      Member("created_at", &J::created_at)};
  }
  friend bool operator==(const DataErasureMailJob&, const DataErasureMailJob&) = default;
};

// The name-based id of the notice of `operation_id`.
std::string dataErasureMailID(std::string_view operation_id);

// A job from its stored text: schema and ids present, else "data erasure
// mail record is invalid".
base::Result<DataErasureMailJob> decodeDataErasureMail(std::string_view text);

// The notice of a claimed job, lines ended by CR LF.
base::Result<std::string> RenderDataErasureCompletionMail(std::string_view sender,
                                                          std::string_view message_id_domain,
                                                          const DataErasureMailJob& job);

}  // namespace torvex::repoworker
