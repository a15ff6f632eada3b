/*
 * Speaks the web server's side of FastCGI over a Unix stream socket and adds small polling and
 * text helpers for the tests. Dial connects, Send frames one request as records and writes it
 * whole, and Read gathers output until a stop text, the end record, a closed connection or the
 * time bound. The answer builds up inside the client across Read calls, so one request can be read
 * in stages. Send starts a new answer but keeps unread bytes, so read a request to its end before
 * sending the next one on that connection.
 */
#include "tests/links_service_fcgi_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace torvex::tests {

namespace {

constexpr unsigned char kBeginRequest = 1;
constexpr unsigned char kEndRequest = 3;
constexpr unsigned char kParams = 4;
constexpr unsigned char kStdin = 5;
constexpr unsigned char kStdout = 6;

// The header is eight bytes: version, type, id and content length with the high byte first, no
// padding, one reserved byte. The length has 16 bits, so content may not exceed 65535 bytes; 300
// bytes are written as 1 and 44.
std::string record(unsigned char type, int id, const std::string& content) {
  std::string out;
  out += static_cast<char>(1);
  out += static_cast<char>(type);
  out += static_cast<char>((id >> 8) & 0xff);
  out += static_cast<char>(id & 0xff);
  out += static_cast<char>((content.size() >> 8) & 0xff);
  out += static_cast<char>(content.size() & 0xff);
  out += '\0';
  out += '\0';
  return out + content;
}

// Lengths below 128 take one byte; larger ones take four, high byte first, with the top bit set as
// the marker. 300 becomes 0x80, 0, 1, 0x2c.
void length(std::string& out, std::size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(((n >> 24) & 0x7f) | 0x80);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

}  // namespace

base::Result<FCGIClient> FCGIClient::Dial(const std::string& socket_path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::SystemError("socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::SystemError("connect " + socket_path, errno));
  }
  return FCGIClient(std::move(fd));
}

base::Error FCGIClient::Send(const std::vector<std::pair<std::string, std::string>>& params,
                             const std::string& body) {
  ++id_;
  // Without this reset the next Read would see the previous request's `ended` and return that
  // answer at once.
  answer_ = {};
  // Responder role, keep the connection.
  std::string out = record(kBeginRequest, id_, std::string("\0\1\1\0\0\0\0\0", 8));
  std::string pairs;
  for (const auto& [name, value] : params) {
    length(pairs, name.size());
    length(pairs, value.size());
    pairs += name;
    pairs += value;
  }
  if (!pairs.empty()) out += record(kParams, id_, pairs);
  // An empty record closes the parameter stream; the one after the body does the same for standard
  // input, even when there is no body.
  out += record(kParams, id_, "");
  // Each piece stays well inside the 16-bit length: a body of 70000 bytes goes out as 32768, 32768
  // and 4464.
  for (std::size_t at = 0; at < body.size(); at += 32768) {
    out += record(kStdin, id_, body.substr(at, 32768));
  }
  out += record(kStdin, id_, "");
  std::string_view left = out;
  while (!left.empty()) {
    // A closed peer must give an error here, not a SIGPIPE that ends the test program. A short
    // write is normal, so the loop goes on with the rest.
    const ssize_t n = ::send(fd_.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SystemError("send", errno);
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<FCGIAnswer> FCGIClient::Read(const std::string& stop, base::Duration bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::size_t at = 0;
    // Only whole records are taken; a partial one stays in `pending_` until more bytes arrive.
    while (pending_.size() - at >= 8) {
      const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + at);
      const std::size_t content = (std::size_t{h[4]} << 8) | h[5];
      const std::size_t total = 8 + content + h[6];
      if (pending_.size() - at < total) break;
      if (h[1] == kStdout) answer_.stdout_data.append(pending_, at + 8, content);
      if (h[1] == kEndRequest) answer_.ended = true;
      at += total;
      if (answer_.ended) break;
    }
    pending_.erase(0, at);
    if (answer_.ended) return answer_;
    if (!stop.empty() && answer_.stdout_data.find(stop) != std::string::npos) return answer_;
    // Cut to whole milliseconds, so less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(base::Error::New("no FastCGI answer within the bound"));
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return base::Fail(base::SystemError("poll", errno));
    if (ready <= 0) continue;
    const std::size_t had = pending_.size();
    pending_.resize(had + (1 << 18));
    const ssize_t n = ::read(fd_.get(), pending_.data() + had, 1 << 18);
    // Shrunk to what arrived before the error check, so that filler bytes are never parsed as
    // records.
    pending_.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) return base::Fail(base::SystemError("read", errno));
    if (n == 0) return answer_;  // closed without an end record
  }
}

base::Result<FCGIAnswer> FCGIClient::Get(const std::string& uri) {
  if (base::Error e = Send(GetParams(uri))) return base::Fail(e);
  return Read();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The condition is tried before the clock, so one that already holds succeeds even with a zero
// bound.
bool WaitUntil(const std::function<bool()>& done, base::Duration bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A final line feed adds no empty line, but blank lines inside count: "a\n\nb" gives "a", "" and
// "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> GetParams(const std::string& uri) {
  const std::size_t q = uri.find('?');
  return {{"REQUEST_METHOD", "GET"},
          {"REQUEST_URI", uri},
          {"QUERY_STRING", q == std::string::npos ? "" : uri.substr(q + 1)},
          {"REMOTE_ADDR", "192.0.2.7"},
          {"REMOTE_PORT", "40000"},
          {"HTTP_HOST", "links.example"}};
}

}  // namespace torvex::tests
