// A scripted public share authority for tests of the link web program: it
// listens on the backchannel socket as the authority does (0660, the group
// _torvex-public) and answers each connection with the bytes of
// <answers>/<route>, the route's slashes turned into "_" ("v1_entry",
// "v1_fetch"), or 404 when there is none, then closes it. Each request's
// route is appended to <seen> as one line before it is answered.
// A request naming an upload ("upload_id" in its body) is answered from
// <answers>/<route>@<upload id> when that file exists.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "public-shares/backchannel/socket.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: links_authority_standin <socket> <answers> <seen>\n");
    return 64;
  }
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
    torvex::base::Fd conn(fd);
    const std::string request = ReadRequest(fd);
    if (request.empty()) continue;
    const std::size_t sp = request.find(' ');
    const std::string route = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    std::ofstream(argv[3], std::ios::app) << route << "\n" << std::flush;
    (void)torvex::base::WriteAll(fd, Answer(argv[2], route, UploadID(request)));
  }
}
