// What wraps every request: the activity count that lets shutdown drain,
// and the guard that keeps a failing handler from taking the service down.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/http.hpp"
#include "public-shares/linkservice/fastcgi_server.hpp"
#include "public-shares/storage/activity.hpp"

namespace torvex::publicshares::linkservice {

// A response writer that remembers whether anything was written.
class trackedResponse final : public base::HTTPResponse {
 public:
  explicit trackedResponse(base::HTTPResponse& wrapped) : wrapped_(wrapped) {}

  base::HTTPHeader& header() override { return wrapped_.header(); }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view bytes) override;
  // Flushes where the wrapped writer can; a failure is not passed on.
  base::Error Flush() override;
  void Abort() override { wrapped_.Abort(); }

  [[nodiscard]] base::HTTPResponse& Unwrap() { return wrapped_; }
  [[nodiscard]] bool started() const { return started_; }

 private:
  base::HTTPResponse& wrapped_;
  bool started_ = false;
};

// The report of a failed request: "torvex-links: request panic;
// response_started=<true|false>" and up to 32 frames of the calling code,
// one "function:line" per line.
std::string panicFrames(bool started);

// A plain-text answer with `status` and `text`, as an error page.
void plainError(base::HTTPResponse& response, int status, std::string_view text);

// Counts the request in `activity` and runs it with the service context;
// once stopping has begun: 503 "service stopping".
HTTPHandler WithActivity(std::shared_ptr<storage::Activity> activity, base::Context service,
                         HTTPHandler next);

// Runs `next`; an exception escaping it costs that request only. Its text
// is never shown: `report` gets panicFrames, and the answer is 500
// "internal error" when nothing had been written, else nothing more.
HTTPHandler WithPanicGuard(HTTPHandler next, std::function<void(const std::string&)> report);

}  // namespace torvex::publicshares::linkservice
