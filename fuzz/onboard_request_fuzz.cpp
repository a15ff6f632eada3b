// Feeds arbitrary bytes to the onboard request reader, whole and in small
// pieces. A request it takes must read back the same from its own encoding,
// carry a request id that names one file, and both readings must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "fuzz/fuzz_check.hpp"
#include "pkg/onboarding/onboard_protocol.hpp"

namespace onboarding = torvex::onboarding;
using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<onboarding::OnboardRequest> whole =
      onboarding::DecodeOnboardRequestBytes(input);
  std::size_t at = 0;
  torvex::base::Result<onboarding::OnboardRequest> pieces = onboarding::DecodeOnboardRequest(
      [&](char* buf, std::size_t n) -> torvex::base::Result<std::size_t> {
        const std::size_t take = std::min({n, std::size_t{5}, input.size() - at});
        input.copy(buf, take, at);
        at += take;
        return take;
      });
  check(at <= onboarding::kOnboardRequestLimit, "read past the limit");
  check(bool(whole) == bool(pieces), "whole and piecewise readings disagree");
  if (!pieces) return 0;
  check(*whole == *pieces, "whole and piecewise requests differ");
  const std::string& id = pieces->OnboardingRequestID;
  check(id.find('/') == std::string::npos && id.find('\0') == std::string::npos,
        "request id can leave its file name");
  check(bool(torvex::base::ParseUuidIdentifier(id)), "request id is not a UUID");
  torvex::base::Result<std::string> text = torvex::base::json::EncodeCompact(*pieces);
  check(bool(text), "encoding failed");
  torvex::base::Result<onboarding::OnboardRequest> again =
      onboarding::DecodeOnboardRequestBytes(*text);
  check(again && *again == *pieces, "request does not read back");
  return 0;
}
