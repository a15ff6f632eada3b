/*
 * Records what a handler answers and builds requests to feed it. Like a real response, the
 * recorder fixes its status and headers at the first head and ignores later ones.
 */
#include "public-shares/web/recorder_testing.hpp"

#include <algorithm>
#include <memory>

#include "base/url.hpp"

namespace torvex::publicshares::web {

void Recorder::WriteHeader(int code) {
  if (status != 0 || aborted) return;
  status = code;
  ++heads;
  // A copy, so headers a handler sets after the head don't show up in `sent`.
  sent = header_;
}

base::Error Recorder::Write(std::string_view bytes) {
  if (aborted) return base::Error::New("response aborted");
  if (status == 0) WriteHeader(200);
  body.append(bytes);
  return {};
}

base::HTTPRequest testRequest(std::string method, const std::string& target, std::string remote) {
  base::HTTPRequest r;
  r.method = std::move(method);
  r.uri = target;
  auto q = target.find('?');
  // Without "?" q is npos and the whole target is the path.
  std::string escaped = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  auto decoded = base::PathUnescape(escaped);
  r.path = decoded ? *decoded : escaped;
  r.remote_address = std::move(remote);
  r.remote_port = "40000";
  return r;
}

void setBody(base::HTTPRequest& r, std::string content_type, std::string body) {
  r.header.Set("Content-Type", std::move(content_type));
  r.content_length = static_cast<std::int64_t>(body.size());
  // Shared, so copies of the reader continue from one position; once the string is empty, reads
  // return 0.
  auto rest = std::make_shared<std::string>(std::move(body));
  r.body = [rest](char* buf, std::size_t n) -> base::Result<std::size_t> {
    const std::size_t k = std::min(n, rest->size());
    rest->copy(buf, k);
    rest->erase(0, k);
    return k;
  };
}

}  // namespace torvex::publicshares::web
