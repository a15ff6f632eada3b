/*
 * Takes one request frame from the input, routes it by operation name to the upload or download
 * service, and turns the outcome into reply frames. Until the request is parsed there is no
 * request id to echo, so failures up to there go back to the caller without a frame. After that a
 * failure becomes an "error" frame and Serve itself succeeds, except for GET_WINDOW, whose
 * failures are returned with no error frame.
 */
#include "internal/whaleworker/dispatcher.hpp"

#include <string>

#include "internal/whaleworker/errors.hpp"
#include "pkg/errcat/catalog.hpp"
#include "pkg/vadir/v1/frame.hpp"
#include "pkg/vadir/v1/request.hpp"

namespace torvex::whaleworker {

namespace v1 = vadir::v1;

namespace {

// Request id and operation are echoed from the request. Callers fill either `result` or `error`
// and pass nullopt for the other.
base::Error writeResponse(int out_fd, const v1::Request& request, std::string_view status,
                          std::optional<v1::Result> result, std::optional<v1::ErrorBody> error) {
  v1::Response response{std::string(v1::kSchema), request.request_id, request.operation,
                        std::string(status), std::move(result), std::move(error)};
  // Encoded in full before the write, so an encoding failure leaves the output untouched.
  base::Result<std::string> header = v1::EncodeResponse(response);
  if (!header) return base::Wrapf(header.error(), "marshal Vadir response: {}");
  return v1::WriteFrame(out_fd, v1::kResultMagic, *header);
}

base::Error writeError(int out_fd, const v1::Request& request, const base::Error& err) {
  return writeResponse(out_fd, request, v1::status::kError, std::nullopt, ErrorBodyFor(err));
}

// The returned error is that of writing the frame; the outcome's own error travels inside the
// frame.
base::Error answer(int out_fd, const v1::Request& request,
                   const std::pair<v1::Result, base::Error>& outcome) {
  if (outcome.second) return writeError(out_fd, request, outcome.second);
  return writeResponse(out_fd, request, v1::status::kOK, outcome.first, std::nullopt);
}

}  // namespace

// Matches by type or identity, so wrapping does not hide a cause: BusyError{3} wrapped in "claim"
// still gives vadir.path_busy with queue_position "3". Whatever matches no branch,
// ErrGenerationConflict included, keeps the general key. The text of `err` is not copied into the
// body.
v1::ErrorBody ErrorBodyFor(const base::Error& err) {
  std::string key = "vadir.operation_failed";
  std::map<std::string, std::string> details;
  if (const BusyError* busy = err.as<BusyError>()) {
    key = "vadir.path_busy";
    details["queue_position"] = std::to_string(busy->Position);
  } else if (err.is(ErrAccessDenied)) {
    key = "vadir.access_denied";
  } else if (err.is(ErrOffsetConflict)) {
    key = "vadir.offset_conflict";
  } else if (err.is(ErrDigestMismatch)) {
    key = "vadir.digest_mismatch";
  } else if (const InsufficientSpaceError* space = err.as<InsufficientSpaceError>()) {
    key = "vadir.insufficient_space";
    details["available_bytes"] = std::to_string(space->AvailableBytes);
    details["required_bytes"] = std::to_string(space->RequiredBytes);
  }
  errcat::Spec spec = errcat::SpecFor(key);
  return v1::ErrorBody{spec.Code, spec.Key, spec.Diagnostic, std::move(details)};
}

base::Error Dispatcher::Serve(const base::Context& ctx, int in_fd, int out_fd) const {
  // The reader may already hold payload bytes that follow the header, so an upload must go on
  // reading from `in`, not from `in_fd`.
  v1::BufferedReader in(in_fd);
  // The request is read inside the storage gate: a client that stalls
  // before its header is complete must not hold the gate for ever.
  in.SetIdleLimit(static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(IdleLimit).count()));
  base::Result<std::string> header = v1::ReadHeader(in, v1::kRequestMagic);
  if (!header) return header.error();
  base::Result<v1::Request> parsed = v1::ParseRequest(*header);
  if (!parsed) return parsed.error();
  const v1::Request& request = *parsed;
  const std::string& op = request.operation;

  // Both pointers may be null, so this check has to come before the calls below.
  if (op == v1::op::kPutWindow || op == v1::op::kPutStatus || op == v1::op::kPutCommit) {
    if (!Service) return writeError(out_fd, request, base::Error::New("Vadir PUT service is incomplete"));
  } else if (!Get) {
    if (op == v1::op::kGetWindow) return base::Error::New("Vadir GET service is incomplete");
    return writeError(out_fd, request, base::Error::New("Vadir GET service is incomplete"));
  }

  if (op == v1::op::kPutWindow) {
    // The callback sends the "continue" frame while the service runs; the final "ok" or "error"
    // frame follows from answer().
    auto outcome = Service->ServeWindow(
        ctx, ClientID, in,
        [&](const v1::Result& result) {
          return writeResponse(out_fd, request, v1::status::kContinue, result, std::nullopt);
        },
        request);
    return answer(out_fd, request, outcome);
  }
  if (op == v1::op::kPutStatus) return answer(out_fd, request, Service->Status(ctx, ClientID, request.identity));
  if (op == v1::op::kPutCommit) return answer(out_fd, request, Service->Commit(ctx, ClientID, request.identity));
  if (op == v1::op::kGetDiscover) return answer(out_fd, request, Get->Discover(ctx, ClientID, request));
  if (op == v1::op::kGetQuote) return answer(out_fd, request, Get->Quote(ctx, ClientID, request));
  if (op == v1::op::kGetRelease) return answer(out_fd, request, Get->Release(ctx, ClientID, request));
  // GET_WINDOW: no frame on failure; the client sees the session end.
  auto outcome = Get->ServeWindow(
      ctx, ClientID, request, [&](const v1::Result& result, const FileWindow& window) -> base::Error {
        if (base::Error err =
                writeResponse(out_fd, request, v1::status::kOK, result, std::nullopt)) {
          return err;
        }
        // The header has already announced the size, so a short copy is a failure even without an
        // error: 40 of 50 bytes gives ErrUnexpectedEOF.
        auto [copied, err] = CopyOut(window.fd, window.offset, window.size, out_fd, IdleLimit);
        if (err || copied != window.size) {
          return base::Wrapf(err ? err : v1::ErrUnexpectedEOF,
                             "stream Vadir GET window after {} of {} bytes: {}", copied,
                             window.size);
        }
        return {};
      });
  // The result was already sent by the callback, so only the error is left to report.
  return outcome.second;
}

}  // namespace torvex::whaleworker
