// Feeds arbitrary bytes to the decoder of the deploy helper's answer. An
// answer it takes must match the request it answers and read back the same
// from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "pkg/deploy/protocol.hpp"

namespace deploy = torvex::deploy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const deploy::HelperRequest request{.Schema = std::string(deploy::kHelperSchema),
                                      .OperationID = "0b5f2c4e-8d7a-4b1e-9c3f-000000000001",
                                      .RequestID = "d0d0d0d0-0000-4000-8000-000000000001",
                                      .ClientID = "7a1c9e2b-3f4d-4c5a-8b6e-0d1f2a3b4c5d",
                                      .Action = std::string(deploy::kActionGenerateIdentity)};
  torvex::base::Result<deploy::HelperResponse> answer =
      deploy::decodeHelperResponse(input, request);
  if (!answer) return 0;
  if (answer->Status != "ok" || answer->OperationID != request.OperationID ||
      answer->RequestID != request.RequestID || !answer->Error.empty()) {
    std::abort();
  }
  torvex::base::Result<std::string> text = torvex::base::json::EncodeCompact(*answer);
  if (!text) std::abort();
  torvex::base::Result<deploy::HelperResponse> again = deploy::decodeHelperResponse(*text, request);
  if (!again || !(*again == *answer)) std::abort();
  return 0;
}
