/*
 * Produces the HTML version of a mail: a colored band with an optional logo above the intro, the
 * code and the footer. renderMailHTML asks logoDisplaySize for the image dimensions, escapes the
 * three texts and fills one fixed template. The logo's bytes are not in the HTML; it refers to the
 * image part that buildMailBody attaches.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.hpp"
#include "pkg/onboarding/mail_internal.hpp"
#include "pkg/realmbranding/image.hpp"

namespace torvex::onboarding {

namespace {

constexpr long kLogoHeight = 32;
constexpr long kMaxLogoWidth = 160;

// Works one character at a time on the input, so the "&" of an entity it has just written is not
// escaped again. Quotes are covered too, which makes the result fit for attribute values as well
// as text.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::pair<long, long> logoDisplaySize(const realmbranding::Branding& branding) {
  const std::pair<long, long> fallback{kLogoHeight, kLogoHeight};
  base::Result<std::string> bytes = base::Base64Decode(branding.logo_base64);
  if (!bytes) return fallback;
  base::Result<realmbranding::ImageHeader> header = realmbranding::ReadImageHeader(*bytes);
  // The height check also prevents a division by zero below.
  if (!header || header->width <= 0 || header->height <= 0) return fallback;
  // Multiplying before the integer division keeps the ratio: 200 by 100 gives 200 * 32 / 100 = 64.
  // A 1000 by 100 logo gives 320 and is cut to 160, while 10 by 1000 gives 0 and is raised to 1.
  const long width = std::clamp(header->width * kLogoHeight / header->height, 1L, kMaxLogoWidth);
  return {width, kLogoHeight};
}

std::string renderMailHTML(std::string_view intro, std::string_view code, std::string_view footer,
                           const realmbranding::Branding& branding) {
  const std::string& color = branding.leading_color;
  std::string logo;
  // buildMailBody uses the same condition to attach the image, so the two must change together.
  // With no logo the string stays empty and the band shows just its color.
  if (!branding.logo_base64.empty()) {
    const auto [width, height] = logoDisplaySize(branding);
    logo = fmt::format(
        "<img src=\"cid:torvex-mail-logo\" width=\"{}\" height=\"{}\" alt=\"Torvex\" "
        "style=\"display:block;border:0;\">",
        width, height);
  }
  // Argument 0, the color, is used twice: for the band and for the code. Styles are inline, so the
  // template has no literal braces; a style block would need them doubled for fmt. The text ends
  // without a line break because Multipart writes one before the next delimiter.
  return fmt::format(
      "<!DOCTYPE html>\r\n"
      "<html lang=\"en\">\r\n"
      "<head>\r\n"
      "<meta charset=\"utf-8\">\r\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n"
      "<title>Torvex</title>\r\n"
      "</head>\r\n"
      "<body style=\"margin:0;padding:0;background-color:#F4F5F7;\">\r\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
      "border=\"0\" style=\"background-color:#F4F5F7;\">\r\n"
      "<tr>\r\n"
      "<td align=\"center\" style=\"padding:32px 16px;\">\r\n"
      "<table role=\"presentation\" width=\"480\" cellpadding=\"0\" cellspacing=\"0\" "
      "border=\"0\" style=\"width:100%;max-width:480px;background-color:#FFFFFF;"
      "border-radius:8px;\">\r\n"
      "<tr>\r\n"
      "<td style=\"background-color:{0};padding:20px 24px;border-radius:8px 8px 0 0;\">{1}</td>\r\n"
      "</tr>\r\n"
      "<tr>\r\n"
      "<td style=\"padding:32px 24px;font-family:Arial, Helvetica, sans-serif;color:#0B1D3A;\">\r\n"
      "<p style=\"margin:0 0 16px 0;font-size:15px;line-height:1.5;\">{2}</p>\r\n"
      "<p style=\"margin:0 0 16px 0;font-size:22px;font-weight:bold;letter-spacing:1px;"
      "text-align:center;word-break:break-all;font-family:'Courier New', Courier, monospace;"
      "color:{0};\">{3}</p>\r\n"
      "<p style=\"margin:0;font-size:13px;line-height:1.5;color:#5B6472;\">{4}</p>\r\n"
      "</td>\r\n"
      "</tr>\r\n"
      "</table>\r\n"
      "</td>\r\n"
      "</tr>\r\n"
      "</table>\r\n"
      "</body>\r\n"
      "</html>",
      color, logo, EscapeHTML(intro), EscapeHTML(code), EscapeHTML(footer));
}

}  // namespace torvex::onboarding
