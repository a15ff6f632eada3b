// The backchannel handler: checks each request's shape, asks the authority
// and turns the answer into HTTP. Every refusal looks the same: 404 "not
// found"; a download that cannot be staged, or finds no free slot, is 503.
#pragma once

#include <cstdint>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "public-shares/backchannel/protocol.hpp"

namespace torvex::publicshares::backchannel {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the HTTP layer read it.
struct Request {
  std::string method;
  std::string target;        // path and query as sent
  std::string content_type;  // the header's value; empty when absent
  std::string body;
};

// Where an answer goes. Each request gets exactly one Send or SendFile.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The status, the headers in order, a Content-Length and the body.
  virtual void Send(int status, const Headers& headers, std::string_view body) = 0;
  // The status and headers (Content-Length among them), then `size` bytes
  // read from `fd`; a failure to send ends the answer silently.
  virtual void SendFile(int status, const Headers& headers, int fd, std::int64_t size) = 0;
};

// The plain-text error answer: `headers` first, then Content-Type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff" and the
// text with a line feed.
void WriteError(ResponseWriter& w, int status, std::string_view text, Headers headers = {});

// Downloads staged at once; a request that finds none free is answered at
// once and never waits.
using FetchSlots = std::counting_semaphore<64>;

struct Server {
  const Authority* authority = nullptr;  // none: every request is refused
  FetchSlots* fetch_slots = nullptr;     // none: downloads are not limited

  void ServeHTTP(const base::Context& ctx, const Request& request, ResponseWriter& w) const;
};

// The path of a request target: up to "?" or "#".
std::string_view TargetPath(std::string_view target);

}  // namespace torvex::publicshares::backchannel
