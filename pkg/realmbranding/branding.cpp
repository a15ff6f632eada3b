/*
 * Checks a realm's colour and logo and gives them one canonical form. Every branding handed out
 * comes from Normalize: FromBytes turns raw bytes into base64 and calls it, and PrepareLogo ends
 * in FromBytes. PrepareLogo first tests the source itself, then either keeps it unchanged or
 * decodes it and tries smaller and smaller encodings until one fits the byte limit. A bad colour
 * is therefore reported there only after the logo has been dealt with.
 */
#include "pkg/realmbranding/branding.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/strings.hpp"
#include "pkg/realmbranding/image.hpp"
#include "pkg/realmbranding/resize.hpp"

namespace torvex::realmbranding {

namespace {

const base::Error ErrColor = base::Error::New("leading color must use #RRGGBB");
const base::Error ErrLogoPair =
    base::Error::New("logo media type and content must be supplied together");
const base::Error ErrMediaType = base::Error::New("logo must be PNG or JPEG");
const base::Error ErrBase64 = base::Error::New("logo content is not valid base64");
const base::Error ErrEmpty = base::Error::New("logo content is empty");
const base::Error ErrDimensions = base::Error::New("logo image dimensions are invalid");
const base::Error ErrMismatch = base::Error::New("logo media type does not match its content");
const base::Error ErrSourceSize = base::Error::New("logo source is empty or larger than 16 MiB");
const base::Error ErrSourceDimensions = base::Error::New("logo source dimensions are invalid");
const base::Error ErrDecode = base::Error::New("logo image cannot be decoded");
const base::Error ErrIrreducible = base::Error::New("logo cannot be reduced to the safe web size");

// PrepareLogo multiplies the edge by 3/4 in integers, which gives 512, 384, 288, 216, 162 and 121;
// the next value, 90, is below the smallest edge and ends the search.
constexpr int kFirstEdge = 512;
constexpr int kSmallestEdge = 96;
constexpr int kJpegQualities[] = {88, 78, 68};

using base::TrimSpace;

using base::ToLower;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ValidColor(std::string_view color) {
  return color.size() == 7 && color[0] == '#' &&
         std::all_of(color.begin() + 1, color.end(), IsHexDigit);
}

std::string MediaTypeOf(std::string_view media_type) { return ToLower(TrimSpace(media_type)); }

bool KnownMediaType(std::string_view media_type) {
  return media_type == kMediaTypePNG || media_type == kMediaTypeJPEG;
}

// Whatever is not PNG counts as JPEG on both sides, so the media type must have passed
// KnownMediaType first.
bool FormatMatches(ImageFormat format, std::string_view media_type) {
  return (format == ImageFormat::kPNG) == (media_type == kMediaTypePNG);
}

// The edge tests run before the multiplication and keep the product small: at most 8192 × 8192
// with the source limits.
bool Within(const ImageHeader& header, long max_edge, long max_area) {
  return header.width >= 1 && header.height >= 1 && header.width <= max_edge &&
         header.height <= max_edge && header.width * header.height <= max_area;
}

// The downscale target for edge E: the image as it is when it fits, else
// the longer side E and the shorter in proportion (at least 1).
std::pair<int, int> TargetSize(int w, int h, int edge) {
  // This never enlarges. A 3000 × 1000 image at edge 512 becomes 512 × 170, as 1000 * 512 / 3000
  // rounds down; an 8000 × 4 one would get height 0 without the lower bound of 1.
  if (w <= edge && h <= edge) return {w, h};
  if (w < h) return {std::max(1, w * edge / h), edge};
  return {edge, std::max(1, h * edge / w)};
}

}  // namespace

base::Result<Branding> Normalize(const Branding& branding) {
  std::string color(TrimSpace(branding.leading_color));
  if (color.empty()) color = kDefaultLeadingColor;
  if (!ValidColor(color)) return base::Fail(ErrColor);
  std::transform(color.begin(), color.end(), color.begin(), [](char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  });

  const std::string media_type = MediaTypeOf(branding.logo_media_type);
  const std::string_view logo_text = TrimSpace(branding.logo_base64);
  // Both values are already trimmed, so blanks alone count as absent.
  if (media_type.empty() && logo_text.empty()) return Branding{color, "", ""};
  if (media_type.empty() || logo_text.empty()) return base::Fail(ErrLogoPair);
  if (!KnownMediaType(media_type)) return base::Fail(ErrMediaType);

  // Only line breaks are taken out, as wrapped base64 has them; a blank or tab in the middle still
  // reaches the decoder.
  std::string joined;
  joined.reserve(logo_text.size());
  for (char c : logo_text) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  base::Result<std::string> logo = base::Base64Decode(joined);
  if (!logo) return base::Fail(ErrBase64);
  if (logo->empty()) return base::Fail(ErrEmpty);
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (logo->size() > kMaxLogoBytes) {
    return base::Fail(base::Errorf(
        "logo is {} bytes and the limit is {}; supply a smaller image, or set it from the "
        "client, which scales one for you",
        logo->size(), kMaxLogoBytes));
  }
  base::Result<ImageHeader> header = ReadImageHeader(*logo);
  if (!header || !Within(*header, kMaxLogoEdge, kMaxLogoArea)) return base::Fail(ErrDimensions);
  if (!FormatMatches(header->format, media_type)) return base::Fail(ErrMismatch);
  // Encoding the decoded bytes again drops any wrapping, so normalising the result once more
  // changes nothing.
  return Branding{color, media_type, base::Base64Encode(*logo)};
}

base::Result<Branding> FromBytes(std::string_view leading_color, std::string_view media_type,
                                 std::string_view logo) {
  Branding branding{std::string(leading_color), std::string(media_type), ""};
  // With no logo bytes the text stays empty, and Normalize then accepts the branding only if the
  // media type is empty too.
  if (!logo.empty()) branding.logo_base64 = base::Base64Encode(logo);
  return Normalize(branding);
}

base::Result<Branding> PrepareLogo(std::string_view leading_color, std::string_view media_type,
                                   std::string_view source) {
  if (source.empty() || source.size() > kMaxLogoSourceBytes) return base::Fail(ErrSourceSize);
  const std::string media = MediaTypeOf(media_type);
  if (!KnownMediaType(media)) return base::Fail(ErrMediaType);
  base::Result<ImageHeader> header = ReadImageHeader(source);
  // The pixel count has to be bounded before DecodeImage allocates: 32,000,000 pixels at 16 bits a
  // channel already take 256,000,000 bytes.
  if (!header || !Within(*header, kMaxLogoSourceEdge, kMaxLogoSourceArea)) {
    return base::Fail(ErrSourceDimensions);
  }
  if (!FormatMatches(header->format, media)) return base::Fail(ErrMismatch);
  // The area is not tested here. A small file of 2048 × 2000 pixels takes this path and is refused
  // by Normalize, not scaled.
  if (source.size() <= kMaxLogoBytes && header->width <= kMaxLogoEdge &&
      header->height <= kMaxLogoEdge) {
    return FromBytes(leading_color, media, source);
  }

  base::Result<DecodedImage> image = DecodeImage(source);
  if (!image) return base::Fail(ErrDecode);
  // Each round scales the full decoded image again, so losses from one round do not carry into the
  // next.
  for (int edge = kFirstEdge; edge >= kSmallestEdge; edge = edge * 3 / 4) {
    const auto [width, height] = TargetSize(image->width(), image->height(), edge);
    const NrgbaImage scaled = resizeLogoBilinear(*image, width, height);
    if (media == kMediaTypePNG) {
      base::Result<std::string> png = EncodePNG(scaled);
      if (png && png->size() <= kMaxLogoBytes) return FromBytes(leading_color, media, *png);
      continue;
    }
    // All qualities are tried at one edge before the edge shrinks. A failed encoding is treated
    // like one that is too large.
    for (int quality : kJpegQualities) {
      base::Result<std::string> jpeg = EncodeJPEG(scaled, quality);
      if (jpeg && jpeg->size() <= kMaxLogoBytes) return FromBytes(leading_color, media, *jpeg);
    }
  }
  return base::Fail(ErrIrreducible);
}

}  // namespace torvex::realmbranding
