// The request and response envelopes of torvex.mobile/v1, the header of
// every frame. Envelopes are read strictly and checked by their rules, and
// written as compact JSON with "<", ">" and "&" escaped and no final line
// feed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::mobile::v1 {

inline constexpr std::string_view kSchema = "torvex.mobile/v1";

using Operation = std::string;

inline constexpr std::string_view kListRepositories = "LIST_REPOSITORIES";
inline constexpr std::string_view kRefreshManifest = "REFRESH_MANIFEST";
inline constexpr std::string_view kListDirectory = "LIST_DIRECTORY";
inline constexpr std::string_view kReadObject = "READ_OBJECT";
inline constexpr std::string_view kUploadObject = "UPLOAD_OBJECT";
inline constexpr std::string_view kUploadTree = "UPLOAD_TREE";
inline constexpr std::string_view kListDrawers = "LIST_DRAWERS";
inline constexpr std::string_view kGetOperationStatus = "GET_OPERATION_STATUS";
inline constexpr std::string_view kRequestDesktopJoin = "REQUEST_DESKTOP_JOIN";

// One of the nine operations above, compared exactly.
bool IsOperation(std::string_view operation);

using Status = std::string;

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusError = "error";

struct ErrorBody {
  std::string code;  // dotted lower case, e.g. storage.full
  std::string message;
  std::map<std::string, std::string> details;  // the server never fills it

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("code", &ErrorBody::code), Member("message", &ErrorBody::message),
                      Member("details", &ErrorBody::details, kOmitEmpty)};
  }
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

struct Request {
  std::string schema;
  std::string request_id;  // chosen by the device; names the request's ledger record
  Operation operation;
  base::json::Raw payload;  // required; null reads as an object without members

  // Schema, request id, operation, then the payload decoded strictly into
  // the operation's record and its checks; the first failure.
  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{
        Member("schema", &Request::schema), Member("request_id", &Request::request_id),
        Member("operation", &Request::operation), Member("payload", &Request::payload)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::string schema;
  std::string request_id;
  Operation operation;
  Status status;
  base::json::Raw result;          // "ok" only; left out when empty
  std::optional<ErrorBody> error;  // "error" only

  // The envelope as Request's, then for "ok" the operation's result checks
  // and for "error" a code and message and no success result.
  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("schema", &Response::schema),
                      Member("request_id", &Response::request_id),
                      Member("operation", &Response::operation),
                      Member("status", &Response::status),
                      Member("result", &Response::result, kOmitEmpty),
                      Member("error", &Response::error, kOmitEmpty)};
  }
  friend bool operator==(const Response&, const Response&) = default;
};

// Strict decoding of a frame header, then Validate.
base::Result<Request> ParseRequest(std::string_view header);

// The compact wire form.
base::Result<std::string> Encode(const Request& request);
base::Result<std::string> Encode(const Response& response);

// The ok response around an encoded result, validated: the response comes
// back only when it passed its checks.
base::Result<Response> NewSuccessRaw(std::string request_id, Operation operation,
                                     std::string result_json);

// The ok response with `result` encoded; "marshal mobile result: %w" when
// it cannot be, else the verdict of Validate.
template <class T>
base::Result<Response> NewSuccess(std::string request_id, Operation operation, const T& result) {
  base::Result<std::string> encoded = base::json::EncodeCompact(result, base::json::Html::kEscape);
  if (!encoded) return base::Fail(base::Wrapf(encoded.error(), "marshal mobile result: {}"));
  return NewSuccessRaw(std::move(request_id), std::move(operation), std::move(*encoded));
}

}  // namespace torvex::mobile::v1
