// Feeds arbitrary bytes to the mobile request reader: as a whole frame, or
// (chosen by the first byte) as the header of a well-formed frame, read in
// pieces of a size the first byte also picks. A header that reads is parsed
// as a request and checked as a response; a request that parses must encode
// and parse again to the same request, and the response verdict must
// survive a round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bufio.hpp"
#include "pkg/mobile/v1/decode.hpp"
#include "pkg/mobile/v1/envelope.hpp"
#include "pkg/mobile/v1/frame.hpp"

namespace {

namespace v1 = torvex::mobile::v1;
namespace base = torvex::base;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mobile_frame_fuzz: %s\n", what);
    std::abort();
  }
}

std::string TextOf(const base::Error& err) { return err ? err.text() : ""; }

base::ByteSource MemorySource(std::string_view bytes, std::size_t piece) {
  return [bytes, piece](char* out, std::size_t size) mutable -> base::Result<std::size_t> {
    const std::size_t n = std::min({size, piece, bytes.size()});
    bytes.copy(out, n);
    bytes.remove_prefix(n);
    return n;
  };
}

void CheckRequest(const std::string& header) {
  base::Result<v1::Request> request = v1::ParseRequest(header);
  if (!request) return;
  base::Result<std::string> encoded = v1::Encode(*request);
  Check(encoded.has_value(), "a parsed request does not encode");
  base::Result<v1::Request> again = v1::ParseRequest(*encoded);
  Check(again.has_value(), "an encoded request does not parse");
  Check(again->schema == request->schema && again->request_id == request->request_id &&
            again->operation == request->operation,
        "envelope changed through a round trip");
  base::Result<std::string> encoded_again = v1::Encode(*again);
  Check(encoded_again && *encoded_again == *encoded, "second encoding differs");
}

void CheckResponse(const std::string& header) {
  v1::Response response;
  if (v1::decodeStrict(header, response)) return;
  const base::Error verdict = response.Validate();
  base::Result<std::string> encoded = v1::Encode(response);
  if (!encoded) return;  // a raw member the writer refuses
  v1::Response again;
  Check(!v1::decodeStrict(*encoded, again), "an encoded response does not decode");
  Check(TextOf(again.Validate()) == TextOf(verdict), "response verdict changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input;
  if (mode & 1) {
    input = std::string(v1::kRequestMagic) + "\n" + std::to_string(rest.size()) + "\n";
    input.append(rest);
  } else {
    input.assign(rest);
  }
  const std::size_t piece = 1 + (mode >> 1) % 64;
  base::BufferedReader reader(MemorySource(input, piece), v1::kReaderBufferBytes);
  base::Result<std::string> header = v1::ReadHeader(reader, v1::kRequestMagic, v1::kMaxHeaderBytes);
  if (!header) return 0;
  if (mode & 1) Check(*header == rest, "a well-formed frame read back differently");
  CheckRequest(*header);
  CheckResponse(*header);
  return 0;
}
