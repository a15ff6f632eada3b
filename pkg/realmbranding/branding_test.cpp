/*
 * Checks the branding rules through the three public functions, with images generated in memory by
 * the testing helpers. Normalize is tested with base64 text, both for its canonical results and
 * for the exact message of each refusal. PrepareLogo is tested with real PNG and JPEG sources, and
 * its output is decoded again to measure the picture that was stored. Solid colours and smooth
 * gradients stand for images that compress well, noise for those that do not.
 */
#include "pkg/realmbranding/branding.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "base/encoding.hpp"
#include "pkg/realmbranding/image.hpp"
#include "pkg/realmbranding/testing.hpp"

namespace torvex::realmbranding {
namespace {

using testing::MakeJpeg;
using testing::MakePng;
using testing::Noise;
using testing::ReadJpeg;
using testing::ReadPng;
using testing::WithHeaderSize;

std::array<std::uint8_t, 4> Red(int, int) { return {200, 10, 10, 255}; }

std::string SmallPng() { return MakePng(16, 8, PNG_FORMAT_RGBA, Red); }
std::string SmallJpeg() { return MakeJpeg(16, 8, Red); }

// RGB noise: no encoder gets it much below three bytes a pixel.
std::string NoisePng(int w, int h) {
  // The fourth value is left at 0, which does not matter because PNG_FORMAT_RGB has no alpha
  // channel.
  return MakePng(w, h, PNG_FORMAT_RGB, [](int x, int y) {
    return std::array<std::uint8_t, 4>{Noise(x, y, 0), Noise(x, y, 1), Noise(x, y, 2)};
  });
}

// The casts wrap at 256, so x = 300 gives 44 and the pattern repeats with sharp jumps.
std::array<std::uint8_t, 4> Gradient(int x, int y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>(x + y), 255};
}

// A gradient without sharp edges, which JPEG keeps small.
std::array<std::uint8_t, 4> Smooth(int x, int y) {
  // Dividing by 16 avoids wrapping up to coordinate 4095: x = 2999 gives 187.
  return {static_cast<std::uint8_t>(x / 16), static_cast<std::uint8_t>(y / 16), 128, 255};
}

TEST(NormalizeTest, CanonicalForms) {
  const std::string png = base::Base64Encode(SmallPng());
  const std::string jpeg = base::Base64Encode(SmallJpeg());
  // The second position counts the two characters just inserted, so that break comes after 18
  // base64 characters, in the middle of a group of four.
  std::string wrapped = png;
  wrapped.insert(8, "\r\n");
  wrapped.insert(20, "\n");
  struct Case {
    std::string name;
    Branding in;
    Branding want;
  };
  const std::vector<Case> cases = {
      {"empty takes the default colour", {}, {"#FF6A00", "", ""}},
      {"default colour in lower case", {"#ff6a00", "", ""}, {"#FF6A00", "", ""}},
      {"blanks around the colour", {" \t#a0b1c2\n", "", ""}, {"#A0B1C2", "", ""}},
      {"media type blanks and capitals", {"", "  Image/PNG ", png}, {"#FF6A00", "image/png", png}},
      {"jpeg", {"#000000", "image/jpeg", jpeg}, {"#000000", "image/jpeg", jpeg}},
      {"line breaks inside the base64", {"", "image/png", wrapped}, {"#FF6A00", "image/png", png}},
      {"blanks around the base64",
       {"", "image/png", " " + png + "\n"},
       {"#FF6A00", "image/png", png}},
  };
  // Comparing whole Branding values also shows that a field expected to be empty really is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Normalize(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    // The canonical form is a fixed point.
    auto again = Normalize(*got);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
  }
}

