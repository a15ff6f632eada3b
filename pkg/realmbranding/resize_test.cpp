#include "pkg/realmbranding/resize.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace torvex::realmbranding {
namespace {

using Px = std::array<std::uint8_t, 4>;

DecodedImage Image8(int w, int h, const std::vector<Px>& pixels) {
  std::vector<std::uint8_t> raw;
  for (const Px& p : pixels) raw.insert(raw.end(), p.begin(), p.end());
  return DecodedImage(w, h, 8, std::move(raw));
}

Px At(const NrgbaImage& img, int x, int y) {
  Px p;
  std::memcpy(p.data(), &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4], 4);
  return p;
}

TEST(BilinearChannelTest, WeightsAndRounding) {
  struct Case {
    std::uint32_t c00, c10, c01, c11;
    double fx, fy;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {10, 20, 30, 40, 0, 0, 10},
      {10, 20, 30, 40, 1, 0, 20},
      {10, 20, 30, 40, 0, 1, 30},
      {10, 20, 30, 40, 1, 1, 40},
      {0, 65535, 0, 65535, 0.5, 0, 32768},  // 32767.5: half away from zero
      {0, 3, 0, 0, 0.5, 0, 2},              // 1.5
      {0, 1, 0, 0, 0.49, 0, 0},
      {100, 100, 200, 200, 0.3, 0.25, 125},
      {65535, 65535, 65535, 65535, 0.7, 0.2, 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bilinearChannel(c.c00, c.c10, c.c01, c.c11, c.fx, c.fy), c.want)
        << c.c00 << " " << c.c10 << " " << c.fx << " " << c.fy;
  }
}

TEST(ResizeTest, SamplesAtPixelCentres) {
  // 4 × 1 to 2 × 1: each target pixel is the mean of two sources.
  const DecodedImage row =
      Image8(4, 1, {{0, 0, 0, 255}, {100, 0, 0, 255}, {200, 0, 0, 255}, {250, 0, 0, 255}});
  NrgbaImage half = resizeLogoBilinear(row, 2, 1);
  EXPECT_EQ(At(half, 0, 0), (Px{50, 0, 0, 255}));
  EXPECT_EQ(At(half, 1, 0), (Px{225, 0, 0, 255}));

  // Upscaling clamps at the edges: positions before the first centre take
  // it, and the last sample pairs with itself.
  const DecodedImage two = Image8(2, 1, {{0, 0, 0, 255}, {200, 0, 0, 255}});
  NrgbaImage wide = resizeLogoBilinear(two, 4, 1);
  EXPECT_EQ(At(wide, 0, 0)[0], 0);    // sx = -0.25
  EXPECT_EQ(At(wide, 1, 0)[0], 50);   // sx = 0.25
  EXPECT_EQ(At(wide, 2, 0)[0], 150);  // sx = 0.75
  EXPECT_EQ(At(wide, 3, 0)[0], 200);  // sx = 1.25, x1 clamped to 1

  // The same in the vertical direction, with a 2 × 2 block to one pixel.
  const DecodedImage block =
      Image8(2, 2, {{0, 0, 0, 255}, {40, 0, 0, 255}, {80, 0, 0, 255}, {120, 0, 0, 255}});
  EXPECT_EQ(At(resizeLogoBilinear(block, 1, 1), 0, 0), (Px{60, 0, 0, 255}));
  NrgbaImage column = resizeLogoBilinear(block, 1, 4);
  EXPECT_EQ(At(column, 0, 0)[0], 20);
  EXPECT_EQ(At(column, 0, 3)[0], 100);
}

TEST(ResizeTest, InterpolatesPremultipliedColour) {
  // Half-transparent red beside a transparent pixel whose colour is green:
  // the green must not bleed into the result.
  const DecodedImage pair = Image8(2, 1, {{255, 0, 0, 128}, {0, 255, 0, 0}});
  EXPECT_EQ(At(resizeLogoBilinear(pair, 1, 1), 0, 0), (Px{255, 0, 0, 64}));

  // Fully transparent input gives all-zero pixels whatever its colour.
  const DecodedImage clear =
      Image8(2, 2, {{9, 9, 9, 0}, {200, 1, 3, 0}, {7, 7, 7, 0}, {1, 1, 1, 0}});
  NrgbaImage out = resizeLogoBilinear(clear, 1, 1);
  EXPECT_EQ(At(out, 0, 0), (Px{0, 0, 0, 0}));
}

TEST(ResizeTest, ReadsSixteenBitSamples) {
  std::vector<std::uint16_t> samples = {0xFFFF, 0x8000, 0x0000, 0xFFFF,
                                        0x0000, 0x0000, 0x0000, 0xFFFF};
  std::vector<std::uint8_t> raw(samples.size() * 2);
  std::memcpy(raw.data(), samples.data(), raw.size());
  const DecodedImage image(2, 1, 16, std::move(raw));
  EXPECT_EQ(image.at(0, 0), (Rgba64{0xFFFF, 0x8000, 0, 0xFFFF}));
  EXPECT_EQ(At(resizeLogoBilinear(image, 1, 1), 0, 0), (Px{127, 63, 0, 255}));
}

}  // namespace
}  // namespace torvex::realmbranding
