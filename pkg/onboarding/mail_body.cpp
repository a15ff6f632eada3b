/*
 * Assembles the MIME body of a mail. The plain text and HTML go into an alternative container, and
 * if the branding has a logo, that container becomes the first part of a related one with the
 * image second. Boundaries are derived from the message ID, so the same input gives the same
 * bytes.
 */
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "pkg/onboarding/mail_internal.hpp"

namespace torvex::onboarding {

namespace {

constexpr std::size_t kBase64Line = 76;
// 12 bytes give 24 hex digits, so a boundary has 31 characters with its prefix, within MIME's
// limit of 70.
constexpr std::size_t kBoundaryDigestBytes = 12;

// A container of parts: "--b" before each, "--b--" at the end.
class Multipart {
 public:
  explicit Multipart(std::string boundary) : boundary_(std::move(boundary)) {}
  // The delimiter of the next part; its headers and content follow.
  std::string& next() {
    // The line break before a later delimiter belongs to the delimiter, not to the preceding
    // part's content; the first has nothing before it. The returned buffer is shared, so finish
    // writing one part before asking for the next.
    out_.append(parts_++ == 0 ? "--" : "\r\n--").append(boundary_).append("\r\n");
    return out_;
  }
  // Callable only on an rvalue because it moves the buffer out; the boundary stays readable.
  std::string close() && {
    out_.append("\r\n--").append(boundary_).append("--\r\n");
    return std::move(out_);
  }
  [[nodiscard]] const std::string& boundary() const { return boundary_; }

 private:
  std::string boundary_;
  std::string out_;
  int parts_ = 0;
};

}  // namespace

std::string mailBoundary(std::string_view message_id, std::string_view part) {
  // The part label keeps nested containers of one message apart: "alt:id" and "rel:id" hash
  // differently.
  const std::string input = fmt::format("{}:{}", part, message_id);
  const base::Sha256Digest digest = base::Sha256(input);
  return "torvex-" + base::HexEncode(base::AsBytes(digest).substr(0, kBoundaryDigestBytes));
}

std::string wrapMailBase64(std::string_view bytes) {
  const std::string text = base::Base64Encode(bytes);
  std::string out;
  // Two bytes for each full line and two for a shorter last one: 100 bytes encode to 136
  // characters, and 136 + 2 + 2 = 140 fits both lines.
  out.reserve(text.size() + text.size() / kBase64Line * 2 + 2);
  for (std::size_t at = 0; at < text.size(); at += kBase64Line) {
    out.append(text, at, kBase64Line).append("\r\n");
  }
  return out;
}

void writeMailTextPart(std::string& out, std::string_view content_type,
                       std::string_view transfer_encoding, std::string_view content) {
  fmt::format_to(std::back_inserter(out), "Content-Transfer-Encoding: {}\r\nContent-Type: {}\r\n\r\n",
                 transfer_encoding, content_type);
  out.append(content);
}

base::Result<MailBody> buildMailBody(std::string_view message_id, std::string_view text,
                                     std::string_view html,
                                     const realmbranding::Branding& branding) {
  Multipart alt(mailBoundary(message_id, "alt"));
  writeMailTextPart(alt.next(), "text/plain; charset=utf-8", "7bit", text);
  writeMailTextPart(alt.next(), "text/html; charset=utf-8", "7bit", html);
  const std::string alt_type = "multipart/alternative; boundary=" + alt.boundary();
  // Without a logo the alternative container is the whole body.
  if (branding.logo_base64.empty()) return MailBody{std::move(alt).close(), alt_type};

  base::Result<std::string> logo = base::Base64Decode(branding.logo_base64);
  if (!logo) return base::Fail(base::Wrapf(logo.error(), "mail branding logo: {}"));
  Multipart rel(mailBoundary(message_id, "rel"));
  // The inner container's type, with its own boundary, becomes a header of the first related part.
  rel.next().append("Content-Type: ").append(alt_type).append("\r\n\r\n").append(std::move(alt).close());
  // The Content-ID must match the "cid:torvex-mail-logo" address in the HTML, or the image will
  // not be found.
  fmt::format_to(std::back_inserter(rel.next()),
                 "Content-Disposition: inline\r\nContent-ID: <torvex-mail-logo>\r\n"
                 "Content-Transfer-Encoding: base64\r\nContent-Type: {}\r\n\r\n{}",
                 branding.logo_media_type, wrapMailBase64(*logo));
  std::string rel_type = "multipart/related; boundary=" + rel.boundary();
  return MailBody{std::move(rel).close(), std::move(rel_type)};
}

}  // namespace torvex::onboarding