TEST(NormalizeTest, Refusals) {
  const std::string png = base::Base64Encode(SmallPng());
  const std::string jpeg = base::Base64Encode(SmallJpeg());
  // The length is given because the bytes include zeros, at which a plain C string would end.
  const std::string gif = base::Base64Encode(std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13));
  // These bytes are no image either, but the size is checked before the header, so the size
  // message wins.
  const std::string big = base::Base64Encode(std::string(40000, 'x'));
  // Each of these breaks one limit only: 2049 is one over the edge limit in either direction, and
  // 2048 × 1954 is 4,001,792 pixels with both edges allowed.
  const std::string wide = base::Base64Encode(WithHeaderSize(SmallPng(), 2049, 1));
  const std::string tall = base::Base64Encode(WithHeaderSize(SmallPng(), 1, 2049));
  const std::string area = base::Base64Encode(WithHeaderSize(SmallPng(), 2048, 1954));
  const std::string full = base::Base64Encode(WithHeaderSize(SmallPng(), 2000, 2000));
  // An empty message means that the input must be accepted. Where an input breaks several rules,
  // the expected text shows which check comes first.
  const std::vector<std::pair<Branding, std::string>> cases = {
      {{"#abc", "", ""}, "leading color must use #RRGGBB"},
      {{"ff6a00", "", ""}, "leading color must use #RRGGBB"},
      {{"#ff6a00a", "", ""}, "leading color must use #RRGGBB"},
      {{"#gg6a00", "", ""}, "leading color must use #RRGGBB"},
      {{"#ff6a00\n#ff6a00", "", ""}, "leading color must use #RRGGBB"},
      // The colour is checked first.
      {{"red", "image/gif", "x"}, "leading color must use #RRGGBB"},
      {{"", "image/png", ""}, "logo media type and content must be supplied together"},
      {{"", "", png}, "logo media type and content must be supplied together"},
      {{"", " ", " "}, ""},
      {{"", "image/gif", gif}, "logo must be PNG or JPEG"},
      {{"", "image/png", "not base64!"}, "logo content is not valid base64"},
      {{"", "image/png", "AB=="}, "logo content is not valid base64"},  // trailing bits set
      {{"", "image/png", png.substr(0, png.find('='))}, "logo content is not valid base64"},
      {{"", "image/png", big},
       "logo is 40000 bytes and the limit is 32768; supply a smaller image, or set it from the "
       "client, which scales one for you"},
      {{"", "image/png", gif}, "logo image dimensions are invalid"},
      {{"", "image/png", wide}, "logo image dimensions are invalid"},
      {{"", "image/png", tall}, "logo image dimensions are invalid"},
      {{"", "image/png", area}, "logo image dimensions are invalid"},
      {{"", "image/png", full}, ""},  // exactly 4,000,000 pixels
      {{"", "image/jpeg", png}, "logo media type does not match its content"},
      {{"", "image/png", jpeg}, "logo media type does not match its content"},
  };
  for (const auto& [in, message] : cases) {
    SCOPED_TRACE(in.leading_color + " | " + in.logo_media_type + " | " +
                 in.logo_base64.substr(0, 20));
    auto got = Normalize(in);
    if (message.empty()) {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), message);
  }
}

TEST(NormalizeTest, JsonMembersOmittedWhenEmpty) {
  auto plain = base::json::EncodeCompact(Branding{"#FF6A00", "", ""});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"leading_color":"#FF6A00"})");
  Branding read;
  // Decode returns an error that tests true on failure, so false is success here. The logo text
  // stands for a single byte and is no PNG: reading JSON does not apply Normalize's rules.
  ASSERT_FALSE(base::json::Decode(
      R"({"leading_color":"#000000","logo_media_type":"image/png","logo_base64":"QQ=="})", read));
  EXPECT_EQ(read, (Branding{"#000000", "image/png", "QQ=="}));
}

TEST(FromBytesTest, EncodesAndNormalizes) {
  const std::string png = SmallPng();
  auto got = FromBytes("#ff6a00", "image/png", png);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (Branding{"#FF6A00", "image/png", base::Base64Encode(png)}));

  // No logo and no media type is valid and yields the default colour, whereas a media type without
  // bytes breaks the pair rule.
  auto none = FromBytes("", "", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Branding{"#FF6A00", "", ""}));
  EXPECT_EQ(FromBytes("", "image/png", "").error().text(),
            "logo media type and content must be supplied together");
}

TEST(PrepareLogoTest, Refusals) {
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
  // A PNG that is larger than a stored logo but breaks off inside its pixels.
  std::string truncated = NoisePng(400, 400);
  // The source must be longer than 80000 bytes or the resize below would pad it instead of cutting
  // it. At 80000 it is still above the stored limit, so PrepareLogo has to decode it and finds the
  // break.
  ASSERT_GT(truncated.size(), 80000u);
  truncated.resize(80000);
  // Each entry holds source, media type and message. The size 8000 × 4001 keeps within both edges
  // but has 32,008,000 pixels, just over the source area limit.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "image/png", "logo source is empty or larger than 16 MiB"},
      {std::string(16 * 1024 * 1024 + 1, 'x'), "image/png",
       "logo source is empty or larger than 16 MiB"},
      {SmallPng(), "image/gif", "logo must be PNG or JPEG"},
      {gif, "image/png", "logo source dimensions are invalid"},
      {WithHeaderSize(SmallPng(), 8193, 1), "image/png", "logo source dimensions are invalid"},
      {WithHeaderSize(SmallPng(), 8000, 4001), "image/png", "logo source dimensions are invalid"},
      {SmallPng(), "image/jpeg", "logo media type does not match its content"},
      // Small enough to keep, so Normalize's area limit applies.
      {MakePng(2048, 2000, PNG_FORMAT_GRAY, Red), "image/png", "logo image dimensions are invalid"},
      {WithHeaderSize(SmallPng(), 2048, 2000), "image/png", "logo image dimensions are invalid"},
      {truncated, "image/png", "logo image cannot be decoded"},
      // Noise stays too large at every edge.
      {NoisePng(600, 600), "image/png", "logo cannot be reduced to the safe web size"},
  };
  for (const auto& [source, media, message] : cases) {
    SCOPED_TRACE(message);
    auto got = PrepareLogo("", media, source);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), message);
  }
  // The colour is checked at the end only.
  EXPECT_EQ(PrepareLogo("red", "image/gif", SmallPng()).error().text(), "logo must be PNG or JPEG");
  // This source is good and small enough to keep, so the colour is the first thing to fail, inside
  // Normalize.
  EXPECT_EQ(PrepareLogo("red", "image/png", SmallPng()).error().text(),
            "leading color must use #RRGGBB");
}

