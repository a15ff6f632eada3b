// Feeds arbitrary bytes to the backchannel server as one connection's
// input (any number of requests, pipelined), against a fake authority that
// answers everything. Every answer must be a whole HTTP/1.1 status line with
// "no-store", only 200, 404 or 503, and every staged download must be gone
// once the connection is done.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.hpp"
#include "public-shares/backchannel/authority_testing.hpp"
#include "public-shares/backchannel/http_server.hpp"

namespace {

namespace bc = torvex::publicshares::backchannel;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "backchannel_request_fuzz: %s\n", what);
    std::abort();
  }
}

struct Fixture {
  Fixture() { authority.staging = torvex::fuzz::scratchDir("backchannel-fuzz-"); }
  bc::testing::FakeAuthority authority;
  bc::FetchSlots slots{2};
  bc::Server server{&authority, &slots};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string out =
      bc::ServeBytes([](const torvex::base::Context& ctx, const bc::Request& r,
                        bc::ResponseWriter& w) { f.server.ServeHTTP(ctx, r, w); },
                     raw);
  for (std::size_t at = 0; at < out.size();) {
    Check(out.compare(at, 9, "HTTP/1.1 ") == 0, "an answer without a status line");
    const std::string status = out.substr(at + 9, 3);
    Check(status == "200" || status == "404" || status == "503", "an unexpected status");
    const std::size_t head_end = out.find("\r\n\r\n", at);
    Check(head_end != std::string::npos, "an answer without the end of its header");
    const std::string head = out.substr(at, head_end - at);
    Check(head.find("\r\nCache-Control: no-store\r\n") != std::string::npos, "no no-store");
    const std::size_t length_at = head.find("\r\nContent-Length: ");
    Check(length_at != std::string::npos, "no Content-Length");
    const std::size_t length = std::stoul(head.substr(length_at + 18));
    at = head_end + 4 + length;
    Check(at <= out.size(), "an answer shorter than its Content-Length");
  }
  Check(std::filesystem::is_empty(f.authority.staging), "a staged download was left behind");
  return 0;
}
