// The pages of an upload channel: the upload form or its receipt, and the
// mailed-code step in front of the form.
#pragma once

#include <cstdint>
#include <string>

#include "base/http.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/intake/record.hpp"
#include "public-shares/web/access_pages.hpp"
#include "public-shares/web/handler.hpp"
#include "public-shares/web/html.hpp"

namespace torvex::publicshares::web {

struct uploadPage {
  html::TrustedMarkup BrandSymbol;
  html::TrustedStylesheet CSS;
  html::TrustedScript FormScript;  // only with the form
  html::TrustedURL OwnerLogo;
  bool HasOwnerLogo = false;
  bool Accepted = false;
  std::string Grant;  // for the hidden field g, or empty
  std::string AcceptedName;
  std::int64_t MaxUploadBytes = 0;
};

// The recipient page's fields and the e-mail the code goes to.
struct uploadOTPPage : recipientPage {
  std::string Email;
};

// Accepted: status 202, the receipt of `record` (may be null), no script.
// Otherwise status 200, the form posting to the current address with the
// grant when known, and its script admitted by hash.
void renderUploadReceipt(const Handler& h, base::HTTPResponse& w, bool accepted,
                         const std::string& grant, const channel::UploadProjection& projection,
                         const intake::Record* record);

// The code step's page, status 200: the e-mail field, or once a code was
// sent the code field with the e-mail carried along.
void renderUploadOTP(base::HTTPResponse& w, bool code_sent, bool invalid, const std::string& email,
                     const channel::UploadProjection& projection);

}  // namespace torvex::publicshares::web
