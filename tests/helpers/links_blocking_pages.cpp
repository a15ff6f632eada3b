// torvex-links with test pages in place of the link pages, for the
// lifecycle tests: "/block?<file>" answers its head, then waits (at most
// 30 s) until <file> exists before it ends; "/throw-after-status" and
// "/throw" fail after and before writing; anything else is "ok".
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "public-shares/linkservice/service.hpp"

namespace ls = torvex::publicshares::linkservice;

namespace {

void pages(torvex::base::HTTPRequest& r, torvex::base::HTTPResponse& w) {
  if (r.path == "/block") {
    w.header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write("started\n");
    (void)w.Flush();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st {};
    while (::stat(r.raw_query.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)w.Write("done\n");
    return;
  }
  if (r.path == "/throw-after-status") {
    w.WriteHeader(200);
    (void)w.Flush();
    throw std::runtime_error("secret-panic-value");
  }
  if (r.path == "/throw") {
    w.header().Set("X-Test", "set before the failure");
    throw std::runtime_error("secret-panic-value");
  }
  if (r.path == "/abort") {
    w.WriteHeader(200);
    (void)w.Write("partial");
    (void)w.Flush();
    w.Abort();
    return;
  }
  if (r.uri.rfind("/echo", 0) == 0) {
    std::string out = "method=" + r.method + "\nuri=" + r.uri + "\npath=" + r.path +
                      "\nquery=" + r.raw_query + "\nremote=" + r.RemoteAddr() +
                      "\nlength=" + std::to_string(r.content_length) + "\n";
    for (const auto& [name, value] : r.header.lines()) out += name + ": " + value + "\n";
    torvex::base::Result<std::string> body = torvex::base::ReadBody(r, 1 << 20);
    out += "body=" + (body ? *body : body.error().text()) + "\n";
    (void)w.Write(out);
    return;
  }
  (void)w.Write("ok\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ls::Main(args, std::cout, std::cerr, [](const ls::Runtime&) { return pages; });
}
