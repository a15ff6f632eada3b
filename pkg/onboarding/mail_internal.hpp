// The pieces RenderMail is made of, for the package's sources and tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "pkg/realmbranding/branding.hpp"

namespace torvex::onboarding {

// "torvex-" and the first 12 bytes of SHA-256("<part>:<message id>") in hex.
std::string mailBoundary(std::string_view message_id, std::string_view part);

// Standard base64 in lines of 76 characters, each ended by CR LF.
std::string wrapMailBase64(std::string_view bytes);

// Appends one MIME part: the headers (given in ascending order of name),
// an empty line and the content.
void writeMailTextPart(std::string& out, std::string_view content_type,
                       std::string_view transfer_encoding, std::string_view content);

struct MailBody {
  std::string body;
  std::string content_type;
};

// The alternative container of `text` and `html`, inside a related one
// with the logo when the (normalised) branding has one.
base::Result<MailBody> buildMailBody(std::string_view message_id, std::string_view text,
                                     std::string_view html,
                                     const realmbranding::Branding& branding);

// Width and height of the logo in the HTML: 32 high, as wide as its aspect
// gives (1 to 160); 32 by 32 when its header cannot be read.
std::pair<long, long> logoDisplaySize(const realmbranding::Branding& branding);

// The HTML document of the mail; `intro`, `code` and `footer` are escaped.
std::string renderMailHTML(std::string_view intro, std::string_view code, std::string_view footer,
                           const realmbranding::Branding& branding);

}  // namespace torvex::onboarding
