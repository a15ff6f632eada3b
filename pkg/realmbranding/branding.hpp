// A realm's public branding (leading colour and small logo) and the rules
// every reader and writer of it applies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::realmbranding {

struct Branding {
  std::string leading_color;    // "#RRGGBB", upper-case hex
  std::string logo_media_type;  // "image/png" or "image/jpeg"; empty without a logo
  std::string logo_base64;      // standard base64 with padding; empty without a logo

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("leading_color", &Branding::leading_color, kOmitEmpty),
                      Member("logo_media_type", &Branding::logo_media_type, kOmitEmpty),
                      Member("logo_base64", &Branding::logo_base64, kOmitEmpty)};
  }

  friend bool operator==(const Branding&, const Branding&) = default;
};

inline constexpr std::string_view kDefaultLeadingColor = "#FF6A00";
inline constexpr std::string_view kMediaTypePNG = "image/png";
inline constexpr std::string_view kMediaTypeJPEG = "image/jpeg";

// Limits of a stored logo.
inline constexpr std::size_t kMaxLogoBytes = 32768;
inline constexpr int kMaxLogoEdge = 2048;
inline constexpr long kMaxLogoArea = 4'000'000;

// Limits of a logo source that PrepareLogo accepts.
inline constexpr std::size_t kMaxLogoSourceBytes = 16 * 1024 * 1024;
inline constexpr int kMaxLogoSourceEdge = 8192;
inline constexpr long kMaxLogoSourceArea = 32'000'000;

// The canonical form of `branding`, or the reason it has none. Callers store
// and send only the canonical form.
base::Result<Branding> Normalize(const Branding& branding);

// A branding with `logo` (raw file bytes; none means no logo) as its base64
// text, normalised.
base::Result<Branding> FromBytes(std::string_view leading_color, std::string_view media_type,
                                 std::string_view logo);

// Like FromBytes for a logo source of up to 16 MiB and 8192 pixels a side,
// scaled down and re-encoded until it fits the stored limits.
base::Result<Branding> PrepareLogo(std::string_view leading_color, std::string_view media_type,
                                   std::string_view source);

}  // namespace torvex::realmbranding
