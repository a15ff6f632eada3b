// The deploy helper exchange: one request line to the client's helper, one
// answer back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::deploy {

inline constexpr std::string_view kHelperSchema = "torvex.deploy-helper/v1";
inline constexpr std::string_view kActionGenerateIdentity = "generate_identity";
inline constexpr std::string_view kActionProveServiceAccess = "prove_service_access";
inline constexpr std::string_view kHelperStatusOK = "ok";
inline constexpr std::size_t kHelperResponseLimit = 65536;

struct HelperRequest {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  std::string ClientID;
  std::string Action;

  static auto json_members() {
    using base::json::Member;
    using T = HelperRequest;
    return std::tuple{Member("schema", &T::Schema), Member("operation_id", &T::OperationID),
                      Member("request_id", &T::RequestID), Member("client_id", &T::ClientID),
                      Member("action", &T::Action)};
  }
  friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

// The installation key the helper made, as an authorized_keys entry, and
// its OpenSSH SHA-256 fingerprint.
struct PublicIdentity {
  std::string PublicKey;
  std::string Fingerprint;

  static auto json_members() {
    using base::json::Member;
    using T = PublicIdentity;
    return std::tuple{Member("public_key", &T::PublicKey), Member("fingerprint", &T::Fingerprint)};
  }
  friend bool operator==(const PublicIdentity&, const PublicIdentity&) = default;
};

struct HelperResponse {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  std::string Status;
  std::optional<PublicIdentity> Identity;
  std::string Error;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using T = HelperResponse;
    return std::tuple{Member("schema", &T::Schema),
                      Member("operation_id", &T::OperationID),
                      Member("request_id", &T::RequestID),
                      Member("status", &T::Status),
                      Member("identity", &T::Identity, kOmitEmpty),
                      Member("error", &T::Error, kOmitEmpty)};
  }
  friend bool operator==(const HelperResponse&, const HelperResponse&) = default;
};

// The request's schema, ids and action, checked before anything is sent.
base::Error validate(const HelperRequest& request);

// The helper's output as the answer to `request`: one object, unknown
// members refused, nothing but white space after it, and the answer's
// schema, ids, status "ok" and empty error matching the request.
base::Result<HelperResponse> decodeHelperResponse(std::string_view output,
                                                  const HelperRequest& request);

}  // namespace torvex::deploy
