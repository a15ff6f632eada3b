// The Argon2id verifier text a share projection carries. The declaration
// check and the link service's parser must agree, and what is accepted must
// lie within the bounds and write back to the same values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "fuzz/fuzz_check.hpp"
#include "public-shares/gate/password.hpp"
#include "public-shares/manifest/manifest.hpp"

namespace gate = torvex::publicshares::gate;
namespace manifest = torvex::publicshares::manifest;
using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = gate::parse(text);
  // ValidatePasswordVerifier returns an error, so no error means valid. The comparison comes
  // before the early return so that a text which only the manifest check accepts is caught too.
  const bool valid = !manifest::ValidatePasswordVerifier(text);
  check(parsed.has_value() == valid, "gate and manifest disagree on a verifier");
  if (!parsed) {
    check(parsed.error().is(gate::ErrInvalidPassword), "refusal is not ErrInvalidPassword");
    return 0;
  }
  const manifest::PasswordVerifier& v = *parsed;
  // The limits are written out here as plain numbers, so a change to the accepted range of any
  // parameter has to be made here as well.
  check(v.MemoryKiB >= 8192 && v.MemoryKiB <= 131072, "memory out of bounds");
  check(v.Iterations >= 1 && v.Iterations <= 8, "passes out of bounds");
  check(v.Parallelism >= 1 && v.Parallelism <= 8, "lanes out of bounds");
  check(v.Salt.size() >= 16 && v.Salt.size() <= 64, "salt length out of bounds");
  check(v.Hash.size() == 32, "hash length is not 32");
  using torvex::base::Base64Encode;
  using torvex::base::Padding;
  // Rebuilds the text from the parsed values, with unpadded Base64: a 16-byte salt takes 22
  // characters and the 32-byte hash 43. The result is not compared with the input text; only the
  // values read from it have to match.
  const std::string again =
      "$argon2id$v=19$m=" + std::to_string(v.MemoryKiB) + ",t=" + std::to_string(v.Iterations) +
      ",p=" + std::to_string(v.Parallelism) + "$" + Base64Encode(v.Salt, Padding::kWithout) + "$" +
      Base64Encode(v.Hash, Padding::kWithout);
  const auto reread = gate::parse(again);
  // Testing reread first keeps the later terms from dereferencing a refused result.
  check(reread && reread->MemoryKiB == v.MemoryKiB && reread->Iterations == v.Iterations &&
            reread->Parallelism == v.Parallelism && reread->Salt == v.Salt &&
            reread->Hash == v.Hash,
        "a verifier written back reads differently");
  return 0;
}
