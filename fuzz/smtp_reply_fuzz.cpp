// Feeds arbitrary relay output to the SMTP reply reader, in pieces of the
// sizes the input's first byte picks, and checks every reply it accepts:
// at most 64 lines, one code of three digits, texts without line ends.
// The same bytes also go through the EHLO capability parser.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/smtpsubmit/client.hpp"
#include "pkg/smtpsubmit/error.hpp"

namespace {

using torvex::base::Error;
using torvex::base::Result;
using torvex::base::SteadyTime;

// The relay's bytes, handed out `chunk` at a time; written bytes vanish.
class MemoryStream : public torvex::smtpsubmit::Stream {
 public:
  MemoryStream(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Result<std::size_t> read_some(char* buf, std::size_t size, SteadyTime) override {
    if (data_.empty()) return torvex::base::Fail(Error::New("EOF"));
    const std::size_t n = std::min({size, chunk_, data_.size()});
    data_.copy(buf, n);
    data_.remove_prefix(n);
    return n;
  }
  Error write_all(std::string_view, SteadyTime) override { return {}; }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64 * 257;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    MemoryStream stream(input, chunk);
    torvex::smtpsubmit::client c(stream, std::chrono::seconds(1));
    for (int replies = 0; replies < 1000; ++replies) {
      Result<torvex::smtpsubmit::Reply> reply = c.readResponse();
      if (!reply) {
        const bool protocol = reply.error().as<torvex::smtpsubmit::protocolError>() != nullptr;
        Check(protocol || reply.error().text() == "EOF");
        break;
      }
      Check(reply->code >= 0 && reply->code <= 999);
      Check(!reply->lines.empty() && reply->lines.size() <= 64);
      for (const std::string& line : reply->lines) {
        Check(line.size() <= torvex::smtpsubmit::kReaderSize - 6);
        Check(line.find('\n') == std::string::npos);
      }
    }
  }
  {
    MemoryStream stream(input, chunk);
    torvex::smtpsubmit::client c(stream, std::chrono::seconds(1));
    Result<torvex::smtpsubmit::Capabilities> caps = c.ehlo("fuzz.example");
    if (caps) {
      for (const auto& [key, value] : *caps) {
        Check(!key.empty() && key.find_first_of(" \t") == std::string::npos);
        (void)torvex::smtpsubmit::capabilityContains(*caps, key, "PLAIN");
      }
    }
  }
  return 0;
}
