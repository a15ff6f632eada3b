/*
 * Splits an encoded Argon2id verifier into its cost numbers, salt and digest, and refuses values
 * outside fixed limits. The text is cut at dollar signs and its parameter field at commas, then
 * the numbers are range-checked, and the two base64 parts are decoded last. The first check that
 * fails decides which of the four messages comes back.
 */
#include "public-shares/manifest/verifier.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "base/encoding.hpp"

namespace torvex::publicshares::manifest {
namespace {

constexpr std::string_view kUnsupported = "password_hash is not a supported Argon2id verifier";
constexpr std::string_view kParametersInvalid = "password_hash parameters are invalid";
constexpr std::string_view kParametersBounds =
    "password_hash parameters are outside supported bounds";
constexpr std::string_view kSaltDigest = "password_hash salt or digest is invalid";

constexpr std::uint32_t kMinMemoryKiB = 8192;
constexpr std::uint32_t kMaxMemoryKiB = 131072;
constexpr std::uint32_t kMaxPasses = 8;
constexpr std::uint32_t kMaxLanes = 8;
constexpr std::size_t kMinSaltBytes = 16;
constexpr std::size_t kMaxSaltBytes = 64;
constexpr std::size_t kHashBytes = 32;

tl::unexpected<base::Error> fail(std::string_view text) {
  return base::Fail(base::Error::New(std::string(text)));
}

// Keeps empty parts: n separators give n + 1 views, which point into the caller's text and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "<prefix><digits>" as an unsigned number that fits in `bits` bits; leading
// zeros are allowed, signs and anything else are not.
std::optional<std::uint32_t> parseUint(std::string_view item, std::string_view prefix,
                                       unsigned bits) {
  if (!item.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = item.substr(prefix.size());
  if (digits.empty()) return std::nullopt;
  // Computed in 64 bits because shifting a 32-bit one by 32 is undefined; 8 bits give a limit of
  // 255. Testing the value after each digit keeps it from wrapping on long input.
  const std::uint64_t limit = (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

base::Result<PasswordVerifier> ParsePasswordVerifier(std::string_view encoded) {
  const std::vector<std::string_view> fields = split(encoded, '$');
  // The leading dollar sign yields an empty first field, so a well-formed verifier has six fields,
  // not five.
  if (fields.size() != 6 || !fields[0].empty() || fields[1] != "argon2id" || fields[2] != "v=19") {
    return fail(kUnsupported);
  }
  const std::vector<std::string_view> items = split(fields[3], ',');
  if (items.size() != 3) return fail(kParametersInvalid);
  const std::optional<std::uint32_t> m = parseUint(items[0], "m=", 32);
  const std::optional<std::uint32_t> t = parseUint(items[1], "t=", 32);
  const std::optional<std::uint32_t> p = parseUint(items[2], "p=", 8);
  // A number that failed to parse, such as p=256, or an item with the wrong prefix also ends here,
  // with the bounds message. The order m, t, p is fixed.
  if (!m || *m < kMinMemoryKiB || *m > kMaxMemoryKiB || !t || *t < 1 || *t > kMaxPasses || !p ||
      *p < 1 || *p > kMaxLanes) {
    return fail(kParametersBounds);
  }
  base::Result<std::string> salt = base::Base64Decode(fields[4], base::Padding::kWithout);
  base::Result<std::string> hash = base::Base64Decode(fields[5], base::Padding::kWithout);
  if (!salt || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes || !hash ||
      hash->size() != kHashBytes) {
    return fail(kSaltDigest);
  }
  // p is at most 8 here, so the cast loses nothing.
  return PasswordVerifier{*m, *t, static_cast<std::uint8_t>(*p), std::move(*salt),
                          std::move(*hash)};
}

}  // namespace torvex::publicshares::manifest