TEST(PrepareLogoTest, KeepsASmallLogo) {
  // Such a file is far below the limits and must come back byte for byte, which is why the
  // expected text is simply its own base64.
  const std::string tiny = MakePng(1, 1, PNG_FORMAT_RGBA, Red);
  ASSERT_LT(tiny.size(), 100u);
  auto got = PrepareLogo("#00ff00", " IMAGE/PNG", tiny);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (Branding{"#00FF00", "image/png", base::Base64Encode(tiny)}));
}

struct Scaled {
  Branding branding;
  testing::Rgba8 image;
};

// Runs PrepareLogo and decodes what it returns, so that callers can check the real size and
// pixels. GoogleTest's ASSERT macros need a function returning void; hence the EXPECT checks and
// the explicit return on failure.
Scaled Prepare(const std::string& media, const std::string& source) {
  auto got = PrepareLogo("", media, source);
  EXPECT_TRUE(got) << got.error().text();
  if (!got) return {};
  auto bytes = base::Base64Decode(got->logo_base64);
  EXPECT_TRUE(bytes);
  EXPECT_LE(bytes->size(), kMaxLogoBytes);
  EXPECT_EQ(got->logo_media_type, media);
  return {*got, media == "image/png" ? ReadPng(*bytes) : ReadJpeg(*bytes)};
}

TEST(PrepareLogoTest, ScalesLargeLogosDownKeepingTheAspectRatio) {
  struct Case {
    std::string name;
    std::string media;
    std::string source;
    int width;
    int height;
  };
  // The expected sizes all belong to the first edge, 512, with the shorter side rounded down: 1000
  // * 512 / 2500 is 204 and 2000 * 512 / 3000 is 341. The grey image is square but, at 2100, over
  // the stored edge limit, so it has to be scaled.
  const std::vector<Case> cases = {
      {"wide png", "image/png", MakePng(3000, 1000, PNG_FORMAT_RGBA, Gradient), 512, 170},
      {"tall png", "image/png", MakePng(1000, 2500, PNG_FORMAT_RGB, Gradient), 204, 512},
      {"16-bit grey png", "image/png", MakePng(2100, 2100, PNG_FORMAT_LINEAR_Y, Gradient), 512,
       512},
      {"thin noise png: one pixel wide at every edge", "image/png", NoisePng(10, 5000), 1, 512},
      {"jpeg", "image/jpeg", MakeJpeg(3000, 2000, Smooth), 512, 341},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scaled scaled = Prepare(c.media, c.source);
    EXPECT_EQ(scaled.image.width, c.width);
    EXPECT_EQ(scaled.image.height, c.height);
  }
}

TEST(PrepareLogoTest, NoisyJpegFallsBackToSmallerEdges) {
  // Square noise does not fit at 512 × 512 in any quality.
  const std::string source = MakeJpeg(2000, 2000, [](int x, int y) {
    return std::array<std::uint8_t, 4>{Noise(x, y, 0), Noise(x, y, 1), Noise(x, y, 2)};
  });
  Scaled scaled = Prepare("image/jpeg", source);
  // These are the edges that follow 512 in PrepareLogo's search. Which one fits first depends on
  // the encoder, so any of them passes.
  const std::vector<int> edges = {384, 288, 216, 162, 121};
  EXPECT_NE(std::find(edges.begin(), edges.end(), scaled.image.width), edges.end())
      << scaled.image.width;
  // A square source must stay square at whichever edge was chosen.
  EXPECT_EQ(scaled.image.height, scaled.image.width);
}

TEST(PrepareLogoTest, TransparentAreasComeOutAllZero) {
  // Transparent pixels whose colour channels are noise.
  const std::string source = MakePng(3000, 200, PNG_FORMAT_RGBA, [](int x, int y) {
    // The left half is fully transparent and the right half opaque.
    const std::uint8_t a = x < 1500 ? 0 : 255;
    return std::array<std::uint8_t, 4>{Noise(x, y, 0), Noise(x, y, 1), Noise(x, y, 2), a};
  });
  Scaled scaled = Prepare("image/png", source);
  // At width 5 the loop below still visits one column; a much narrower result would let the test
  // pass without looking at a pixel.
  ASSERT_GT(scaled.image.width, 4);
  for (int y = 0; y < scaled.image.height; ++y) {
    // The loop stops one column before the middle, where a scaled pixel may mix both halves.
    for (int x = 0; x < scaled.image.width / 2 - 1; ++x) {
      const std::uint8_t* p =
          &scaled.image.pixels[(static_cast<std::size_t>(y) * scaled.image.width + x) * 4];
      // The combined value is 0 only if all four channels are, so colour noise left under zero
      // alpha fails too.
      ASSERT_EQ(p[0] | p[1] | p[2] | p[3], 0) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace torvex::realmbranding
