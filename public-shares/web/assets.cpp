/*
 * Loads the brand images and icons once and hands out references to them. The lookup is a
 * parameter of loadWebAssets, so the same checks work on any source of files; the program itself
 * passes embeddedAsset. The accessors all read the one table set behind Loaded.
 */
#include "public-shares/web/assets.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/strings.hpp"
#include "public-shares/web/embedded_assets.hpp"

namespace torvex::publicshares::web {
namespace {

// White space before the tag is accepted, but an XML declaration or a comment is not.
bool IsSVG(std::string_view text) { return base::TrimSpace(text).starts_with("<svg"); }

const WebAssets& Loaded() {
  // A static inside the function is built on first use, so an accessor called from another file's
  // initialiser still finds it loaded.
  static const WebAssets assets = [] {
    base::Result<WebAssets> loaded = loadWebAssets(embeddedAsset);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
      std::exit(1);
    }
    return std::move(*loaded);
  }();
  return assets;
}

// Checked while the program starts, before anything listens.
[[maybe_unused]] const bool kChecked = (Loaded(), true);

}  // namespace

base::Result<WebAssets> loadWebAssets(const AssetLookup& lookup) {
  WebAssets out;
  const std::optional<std::string_view> symbol = lookup(kSymbolPath);
  if (!symbol || !IsSVG(*symbol)) return base::Fail(base::Error::New("invalid embedded torvex symbol"));
  out.symbol = html::TrustedMarkup(std::string(*symbol));
  const std::optional<std::string_view> wordmark = lookup(kWordmarkPath);
  if (!wordmark || !IsSVG(*wordmark)) {
    return base::Fail(base::Error::New("invalid embedded torvex wordmark"));
  }
  out.wordmark = html::TrustedMarkup(std::string(*wordmark));
  for (const IconFile& icon : kIconFiles) {
    const std::optional<std::string_view> text =
        lookup(std::string(kIconDirectory) + std::string(icon.file));
    if (!text || !IsSVG(*text)) {
      // The first bad icon ends the load and is named in the message; no partial set is returned.
      return base::Fail(base::Error::New("invalid embedded icon: " + std::string(icon.file)));
    }
    out.icons.emplace(std::string(icon.kind), html::TrustedMarkup(std::string(*text)));
  }
  return out;
}

std::optional<std::string_view> embeddedAsset(std::string_view path) {
  for (const EmbeddedFile& file : embeddedWebAssets()) {
    if (file.path == path) return file.bytes;
  }
  return std::nullopt;
}

const html::TrustedMarkup& brandSymbol() { return Loaded().symbol; }
const html::TrustedMarkup& brandWordmark() { return Loaded().wordmark; }
const IconTable& listingIcons() { return Loaded().icons; }

const html::TrustedMarkup& listingIcon(std::string_view kind) {
  const IconTable& icons = listingIcons();
  if (auto it = icons.find(kind); it != icons.end()) return it->second;
  // This find cannot miss: "document" is in kIconFiles, and loading fails unless every icon listed
  // there is present.
  return icons.find(kFallbackIcon)->second;
}

}  // namespace torvex::publicshares::web
