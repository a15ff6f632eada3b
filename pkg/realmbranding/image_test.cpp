/*
 * Checks header reading, decoding and encoding against independent library calls. Inputs come from
 * the testing helpers or straight from libpng and TurboJPEG, and encoder output is read back by
 * the helpers rather than by DecodeImage, so a matching mistake in both directions cannot hide.
 * PNG colours are compared exactly because the format is lossless, while JPEG colours get a
 * tolerance of 3 in 8-bit units.
 */
#include "pkg/realmbranding/image.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>

#include "pkg/realmbranding/testing.hpp"

namespace torvex::realmbranding {
namespace {

using testing::MakePng;

// (x, y) → straight 8-bit RGBA with every channel distinct.
std::array<std::uint8_t, 4> Sample(int x, int y) {
  // At (1, 1) this gives 100, 80, 170, 155, the numbers the expected colours below are built from.
  // Values wrap once x exceeds 3 or y exceeds 2.
  return {static_cast<std::uint8_t>(40 + 60 * x), static_cast<std::uint8_t>(30 + 50 * y),
          static_cast<std::uint8_t>(200 - 30 * x), static_cast<std::uint8_t>(255 - 100 * y)};
}

// Multiplying by 0x101 widens a byte so that 255 becomes 65535. The largest product, 65535 * 65535
// = 4294836225, still fits in 32 bits. The division truncates: 100 with alpha 155 gives 25700 *
// 39835 / 65535 = 15621.
std::uint32_t Premultiplied(std::uint8_t c, std::uint8_t a) {
  return static_cast<std::uint32_t>(c) * 0x101 * (a * 0x101u) / 0xFFFF;
}

TEST(DecodeImageTest, EveryPngLayoutGivesPremultipliedSixteenBitColour) {
  const Rgba64 rgba{Premultiplied(100, 155), Premultiplied(80, 155), Premultiplied(170, 155),
                    155 * 0x101};
  // Without an alpha channel the pixel counts as opaque, so premultiplying leaves the widened
  // samples unchanged.
  const Rgba64 rgb{100 * 0x101, 80 * 0x101, 170 * 0x101, 0xFFFF};
  const Rgba64 gray{100 * 0x101, 100 * 0x101, 100 * 0x101, 0xFFFF};
  // Gray + alpha takes the first sample as grey and the second as alpha.
  const Rgba64 gray_alpha{Premultiplied(100, 80), Premultiplied(100, 80), Premultiplied(100, 80),
                          80 * 0x101};
  // The 16-bit grey case shares its expected value with the 8-bit one because MakePng widens 100
  // to 25700 by the same factor of 257.
  const std::vector<std::pair<std::uint32_t, Rgba64>> cases = {
      {PNG_FORMAT_RGBA, rgba},     {PNG_FORMAT_RGB, rgb},       {PNG_FORMAT_GRAY, gray},
      {PNG_FORMAT_GA, gray_alpha}, {PNG_FORMAT_LINEAR_Y, gray},  // 16-bit samples
  };
  for (const auto& [format, want] : cases) {
    SCOPED_TRACE(format);
    const std::string png = MakePng(3, 2, format, Sample);
    auto header = ReadImageHeader(png);
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(header->format, ImageFormat::kPNG);
    EXPECT_EQ(header->width, 3);
    EXPECT_EQ(header->height, 2);
    auto image = DecodeImage(png);
    ASSERT_TRUE(image) << image.error().text();
    // This pixel is in the second row, so a wrong row stride would show up here.
    EXPECT_EQ(image->at(1, 1), want);
  }
}

// A palette PNG keeps its alpha values in a chunk separate from the colours, so the decoder has to
// join the two for each index.
TEST(DecodeImageTest, PalettePngWithTransparency) {
  // Two palette entries, one half transparent.
  const std::uint8_t colormap[] = {10, 20, 30, 255, 200, 100, 50, 128};
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_RGBA_COLORMAP;
  image.colormap_entries = 2;
  const std::uint8_t indexes[] = {0, 1};
  png_alloc_size_t size = 0;
  // The first call only measures. The second takes size as the capacity and sets it to the bytes
  // written, hence the resize afterwards.
  ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, indexes, 0, colormap));
  std::string png(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, indexes, 0, colormap));
  png.resize(size);
  // Byte 25 is the colour type: 8 signature bytes, 4 of length, 4 of chunk type, 8 of dimensions
  // and 1 of bit depth come before it. Type 3 means palette.
  ASSERT_EQ(png[25], 3) << "not a palette image";
  auto decoded = DecodeImage(png);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->at(0, 0), (Rgba64{10 * 0x101, 20 * 0x101, 30 * 0x101, 0xFFFF}));
  EXPECT_EQ(decoded->at(1, 0), (Rgba64{Premultiplied(200, 128), Premultiplied(100, 128),
                                       Premultiplied(50, 128), 128 * 0x101}));
}

