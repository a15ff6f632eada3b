// Serving one request of a large-file transfer: the request frame from the
// input descriptor, routed to the upload or download service, the reply
// frames (and a download window's bytes) to the output descriptor. Failures
// reach the client only as catalogue entries, never as their own text.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "internal/whaleworker/get_service.hpp"
#include "internal/whaleworker/put_service.hpp"
#include "internal/whaleworker/stream_copy.hpp"
#include "pkg/vadir/v1/messages.hpp"

namespace torvex::whaleworker {

struct Dispatcher {
  std::shared_ptr<const PutService> Service;
  std::shared_ptr<const GetService> Get;
  std::string ClientID;
  base::Duration IdleLimit = kIdleLimit;  // of a download window's copy

  // One request. An error means no reply could be given (or a download
  // window failed): the caller ends with 65. An answered request, "error"
  // frames included, is no error.
  base::Error Serve(const base::Context& ctx, int in_fd, int out_fd) const;
};

// The error body the client sees for a failure.
vadir::v1::ErrorBody ErrorBodyFor(const base::Error& err);

}  // namespace torvex::whaleworker
