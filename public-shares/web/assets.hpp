// The brand images and listing icons, embedded and checked once when the
// program starts; a broken build stops there.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "public-shares/web/html.hpp"

namespace torvex::publicshares::web {

inline constexpr std::string_view kSymbolPath = "assets/brand/torvex-symbol.svg";
inline constexpr std::string_view kWordmarkPath = "assets/brand/torvex-horizontal.svg";
inline constexpr std::string_view kIconDirectory = "assets/icons/";
// Asked for when a kind has no icon of its own.
inline constexpr std::string_view kFallbackIcon = "document";

struct IconFile {
  std::string_view kind;
  std::string_view file;  // under kIconDirectory
};
inline constexpr std::array<IconFile, 12> kIconFiles = {{
    {"archive", "archive.svg"},
    {"audio", "audio.svg"},
    {"cad", "cad.svg"},
    {"code", "code.svg"},
    {"document", "document.svg"},
    {"download", "download.svg"},
    {"folder", "folder.svg"},
    {"image", "image.svg"},
    {"pdf", "pdf.svg"},
    {"slide", "slide.svg"},
    {"table", "table.svg"},
    {"video", "video.svg"},
}};

using IconTable = std::map<std::string, html::TrustedMarkup, std::less<>>;

struct WebAssets {
  html::TrustedMarkup symbol;
  html::TrustedMarkup wordmark;
  IconTable icons;
};

// An embedded file's bytes; nullopt when there is none.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

// The assets found through `lookup`, each an SVG document, or the message
// that stops the program.
base::Result<WebAssets> loadWebAssets(const AssetLookup& lookup);
// The compiled-in files.
std::optional<std::string_view> embeddedAsset(std::string_view path);

const html::TrustedMarkup& brandSymbol();
const html::TrustedMarkup& brandWordmark();
const IconTable& listingIcons();
// The kind's icon, or the document icon for a kind without one.
const html::TrustedMarkup& listingIcon(std::string_view kind);

}  // namespace torvex::publicshares::web
