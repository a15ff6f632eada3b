/*
 * Checks request and response envelopes and turns them to and from JSON. Both Validate methods
 * start with the same envelope check, which proves that the operation is known, and then choose
 * payload or result rules by its name; the first failure is returned. The payload stays raw text
 * while the header is read and is decoded into a typed record just for checking. That record is
 * then dropped, so a caller that needs its values decodes the raw text again.
 */
#include "pkg/mobile/v1/envelope.hpp"

#include <array>

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "pkg/mobile/v1/decode.hpp"
#include "pkg/mobile/v1/payloads.hpp"
#include "pkg/mobile/v1/results.hpp"
#include "pkg/mobile/v1/values.hpp"

namespace torvex::mobile::v1 {
namespace {

// A new operation needs an entry here and a branch in ValidatePayload, where it would otherwise be
// read as a desktop join.
constexpr std::array<std::string_view, 9> kOperations = {
    kListRepositories, kRefreshManifest, kListDirectory,      kReadObject,        kUploadObject,
    kUploadTree,       kListDrawers,     kGetOperationStatus, kRequestDesktopJoin};

base::Error Fixed(std::string_view text) { return base::Error::New(std::string(text)); }

// Nothing is left to check for these two, since the strict decode has already refused undeclared
// members.
base::Error CheckPayload(const ListRepositoriesPayload&) { return {}; }
base::Error CheckPayload(const ListDrawersPayload&) { return {}; }

base::Error CheckPayload(const RefreshManifestPayload& p) {
  if (base::Error err = requireRepoID(p.repo_id)) return err;
  if (p.known_view_generation < 0 || p.known_repo_revision < 0) {
    return Fixed("known_view_generation and known_repo_revision cannot be negative");
  }
  return {};
}

base::Error CheckPayload(const ListDirectoryPayload& p) {
  if (base::Error err = requireRepoID(p.repo_id)) return err;
  // The last argument permits the empty path of a root listing; ReadObject passes false and gets
  // "path is required" instead.
  if (base::Error err = validateRelPath("path", p.path, true)) return err;
  if (p.revision < 0) return Fixed("revision cannot be negative");
  return {};
}

base::Error CheckPayload(const ReadObjectPayload& p) {
  if (base::Error err = requireRepoID(p.repo_id)) return err;
  return validateRelPath("path", p.path, false);
}

// The order decides which error a payload with several faults reports: a bad filename is named
// even when the digest is missing too.
base::Error CheckPayload(const UploadObjectPayload& p) {
  if (base::Error err = requireRepoID(p.repo_id)) return err;
  if (base::Error err = validateRelPath("parent_path", p.parent_path, true)) return err;
  if (base::Error err = validateFilename(p.filename)) return err;
  if (p.size < 0) return Fixed("upload size cannot be negative");
  if (base::Error err = validateSHA256(p.sha256)) return err;
  if (p.observed_revision < 0) return Fixed("observed_revision cannot be negative");
  return {};
}

base::Error CheckPayload(const UploadTreePayload& p) {
  if (base::Error err = requireRepoID(p.repo_id)) return err;
  // Stricter than a single upload, whose parent may be empty: "mobile-uploads" and paths below it
  // pass, while "mobile-uploads-old" is refused.
  if (base::Error err = requireMobileUploadsParent(p.parent_path)) return err;
  // Zero files are refused but zero bytes are not, so a tree of empty files passes.
  if (p.file_count < 1) return Fixed("file_count must be at least 1");
  if (p.size < 0) return Fixed("upload size cannot be negative");
  return validateSHA256(p.sha256);
}

base::Error CheckPayload(const OperationStatusPayload& p) {
  return validateUUID("target_request_id", p.target_request_id);
}

base::Error CheckPayload(const RequestDesktopJoinPayload& p) { return validateJoinEmail(p.email); }

// The record type selects the CheckPayload overload. Decode errors gain the operation as a prefix,
// as in "READ_OBJECT payload: ...", while rule failures such as "repo_id is invalid" are returned
// bare.
template <class P>
base::Error DecodeAndCheckPayload(std::string_view operation, std::string_view payload) {
  P record;
  if (base::Error err = decodeStrict(payload, record)) {
    return base::Wrapf(err, "{} payload: {}", operation);
  }
  return CheckPayload(record);
}

// The operation must already have passed IsOperation, because the last line treats whatever
// matched no branch as a desktop join.
base::Error ValidatePayload(std::string_view operation, std::string_view payload) {
  if (operation == kListRepositories) {
    return DecodeAndCheckPayload<ListRepositoriesPayload>(operation, payload);
  }
  if (operation == kRefreshManifest) {
    return DecodeAndCheckPayload<RefreshManifestPayload>(operation, payload);
  }
  if (operation == kListDirectory) {
    return DecodeAndCheckPayload<ListDirectoryPayload>(operation, payload);
  }
  if (operation == kReadObject) return DecodeAndCheckPayload<ReadObjectPayload>(operation, payload);
  if (operation == kUploadObject) {
    return DecodeAndCheckPayload<UploadObjectPayload>(operation, payload);
  }
  if (operation == kUploadTree) return DecodeAndCheckPayload<UploadTreePayload>(operation, payload);
  if (operation == kListDrawers) {
    return DecodeAndCheckPayload<ListDrawersPayload>(operation, payload);
  }
  if (operation == kGetOperationStatus) {
    return DecodeAndCheckPayload<OperationStatusPayload>(operation, payload);
  }
  return DecodeAndCheckPayload<RequestDesktopJoinPayload>(operation, payload);
}

// Schema, request id and operation: the checks both envelopes begin with.
base::Error CheckEnvelope(std::string_view schema, std::string_view request_id,
                          std::string_view operation) {
  // The schema comes first, so a null header, whose members are all empty, is reported as
  // unsupported schema "".
  if (schema != kSchema) return base::Errorf("unsupported mobile schema {}", base::quote(schema));
  if (base::Error err = validateUUID("request_id", request_id)) return err;
  if (!IsOperation(operation)) {
    return base::Errorf("unsupported operation {}", base::quote(operation));
  }
  return {};
}

}  // namespace

bool IsOperation(std::string_view operation) {
  for (std::string_view known : kOperations) {
    if (operation == known) return true;
  }
  return false;
}

base::Error Request::Validate() const {
  if (base::Error err = CheckEnvelope(schema, request_id, operation)) return err;
  // A missing payload is empty text and fails the decode; "null" decodes to an empty record and
  // gets as far as that record's own checks.
  return ValidatePayload(operation, payload.text);
}

base::Error Response::Validate() const {
  if (base::Error err = CheckEnvelope(schema, request_id, operation)) return err;
  if (status == kStatusOk) {
    if (error) return Fixed("ok response cannot carry an error");
    return validateResult(operation, result.text);
  }
  if (status == kStatusError) {
    // The test for presence must stay first, as it guards the two dereferences after it.
    if (!error || base::IsBlank(error->code) || base::IsBlank(error->message)) {
      return Fixed("error response requires error code and message");
    }
    // The raw text is compared, so a literal null counts as no result, whereas even "{}" is
    // refused.
    if (!result.empty() && result.text != "null") {
      return Fixed("error response cannot carry a success result");
    }
    return {};
  }
  return base::Errorf("unsupported status {}", base::quote(status));
}

base::Result<Request> ParseRequest(std::string_view header) {
  Request request;
  if (base::Error err = decodeStrict(header, request)) return base::Fail(err);
  if (base::Error err = request.Validate()) return base::Fail(err);
  return request;
}

// Neither Encode validates, so a record that breaks the rules is still written; call Validate
// first.
base::Result<std::string> Encode(const Request& request) {
  return base::json::EncodeCompact(request, base::json::Html::kEscape);
}

base::Result<std::string> Encode(const Response& response) {
  return base::json::EncodeCompact(response, base::json::Html::kEscape);
}

base::Result<Response> NewSuccessRaw(std::string request_id, Operation operation,
                                     std::string result_json) {
  // The values are matched to Response's members by position, and several are strings, so a
  // swapped pair would still compile.
  Response response{std::string(kSchema),
                    std::move(request_id),
                    std::move(operation),
                    std::string(kStatusOk),
                    base::json::Raw(std::move(result_json)),
                    std::nullopt};
  // The result text is decoded strictly here, which catches a result that has another operation's
  // shape before it is sent.
  if (base::Error err = response.Validate()) return base::Fail(err);
  return response;
}

}  // namespace torvex::mobile::v1
