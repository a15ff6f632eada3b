// The wire records of the large-file transfer protocol: one request header
// from the client, one or two reply headers from the server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"

namespace torvex::vadir::v1 {

// ValidateRequest compares the schema with this text exactly, so a change here refuses clients
// that still send the old one.
inline constexpr std::string_view kSchema = "torvex.vadir/v1";
inline constexpr std::string_view kRequestMagic = "TORVEX-VADIR/1";
// The two magics differ so that a reader expecting one kind of frame refuses the other.
inline constexpr std::string_view kResultMagic = "TORVEX-VADIR-RESULT/1";

inline constexpr std::int64_t kMaxFileSize = 107374182400;  // 100 GiB
// Inclusive bound of one window's payload_size. A file of kMaxFileSize therefore takes at least
// 100 windows.
inline constexpr std::int64_t kMaxWindowSize = 1073741824;  // 1 GiB

namespace op {
// ValidateRequest matches operation names by exact, case-sensitive comparison and has a rule for
// each on which request fields may be set.
inline constexpr std::string_view kPutWindow = "PUT_WINDOW";
inline constexpr std::string_view kPutStatus = "PUT_STATUS";
inline constexpr std::string_view kPutCommit = "PUT_COMMIT";
inline constexpr std::string_view kGetDiscover = "GET_DISCOVER";
inline constexpr std::string_view kGetQuote = "GET_QUOTE";
inline constexpr std::string_view kGetWindow = "GET_WINDOW";
inline constexpr std::string_view kGetRelease = "GET_RELEASE";
}  // namespace op

namespace direction {
// The direction selects the chain of states CanTransition follows; with any other text only
// staying put, rejection and cancellation are possible.
inline constexpr std::string_view kPut = "put";
inline constexpr std::string_view kGet = "get";
}  // namespace direction

namespace state {
// A put moves through receiving, validating, committing and published, one step at a time.
inline constexpr std::string_view kReceiving = "receiving";
inline constexpr std::string_view kValidating = "validating";
inline constexpr std::string_view kCommitting = "committing";
inline constexpr std::string_view kPublished = "published";
// A get moves through awaiting_confirmation, materializing, verifying and local in the same way.
inline constexpr std::string_view kAwaitingConfirmation = "awaiting_confirmation";
inline constexpr std::string_view kMaterializing = "materializing";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kLocal = "local";
// Rejected and cancelled can be reached in either direction from a state that is not yet terminal.
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace state

namespace status {
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kContinue = "continue";
inline constexpr std::string_view kError = "error";
}  // namespace status

// One version of one file at one logical path; all five members always written.
struct Identity {
  std::string logical_repo_id;
  std::string logical_path;
  std::string generation_id;
  // Between 1 and kMaxFileSize, save in GET_DISCOVER, which must leave this at 0 and generation_id
  // and sha256 empty.
  std::int64_t expected_size = 0;
  std::string sha256;

  // The tuple ties wire names to fields, and its order is the order written. A new field must be
  // listed here too or it won't reach the wire.
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("logical_repo_id", &Identity::logical_repo_id),
                      Member("logical_path", &Identity::logical_path),
                      Member("generation_id", &Identity::generation_id),
                      Member("expected_size", &Identity::expected_size),
                      Member("sha256", &Identity::sha256)};
  }
  friend bool operator==(const Identity&, const Identity&) = default;
};

// One record serves all the operations, so the type alone doesn't say which fields go together;
// ValidateRequest does. Fields an operation doesn't use must keep their zero or empty defaults,
// since those are what it tests for.
struct Request {
  std::string schema;
  std::string request_id;
  std::string operation;
  Identity identity;
  // Positive for the GET operations and 0 for the PUT ones.
  std::int64_t revision = 0;
  std::string transfer_id;
  std::string confirmation_token;
  std::int64_t offset = 0;
  std::int64_t payload_size = 0;

  // Members with kOmitEmpty are left out when zero or empty and come back as the defaults above,
  // so a window at offset 0 travels without an offset member.
  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Request;
    return std::tuple{Member("schema", &R::schema),
                      Member("request_id", &R::request_id),
                      Member("operation", &R::operation),
                      Member("identity", &R::identity),
                      Member("revision", &R::revision, kOmitEmpty),
                      Member("transfer_id", &R::transfer_id, kOmitEmpty),
                      Member("confirmation_token", &R::confirmation_token, kOmitEmpty),
                      Member("offset", &R::offset, kOmitEmpty),
                      Member("payload_size", &R::payload_size, kOmitEmpty)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

struct Result {
  std::string generation_id;
  std::string transfer_id;
  std::int64_t offset = 0;
  std::string state;
  std::int64_t revision = 0;
  std::int64_t expected_size = 0;
  std::string sha256;
  // Optional because an Identity writes all its members; while unset, the whole object is left
  // out.
  std::optional<Identity> identity;
  std::int64_t payload_size = 0;
  std::string expires_at;

  // generation_id, offset and state lack kOmitEmpty, so a Result with only state set still encodes
  // as three members, with an empty generation_id and an offset of 0.
  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Result;
    return std::tuple{Member("generation_id", &R::generation_id),
                      Member("transfer_id", &R::transfer_id, kOmitEmpty),
                      Member("offset", &R::offset),
                      Member("state", &R::state),
                      Member("revision", &R::revision, kOmitEmpty),
                      Member("expected_size", &R::expected_size, kOmitEmpty),
                      Member("sha256", &R::sha256, kOmitEmpty),
                      Member("identity", &R::identity, kOmitEmpty),
                      Member("payload_size", &R::payload_size, kOmitEmpty),
                      Member("expires_at", &R::expires_at, kOmitEmpty)};
  }
  friend bool operator==(const Result&, const Result&) = default;
};

struct ErrorBody {
  std::string code;
  std::string key;
  std::string message;
  std::map<std::string, std::string> details;  // written in name order

  // code, key and message are written even when empty; only details may be left out.
  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("code", &ErrorBody::code), Member("key", &ErrorBody::key),
                      Member("message", &ErrorBody::message),
                      Member("details", &ErrorBody::details, kOmitEmpty)};
  }
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

struct Response {
  std::string schema;
  std::string request_id;
  std::string operation;
  std::string status;
  // An unset optional leaves no member behind, so a reply with only result set has no error key,
  // and the reverse.
  std::optional<Result> result;
  std::optional<ErrorBody> error;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Response;
    return std::tuple{Member("schema", &R::schema),
                      Member("request_id", &R::request_id),
                      Member("operation", &R::operation),
                      Member("status", &R::status),
                      Member("result", &R::result, kOmitEmpty),
                      Member("error", &R::error, kOmitEmpty)};
  }
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace torvex::vadir::v1
