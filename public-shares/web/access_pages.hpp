// The pages of the access steps: the share password and the recipient's
// one-time code.
#pragma once

#include "base/http.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/web/html.hpp"

namespace torvex::publicshares::web {

struct passwordPage {
  html::TrustedMarkup BrandSymbol;
  html::TrustedStylesheet CSS;
  html::TrustedURL OwnerLogo;
  bool HasOwnerLogo = false;
};

struct recipientPage {
  html::TrustedMarkup BrandSymbol;
  html::TrustedStylesheet CSS;
  html::TrustedURL OwnerLogo;
  bool HasOwnerLogo = false;
  bool CodeSent = false;
  bool Invalid = false;
};

// The code steps' shared pieces: the notice once a code was asked for,
// and the eight-digit code field with its label.
void writeCodeNotice(html::Writer& out, bool invalid);
void writeCodeField(html::Writer& out);

// Status 200 in the realm's branding; the forms post to the current
// address, so an invitation in its query stays with them.
void renderPassword(base::HTTPResponse& w, const channel::Projection& projection);
void renderRecipient(base::HTTPResponse& w, bool code_sent, bool invalid,
                     const channel::Projection& projection);

}  // namespace torvex::publicshares::web
