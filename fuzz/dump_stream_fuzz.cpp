// Feeds arbitrary bytes to the dump stream framing scan as a carrier's dump
// reaches it: the scan must give the same answer however the stream is cut
// into reads, and a range it reports is ordered and above r0.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pkg/repoworker/dump_stream.hpp"

namespace base = torvex::base;
namespace repoworker = torvex::repoworker;

namespace {

base::ByteSource Chunks(std::string_view data, std::size_t chunk) {
  auto at = std::make_shared<std::size_t>(0);
  return [data, chunk, at](char* buf, std::size_t size) -> base::Result<std::size_t> {
    const std::size_t n = std::min({size, data.size() - *at, chunk});
    std::memcpy(buf, data.data() + *at, n);
    *at += n;
    return n;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<repoworker::revisionSpan> whole = repoworker::revisionRange(Chunks(text, size + 1));
  base::Result<repoworker::revisionSpan> bytewise = repoworker::revisionRange(Chunks(text, 3));
  torvex::fuzz::check(static_cast<bool>(whole) == static_cast<bool>(bytewise),
                      "verdict depends on read sizes");
  if (!whole) {
    torvex::fuzz::check(whole.error().text() == bytewise.error().text(),
                        "error depends on read sizes");
    return 0;
  }
  torvex::fuzz::check(whole->first == bytewise->first && whole->last == bytewise->last,
                      "range depends on read sizes");
  torvex::fuzz::check(whole->first >= 1 && whole->first <= whole->last, "range out of order");
  return 0;
}
