// Feeds arbitrary helper output to the receipt reader and the failure
// mapping. Whatever comes in, the mapping must give an error whose text
// names the verb, and the entries must be the ones the receipt reader saw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pkg/client/native_failure.hpp"

namespace {

namespace client = torvex::client;

using torvex::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size / 2;
  const std::string_view out = input.substr(0, cut);
  const std::string_view err = input.substr(cut);
  const auto entries = client::parseNativeErrors(out);
  const torvex::base::Error fault =
      client::nativeFault("cat", torvex::base::Error::New("exit status 1"), size % 3 == 0, out, err);
  check(static_cast<bool>(fault), "a failed command mapped to success");
  const client::NativeFailure* failure = fault.as<client::NativeFailure>();
  check(failure != nullptr, "the failure is not kept in the mapped error");
  check(failure->Entries == entries, "the mapping read other entries than the receipt reader");
  check(fault.text().find("native SVN \"cat\"") != std::string_view::npos, "the verb is not named");
  return 0;
}
