#include "public-shares/web/upload_form_script.hpp"

#include "public-shares/web/assets.hpp"
#include "public-shares/web/page_policy.hpp"

namespace torvex::publicshares::web {

std::string_view uploadFormScript() {
  static const std::string_view text = embeddedAsset(kUploadFormScriptPath).value();
  return text;
}

const std::string& uploadFormScriptHash() {
  static const std::string hash = sourceHash(uploadFormScript());
  return hash;
}

}  // namespace torvex::publicshares::web
