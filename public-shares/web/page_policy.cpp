/*
 * Builds each page's policy from a shared start, which admits one stylesheet by hash, and a shared
 * tail, then sets it as a response header.
 */
#include "public-shares/web/page_policy.hpp"

#include "base/encoding.hpp"
#include "base/hash.hpp"

namespace torvex::publicshares::web {
namespace {

constexpr std::string_view kTail = "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

std::string StyleSource(std::string_view css) {
  return "default-src 'none'; style-src 'sha256-" + sourceHash(css) + "'; ";
}

}  // namespace

std::string sourceHash(std::string_view text) {
  const base::Sha256Digest digest = base::Sha256(text);
  // Encodes the 32 raw digest bytes, not their hex form, as CSP hash sources require.
  return base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string pagePolicy(std::string_view css) {
  return StyleSource(css) + "img-src data:; " + std::string(kTail);
}

std::string uploadPagePolicy(std::string_view css, std::string_view script_hash) {
  std::string policy = StyleSource(css) + "img-src data: blob:; connect-src 'self'; " +
                       std::string(kTail);
  // kTail has no closing semicolon, so this directive brings its own. Without it, default-src
  // 'none' blocks scripts.
  if (!script_hash.empty()) policy += "; script-src 'sha256-" + std::string(script_hash) + "'";
  return policy;
}

void setPagePolicy(base::HTTPResponse& w, std::string policy) {
  w.header().Set("Content-Security-Policy", std::move(policy));
}

}  // namespace torvex::publicshares::web
