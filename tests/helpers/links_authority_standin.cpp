// A scripted public share authority for tests of the link web program: it
// listens on the backchannel socket as the authority does (0660, the group
// _torvex-public) and answers each connection with the bytes of
// <answers>/<route>, the route's slashes turned into "_" ("v1_entry",
// "v1_fetch"), or 404 when there is none, then closes it. Each request's
// route is appended to <seen> as one line before it is answered.
//
// A control file <answers>/leaf_<public id> makes the object's check and
// fetch answers instead ("name=value" lines, read afresh per request):
//   key=<cache key>  name=<display name>  size=<bytes>
//   status=<code>    the fetch's status instead of 200 (e.g. 503)
//   md5=<hex>        announced instead of the body's own digest
//   stall_at=<n>     after n body bytes wait until <answers>/<stall_until>
//                    exists, or stall_seconds have passed
//   short=<n>        send only n body bytes, then close
// The body's bytes are those of standin_wire.hpp.
//
// A request naming an upload ("upload_id" in its body) is answered from
// <answers>/<route>@<upload id> when that file exists.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/backchannel/socket.hpp"
#include "tests/helpers/standin_wire.hpp"

namespace {

constexpr const char* kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
    "Connection: close\r\n\r\n{}";

// The request head and its body, read within 5 s; empty when it did not come.
std::string ReadRequest(int fd) {
  std::string in;
  std::size_t want = std::string::npos;
  char buf[8192];
  while (want == std::string::npos || in.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    in.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = in.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::string head = in.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const std::size_t cl = head.find("\r\ncontent-length:");
      want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17)));
    }
  }
  return in;
}

// The request's "upload_id" when it is a lower-case UUID, else empty.
std::string UploadID(const std::string& request) {
  constexpr std::string_view kMember = "\"upload_id\":\"";
  const std::size_t at = request.find(kMember);
  if (at == std::string::npos) return "";
  const std::string id = request.substr(at + kMember.size(), 36);
  const bool uuid =
      id.size() == 36 && id.find_first_not_of("0123456789abcdef-") == std::string::npos;
  return uuid ? id : "";
}

std::string Answer(const std::string& answers, const std::string& route,
                   const std::string& upload_id) {
  std::string name = route;
  name.erase(0, name.find_first_not_of('/'));
  std::replace(name.begin(), name.end(), '/', '_');
  if (name.empty() || name.find("..") != std::string::npos) return kNotFound;
  if (!upload_id.empty() && std::ifstream(answers + "/" + name + "@" + upload_id)) {
    name += "@" + upload_id;
  }
  std::ifstream in(answers + "/" + name, std::ios::binary);
  if (!in) return kNotFound;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A check or fetch request as the link service sends it.
struct objectQuery {
  torvex::publicshares::authority::ObjectRequest Object;

  static auto json_members() {
    using torvex::base::json::Member;
    return std::tuple{Member("object", &objectQuery::Object)};
  }
};

std::map<std::string, std::string> ReadControls(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::int64_t Number(const std::map<std::string, std::string>& c, const std::string& name,
                    std::int64_t fallback) {
  const auto it = c.find(name);
  return it == c.end() ? fallback : std::stoll(it->second);
}

constexpr std::size_t kChunk = 1 << 20;

// The digest of a generated body of `size` bytes, kept per size.
std::string GeneratedMD5(std::int64_t size) {
  static std::mutex mu;
  static std::map<std::int64_t, std::string> known;
  {
    const std::lock_guard lock(mu);
    if (auto it = known.find(size); it != known.end()) return it->second;
  }
  torvex::base::Md5Hasher md5;
  std::string buf(kChunk, '\0');
  for (std::int64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - at));
    torvex::e2e::StandInBody(at, n, buf.data());
    md5.update(std::string_view(buf.data(), n));
    at += static_cast<std::int64_t>(n);
  }
  std::string hex = torvex::base::HexEncode(torvex::base::AsBytes(md5.finish()));
  const std::lock_guard lock(mu);
  known[size] = hex;
  return hex;
}

