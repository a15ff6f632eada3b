// Feeds arbitrary bytes to the reader of the drawer document desktop
// clients store in their realm's GUI blob. What it accepts must keep the
// document's rules: at most 128 drawers with unique, well-formed ids and
// names, every assignment naming a listed drawer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "internal/mobileworker/browser.hpp"
#include "pkg/mobile/v1/values.hpp"

namespace {

namespace mw = torvex::mobileworker;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "drawer_document_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<mw::DrawerDocument> doc = mw::parseDrawerDocument(text);
  if (!doc) {
    const std::string& err = doc.error().text();
    Check(err == "drawer document is malformed" || err == "drawer document is invalid",
          "unexpected error text");
    return 0;
  }
  Check(doc->drawers.size() <= 128, "too many drawers");
  Check(doc->repos.size() <= 2048, "too many assignments");
  std::set<std::string> ids;
  for (const auto& drawer : doc->drawers) {
    Check(mw::drawerIDMatches(drawer.id), "drawer id breaks its rule");
    Check(ids.insert(drawer.id).second, "duplicate drawer id");
    const std::string_view name = torvex::base::TrimSpace(drawer.name);
    Check(!name.empty() && torvex::mobile::v1::CountRunes(name) <= 80, "drawer name breaks its rule");
  }
  for (const auto& [key, id] : doc->repos) {
    Check(mw::drawerIDMatches(key), "assignment key breaks its rule");
    Check(ids.contains(id), "assignment names no drawer");
  }
  Check(!text.empty() || doc->drawers.empty(), "empty text gave drawers");
  return 0;
}
