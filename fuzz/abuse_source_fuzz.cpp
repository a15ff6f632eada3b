// The source address of a request. Lines of the input: the remote address,
// the remote port, then each further line one X-Forwarded-For header line.
// The guard trusts 127.0.0.1 and 2001:db8::1. A usable source must be a
// canonical address that is no trusted proxy, not unspecified, not multicast.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "public-shares/abuse/address.hpp"
#include "public-shares/abuse/guard.hpp"

namespace {

namespace abuse = torvex::publicshares::abuse;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "abuse_source_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<abuse::Guard> guard = *abuse::Guard::New({"127.0.0.1", "2001:db8::1"});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  torvex::base::HTTPRequest r;
  int line = 0;
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    const std::string_view part = in.substr(0, nl);
    if (line == 0) {
      r.remote_address = part;
    } else if (line == 1) {
      r.remote_port = part;
    } else {
      r.header.Add("X-Forwarded-For", std::string(part));
    }
    ++line;
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  std::optional<std::string> source = guard->Source(r);
  if (source) {
    std::optional<abuse::Address> a = abuse::ParseAddress(*source);
    Check(a && a->text() == *source, "source is not canonical");
    Check(!a->unspecified() && !a->multicast(), "unusable source accepted");
    Check(*source != "127.0.0.1" && *source != "2001:db8::1", "a trusted proxy behind a proxy");
  }
  return 0;
}