TEST(DecodeImageTest, Jpeg) {
  // One flat colour keeps chroma subsampling from mixing neighbours, which leaves only small
  // conversion and quantisation errors.
  const std::string jpeg = testing::MakeJpeg(32, 16, [](int, int) {
    return std::array<std::uint8_t, 4>{90, 160, 30, 0};
  });
  auto header = ReadImageHeader(jpeg);
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(header->format, ImageFormat::kJPEG);
  EXPECT_EQ(header->width, 32);
  EXPECT_EQ(header->height, 16);
  auto image = DecodeImage(jpeg);
  ASSERT_TRUE(image) << image.error().text();
  const Rgba64 c = image->at(5, 5);
  EXPECT_EQ(c.a, 0xFFFFu);  // JPEG has no alpha
  // Dividing by 257 undoes the widening from 8 to 16 bits.
  EXPECT_NEAR(c.r / 257.0, 90, 3);
  EXPECT_NEAR(c.g / 257.0, 160, 3);
  EXPECT_NEAR(c.b / 257.0, 30, 3);

  // Cut inside the scan: the header reads, the pixels do not.
  const std::string noise = testing::MakeJpeg(64, 64, [](int x, int y) {
    return std::array<std::uint8_t, 4>{testing::Noise(x, y, 0), 0, 0, 0};
  });
  // Guards the cut below: the file must be long enough that losing 500 bytes removes scan data and
  // leaves the headers whole.
  ASSERT_GT(noise.size(), 2000u);
  const std::string cut = noise.substr(0, noise.size() - 500);
  EXPECT_TRUE(ReadImageHeader(cut));
  EXPECT_FALSE(DecodeImage(cut));
}

TEST(DecodeImageTest, CmykJpeg) {
  // Inverted CMYK as Adobe stores it: cyan-free, half magenta ink, full
  // yellow ink, no black.
  std::vector<std::uint8_t> cmyk;
  for (int i = 0; i < 16 * 16; ++i) cmyk.insert(cmyk.end(), {255, 128, 0, 255});
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(
      tjCompress2(handle, cmyk.data(), 16, 0, 16, TJPF_CMYK, &buffer, &size, TJSAMP_444, 95, 0), 0);
  const std::string jpeg(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  tjDestroy(handle);
  auto image = DecodeImage(jpeg);
  ASSERT_TRUE(image) << image.error().text();
  const Rgba64 c = image->at(8, 8);
  // With inverted inks each colour is its ink sample times the black sample over 255, so 255, 128
  // and 0 with black at 255 come out as red, green and blue unchanged.
  EXPECT_NEAR(c.r / 257.0, 255, 3);
  EXPECT_NEAR(c.g / 257.0, 128, 3);
  EXPECT_NEAR(c.b / 257.0, 0, 3);
  EXPECT_EQ(c.a, 0xFFFFu);
}

TEST(DecodeImageTest, UnknownAndBrokenData) {
  // The GIF bytes contain zeros, so the explicit length is needed to keep them in the string. The
  // PNG and JPEG entries break off within or just after their signatures.
  for (std::string bytes :
       {std::string("GIF89a\x01\x00\x01\x00", 10), std::string("\x89PNG\r\n", 6),
        std::string("\xff\xd8\xff", 3), std::string()}) {
    EXPECT_FALSE(ReadImageHeader(bytes));
    EXPECT_FALSE(DecodeImage(bytes));
  }
  // A bad header checksum.
  std::string png = MakePng(2, 2, PNG_FORMAT_RGB, Sample);
  // The header's 13 data bytes end at offset 28, so byte 29 is the first of its checksum.
  png[29] ^= 1;
  EXPECT_FALSE(ReadImageHeader(png));
}

TEST(EncodeTest, PngKeepsAlphaOnlyWhenNeeded) {
  NrgbaImage image{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}};
  auto opaque = EncodePNG(image);
  ASSERT_TRUE(opaque) << opaque.error().text();
  EXPECT_EQ((*opaque)[25], 2);  // colour type RGB
  testing::Rgba8 back = testing::ReadPng(*opaque);
  // ReadPng asks for RGBA and gets 255 for the missing alpha, so the RGB file still matches the
  // four-byte source.
  EXPECT_EQ(back.pixels, image.pixels);

  // Index 7 is the alpha of the second pixel; a single non-opaque pixel is enough to require the
  // alpha channel.
  image.pixels[7] = 10;
  auto clear = EncodePNG(image);
  ASSERT_TRUE(clear);
  EXPECT_EQ((*clear)[25], 6);  // RGBA
  EXPECT_EQ(testing::ReadPng(*clear).pixels, image.pixels);
}

TEST(EncodeTest, JpegQualityChangesSize) {
  NrgbaImage image{64, 64, {}};
  for (int i = 0; i < 64 * 64; ++i) {
    // Noise gives the encoder fine detail that a lower quality quantises away, so the two sizes
    // differ clearly.
    const auto n = static_cast<std::uint8_t>(testing::Noise(i % 64, i / 64, 0));
    image.pixels.insert(image.pixels.end(), {n, static_cast<std::uint8_t>(255 - n), 128, 255});
  }
  auto high = EncodeJPEG(image, 88);
  auto low = EncodeJPEG(image, 68);
  ASSERT_TRUE(high && low);
  EXPECT_GT(high->size(), low->size());
  testing::Rgba8 back = testing::ReadJpeg(*low);
  EXPECT_EQ(back.width, 64);
  EXPECT_EQ(back.height, 64);
}

}  // namespace
}  // namespace torvex::realmbranding