// Answers a check or fetch of an object with a control file; false when
// the object has none.
bool AnswerLeaf(int fd, const std::string& answers, const std::string& route,
                const std::string& request) {
  if (route != "/v1/check" && route != "/v1/fetch") return false;
  objectQuery query;
  const torvex::publicshares::authority::ObjectRequest& q = query.Object;
  const std::size_t body = request.find("\r\n\r\n");
  if (body == std::string::npos ||
      torvex::base::json::Decode(std::string_view(request).substr(body + 4), query,
                                 torvex::base::json::Mode::kLenient) ||
      q.PublicID.empty() ||
      q.PublicID.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) {
    return false;
  }
  const std::map<std::string, std::string> c = ReadControls(answers + "/leaf_" + q.PublicID);
  if (c.empty()) return false;
  const std::string key = c.count("key") ? c.at("key") : "";
  const std::string name = c.count("name") ? c.at("name") : "";
  if (route == "/v1/check") {
    const torvex::publicshares::authority::ObjectPermit permit{key, name, q.Revision};
    (void)torvex::base::WriteAll(
        fd, torvex::e2e::JsonAnswer(200, torvex::base::json::EncodeCompact(permit).value()));
    return true;
  }
  const std::int64_t status = Number(c, "status", 200);
  if (status != 200) {
    (void)torvex::base::WriteAll(fd, torvex::e2e::JsonAnswer(static_cast<int>(status), "{}"));
    return true;
  }
  const std::int64_t size = Number(c, "size", 0);
  const std::string md5 = c.count("md5") ? c.at("md5") : GeneratedMD5(size);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(size) + "\r\nX-Torvex-Cache-Key: " + key + "\r\nX-Torvex-Display-Name: " +
      torvex::base::Base64URLEncode(name, torvex::base::Padding::kWithout) +
      "\r\nX-Torvex-MD5: " + md5 + "\r\nX-Torvex-Revision: " + std::to_string(q.Revision) +
      "\r\nConnection: close\r\n\r\n";
  if (torvex::base::WriteAll(fd, head)) return true;
  const std::int64_t end = std::min(size, Number(c, "short", size));
  const std::int64_t stall_at = Number(c, "stall_at", -1);
  std::string buf(kChunk, '\0');
  for (std::int64_t at = 0; at < end;) {
    if (at == stall_at) {
      const std::string until = answers + "/" + (c.count("stall_until") ? c.at("stall_until") : "");
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(Number(c, "stall_seconds", 60));
      while (std::chrono::steady_clock::now() < give_up &&
             (!c.count("stall_until") || ::access(until.c_str(), F_OK) != 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::int64_t stop = end;
    if (stall_at > at && stall_at < stop) stop = stall_at;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, stop - at));
    torvex::e2e::StandInBody(at, n, buf.data());
    if (torvex::base::WriteAll(fd, std::string_view(buf.data(), n))) return true;
    at += static_cast<std::int64_t>(n);
  }
  return true;
}

std::mutex seen_mu;  // one line at a time into <seen>

void Serve(torvex::base::Fd conn, const std::string& answers, const std::string& seen) {
  const int fd = conn.get();
  const std::string request = ReadRequest(fd);
  if (request.empty()) return;
  const std::size_t sp = request.find(' ');
  const std::string route = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
  {
    const std::lock_guard lock(seen_mu);
    std::ofstream(seen, std::ios::app) << route << "\n" << std::flush;
  }
  if (AnswerLeaf(fd, answers, route, request)) return;
  (void)torvex::base::WriteAll(fd, Answer(answers, route, UploadID(request)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: links_authority_standin <socket> <answers> <seen>\n");
    return 64;
  }
  // A visitor that goes away mid-body must not end the stand-in.
  ::signal(SIGPIPE, SIG_IGN);
  using torvex::publicshares::backchannel::ListenUnix;
  torvex::base::Result<torvex::publicshares::backchannel::Listening> l =
      ListenUnix(argv[1], "_torvex-public");
  if (!l) {
    std::fprintf(stderr, "links_authority_standin: %s\n", l.error().text().c_str());
    return 1;
  }
  std::fprintf(stderr, "links_authority_standin: listening\n");
  for (;;) {
    const int fd = ::accept4(l->listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "links_authority_standin: accept: %s\n", std::strerror(errno));
      return 1;
    }
    // Each connection on its own, so that a stalled body holds up no other.
    std::thread(Serve, torvex::base::Fd(fd), std::string(argv[2]), std::string(argv[3])).detach();
  }
}
