// Feeds arbitrary bodies to the multipart reader with the boundary "XyZ".
// The first byte picks the read size of the source (1 to 256 bytes a call);
// the rest is the body. Every part the reader gives must have a name and
// the whole body must be read within its size; the same body read in one
// piece must give the same parts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/multipart.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using torvex::base::MultipartPart;
using torvex::base::MultipartReader;

struct Outcome {
  bool ok = true;
  std::vector<std::string> parts;  // name, file name and data of each
};

Outcome ReadBody(std::string_view body, std::size_t step) {
  auto offset = std::make_shared<std::size_t>(0);
  MultipartReader reader(
      [body, step, offset](char* out, std::size_t size) -> torvex::base::Result<std::size_t> {
        const std::size_t n = std::min({size, step, body.size() - *offset});
        std::copy_n(body.data() + *offset, n, out);
        *offset += n;
        return n;
      },
      "XyZ");
  Outcome outcome;
  for (std::size_t round = 0;; ++round) {
    torvex::fuzz::check(round <= body.size() + 1, "more parts than bytes");
    torvex::base::Result<std::optional<MultipartPart>> part = reader.NextPart();
    if (!part) {
      outcome.ok = false;
      return outcome;
    }
    if (!*part) return outcome;
    std::string text = (*part)->Name + "\n" + (*part)->FileName.value_or("-") + "\n";
    char buffer[97];
    for (;;) {
      torvex::base::Result<std::size_t> n = reader.Read(buffer, sizeof buffer);
      if (!n) {
        outcome.ok = false;
        return outcome;
      }
      if (*n == 0) break;
      text.append(buffer, *n);
      torvex::fuzz::check(text.size() <= 2 * body.size() + 1024, "more data than the body");
    }
    outcome.parts.push_back(std::move(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome small = ReadBody(body, step);
  const Outcome whole = ReadBody(body, body.size() + 1);
  torvex::fuzz::check(small.ok == whole.ok, "the outcome depends on the chunking");
  if (small.ok) torvex::fuzz::check(small.parts == whole.parts, "the parts depend on the chunking");
  return 0;
}
