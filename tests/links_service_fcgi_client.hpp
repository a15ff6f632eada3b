// A FastCGI client as a web server speaks it, for the link service tests:
// one connection, kept open between requests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::tests {

struct FCGIAnswer {
  std::string stdout_data;  // the CGI head and body as sent
  bool ended = false;       // an end record arrived
};

class FCGIClient {
 public:
  static base::Result<FCGIClient> Dial(const std::string& socket_path);

  // Sends one request (keep the connection) with these parameters and body.
  base::Error Send(const std::vector<std::pair<std::string, std::string>>& params,
                   const std::string& body = "");
  // Output records until `stop` appears in the output or the end record
  // comes; at most `bound`.
  base::Result<FCGIAnswer> Read(const std::string& stop = "",
                                base::Duration bound = std::chrono::seconds(20));
  // A GET of `uri`, read to its end.
  base::Result<FCGIAnswer> Get(const std::string& uri);

 private:
  explicit FCGIClient(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
  std::string pending_;
  FCGIAnswer answer_;
  int id_ = 0;
};

// Whether anything is at `path` (links not followed).
bool Exists(const std::string& path);
// Polls `done` every 10 ms for at most `bound`.
bool WaitUntil(const std::function<bool()>& done, base::Duration bound = std::chrono::seconds(20));
// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// The request parameters nginx would send for a GET of `uri`.
std::vector<std::pair<std::string, std::string>> GetParams(const std::string& uri);

}  // namespace torvex::tests
