#include "public-shares/web/upload_form_script.hpp"

#include <cstdio>
#include <cstdlib>

#include "public-shares/web/assets.hpp"
#include "public-shares/web/page_policy.hpp"

namespace torvex::publicshares::web {
namespace {

// Checked while the program starts, like the other embedded files: a build
// without the script stops there.
[[maybe_unused]] const bool kChecked = (uploadFormScript(), true);

}  // namespace

std::string_view uploadFormScript() {
  static const std::string_view text = [] {
    const std::optional<std::string_view> found = embeddedAsset(kUploadFormScriptPath);
    if (!found || found->empty()) {
      std::fprintf(stderr, "invalid embedded upload form script\n");
      std::exit(1);
    }
    return *found;
  }();
  return text;
}

const std::string& uploadFormScriptHash() {
  static const std::string hash = sourceHash(uploadFormScript());
  return hash;
}

}  // namespace torvex::publicshares::web
