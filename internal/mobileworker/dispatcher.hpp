// One mobile request per process: read the request frame, admit writing
// operations through the storage write gate, run the handler, and answer
// with exactly one response frame, a failure as a dotted code and message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "internal/mobileworker/appender.hpp"
#include "internal/mobileworker/browser.hpp"
#include "internal/mobileworker/interfaces.hpp"
#include "internal/mobileworker/read_spool.hpp"
#include "pkg/mobile/v1/envelope.hpp"
#include "pkg/mobile/v1/results.hpp"

namespace torvex::mobileworker {

// Runs an operation inside the storage write gate.
using WriteAdmission = std::function<base::Error(const base::Context& ctx,
                                                 const std::function<base::Error()>& operation)>;

// "download stalled: no byte moved"
extern const base::Error errDownloadStalled;

// How long a download may move no byte before it ends: a device that stops
// reading must not keep the write gate's shared lock for good.
inline constexpr base::Duration kDownloadStallLimit = std::chrono::minutes(3);

struct Dispatcher {
  std::shared_ptr<const mobileworker::Browser> Browser;
  std::shared_ptr<const mobileworker::Appender> Appender;
  std::shared_ptr<const JoinRequester> Joiner;  // may be null
  std::string ClientID;
  SpaceCheck readSpace;                // may be unset
  std::int64_t MaxReadSpoolBytes = 0;  // 0: no budget
  WriteAdmission WithWrites;           // may be unset
  base::Duration DownloadStallLimit = kDownloadStallLimit;

  // Serves the one request on `in`, answering on the descriptor `out`.
  // No error: a response frame was written completely.
  base::Error Serve(const base::Context& ctx, const base::ByteSource& in, int out) const;

  base::Error serveRequest(const base::Context& ctx, base::BufferedReader& in, int out,
                           const mobile::v1::Request& request) const;
  [[nodiscard]] mobile::v1::OperationStatusResult status(const base::Context& ctx,
                                                         std::string_view target) const;

  template <class T>
  base::Error writeOK(int out, const T& result, std::string_view payload,
                      const mobile::v1::Request& request) const {
    return finishOK(out, mobile::v1::NewSuccess(request.request_id, request.operation, result),
                    payload, request);
  }
  base::Error writeError(int out, const base::Error& err,
                         const mobile::v1::Request& request) const;
  base::Error writeErrorBody(int out, std::string_view code, std::string_view message,
                             const mobile::v1::Request& request) const;
  base::Error writeResponse(int out, std::string_view payload,
                            const mobile::v1::Response& response) const;

 private:
  base::Error finishOK(int out, const base::Result<mobile::v1::Response>& response,
                       std::string_view payload, const mobile::v1::Request& request) const;
  base::Error readObject(const base::Context& ctx, int out,
                         const mobile::v1::Request& request) const;
  void logFailure(const mobile::v1::Request& request, const base::Error& err) const;
};

// The code and message an error is answered with.
struct ErrorAnswer {
  std::string_view code;
  std::string_view message;
};
ErrorAnswer errorAnswer(const base::Error& err, std::string_view operation);

// Sends `size` bytes of `file` from its offset 0 to `out`, failing when no
// byte moves for `stall_limit` or `ctx` ends; a file shorter than `size`
// is an error.
base::Error copyDownload(const base::Context& ctx, int file, int out, std::int64_t size,
                         base::Duration stall_limit);

}  // namespace torvex::mobileworker
