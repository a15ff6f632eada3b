// The HTTP request and response that a handler meets, whatever carries them
// (a FastCGI adapter, a test recorder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::base {

// Header lines in arrival order; names compared without regard to ASCII
// case. A name sent on two lines keeps both values.
class HTTPHeader {
 public:
  void Add(std::string name, std::string value);
  // Replaces every line of the name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, empty when there is none.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& lines() const {
    return lines_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

extern const Error ErrBodyTooLarge;  // "http: request body too large"

struct HTTPRequest {
  Context ctx = Background();
  std::string method;
  std::string uri;        // the request target as sent: path and query
  std::string path;       // its path, escapes decoded
  std::string raw_query;  // as sent after "?"
  HTTPHeader header;
  std::string remote_address;  // the peer's IP address as text
  std::string remote_port;
  std::int64_t content_length = -1;  // -1 when not told
  ByteSource body;                   // the body's bytes; none for an empty body

  // "host:port" with brackets around an IPv6 host; the host alone without
  // a port.
  [[nodiscard]] std::string RemoteAddr() const;
};

// At most `limit` bytes of the body; more gives ErrBodyTooLarge, and bytes
// past limit + 1 are never asked for.
Result<std::string> ReadBody(const HTTPRequest& request, std::size_t limit);

// The answer to one request. The first WriteHeader (or Write, which implies
// 200) fixes the status and sends the header as it stands; later calls of
// WriteHeader and later header changes have no effect.
class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;
  virtual HTTPHeader& header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Error Write(std::string_view bytes) = 0;
  // Passes on what was written so far.
  virtual Error Flush() = 0;
  // Ends the answer as broken: the peer sees an incomplete transfer, never
  // a complete one. Nothing is written after it.
  virtual void Abort() = 0;
};

// What carries a response: the head once, then body bytes.
class HTTPResponseSink {
 public:
  virtual ~HTTPResponseSink() = default;
  virtual Error SendHead(int status, const HTTPHeader& header) = 0;
  virtual Error SendBody(std::string_view bytes) = 0;
  virtual Error Flush() = 0;
  virtual void Abort() = 0;
};

// The one-status rule over a sink.
class SinkResponse final : public HTTPResponse {
 public:
  explicit SinkResponse(HTTPResponseSink& sink) : sink_(sink) {}

  HTTPHeader& header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view bytes) override;
  Error Flush() override;
  void Abort() override;

  // Sends the head (status 200) when nothing was written.
  Error Finish();
  [[nodiscard]] bool started() const { return status_ != 0; }
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] bool aborted() const { return aborted_; }

 private:
  HTTPResponseSink& sink_;
  HTTPHeader header_;
  int status_ = 0;
  Error head_error_;
  bool aborted_ = false;
};

}  // namespace torvex::base
