// A response that keeps what a handler answered, for tests.
#pragma once

#include <string>
#include <string_view>

#include "base/http.hpp"

namespace torvex::publicshares::web {

class Recorder final : public base::HTTPResponse {
 public:
  base::HTTPHeader& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view bytes) override;
  base::Error Flush() override { return {}; }
  void Abort() override { aborted = true; }

  int status = 0;          // 0 until a head was sent
  int heads = 0;           // WriteHeader calls that sent a head
  base::HTTPHeader sent;   // the header as it was when the head went out
  std::string body;
  bool aborted = false;

 private:
  base::HTTPHeader header_;
};

// A request as FastCGI would hand it on: `target` is path and query.
base::HTTPRequest testRequest(std::string method, const std::string& target,
                              std::string remote = "192.0.2.10");

// Gives `r` the body `body` sent as `content_type`.
void setBody(base::HTTPRequest& r, std::string content_type, std::string body);

}  // namespace torvex::publicshares::web
