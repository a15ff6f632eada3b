/*
 * Tests the artwork compiled into the program from two sides. The shipped symbol, wordmark and
 * listing icons are read through their accessors and held to the sizes and shapes written here.
 * loadWebAssets is then run with lookup functions of the tests' own, which swap or withhold a
 * single file, so a broken build can be acted out without touching the embedded data.
 */
#include "public-shares/web/assets.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "public-shares/web/embedded_assets.hpp"

namespace torvex::publicshares::web {
namespace {

// Gives the first viewBox value, or an empty string when there is none. The view is copied because
// std::smatch keeps iterators into the std::string it searched, and that string must live until
// m[1] is read.
std::string ViewBox(std::string_view svg) {
  std::smatch m;
  const std::string text(svg);
  if (!std::regex_search(text, m, std::regex("viewBox=\"([^\"]*)\""))) return "";
  return m[1];
}

TEST(AssetsTest, EmbeddedArtworkIsWhatThePagesExpect) {
  EXPECT_EQ(ViewBox(brandSymbol().text()), "0 0 278 210");
  EXPECT_NE(brandSymbol().text().find("fill=\"currentColor\""), std::string::npos);
  EXPECT_EQ(ViewBox(brandWordmark().text()), "0 0 1450 280");
  // The word alone: the bar sets the symbol beside it, so a copy of the
  // symbol inside the wordmark shows it twice.
  std::smatch mark;
  // Needs a name for the same reason as in ViewBox: mark points into it until the search of the
  // wordmark below.
  const std::string symbol(brandSymbol().text());
  // The space before d keeps an id attribute from matching. The test stops on a failed match,
  // since an empty mark[1] would be found at position 0 and blame the wordmark.
  ASSERT_TRUE(std::regex_search(symbol, mark, std::regex(" d=\"([^\"]+)\"")));
  EXPECT_EQ(brandWordmark().text().find(mark[1].str()), std::string::npos);
  // The dark scheme recolours its paths and polygons; they must be there.
  EXPECT_NE(brandWordmark().text().find("<polygon"), std::string::npos);
  EXPECT_NE(brandWordmark().text().find("<path"), std::string::npos);
  ASSERT_EQ(listingIcons().size(), 12u);
  for (const auto& [kind, icon] : listingIcons()) {
    EXPECT_EQ(ViewBox(icon.text()), "0 0 24 24") << kind;
    std::string::size_type paths = 0;
    for (auto at = icon.text().find("<path"); at != std::string::npos;
         at = icon.text().find("<path", at + 1)) {
      ++paths;
    }
    EXPECT_EQ(paths, 1u) << kind;
  }
  // Every file under assets/ is compiled in, and only those.
  EXPECT_EQ(embeddedWebAssets().size(), 15u);
}

TEST(AssetsTest, UnknownKindFallsBackToTheDocumentIcon) {
  // Addresses are compared, not texts: the fallback has to be the very same stored icon.
  EXPECT_EQ(&listingIcon("spreadsheet-of-doom"), &listingIcon("document"));
  EXPECT_NE(&listingIcon("pdf"), &listingIcon("document"));
  EXPECT_EQ(listingIcon("pdf").text(), *embeddedAsset("assets/icons/pdf.svg"));
}

TEST(AssetsTest, BrokenEmbeddedFilesStopTheStart) {
  // One file swapped out; nullopt plays a missing file. The replacements cover an XML declaration
  // before the tag, an empty file and a tag in capitals.
  struct Case {
    std::string path;
    std::optional<std::string_view> replacement;
    std::string message;
  } cases[] = {
      {"assets/brand/torvex-symbol.svg", "<?xml?><svg/>", "invalid embedded torvex symbol"},
      {"assets/brand/torvex-symbol.svg", std::nullopt, "invalid embedded torvex symbol"},
      {"assets/brand/torvex-horizontal.svg", "", "invalid embedded torvex wordmark"},
      {"assets/icons/video.svg", "<SVG/>", "invalid embedded icon: video.svg"},
      {"assets/icons/archive.svg", std::nullopt, "invalid embedded icon: archive.svg"},
  };
  for (const Case& c : cases) {
    // Paths other than the broken one get their real content, so the error can only come from the
    // file under test.
    auto lookup = [&](std::string_view path) -> std::optional<std::string_view> {
      if (path == c.path) return c.replacement;
      return embeddedAsset(path);
    };
    base::Result<WebAssets> loaded = loadWebAssets(lookup);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().text(), c.message);
  }
  // Surrounding white space is allowed; the text is kept untrimmed.
  auto padded = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == kSymbolPath) return std::string_view(" \n<svg viewBox=\"0 0 1 1\"/>\n");
    return embeddedAsset(path);
  };
  base::Result<WebAssets> loaded = loadWebAssets(padded);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->symbol.text(), " \n<svg viewBox=\"0 0 1 1\"/>\n");
}

}  // namespace
}  // namespace torvex::publicshares::web
