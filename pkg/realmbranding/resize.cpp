/*
 * Maps each target pixel back to a fractional source position and blends the four samples around
 * it. Column positions are computed once and reused for every row. Blending runs on the
 * premultiplied 16-bit colours from DecodedImage::at, and only the blended result is turned back
 * into straight 8-bit colour, so transparent pixels add no colour of their own.
 */
#include "pkg/realmbranding/resize.hpp"

#include <algorithm>
#include <cmath>

namespace torvex::realmbranding {

namespace {

// The source sample position of target index i and its weight towards the
// next sample; positions before the first sample clamp to it.
struct Tap {
  int lo = 0;
  int hi = 0;
  double weight = 0;
};

// From 8 samples to 2, target 0 sits at 0.5 * 8 / 2 - 0.5 = 1.5 and mixes samples 1 and 2 equally.
Tap TapFor(int i, int source_size, int target_size) {
  const double s = (i + 0.5) * source_size / target_size - 0.5;
  Tap tap;
  const double lo = std::floor(s);
  if (lo < 0) {
    tap.lo = 0;
    tap.weight = 0;
  } else {
    tap.lo = static_cast<int>(lo);
    tap.weight = s - lo;
  }
  // At the last sample hi equals lo, so the weight no longer matters and no read passes the edge.
  tap.hi = std::min(tap.lo + 1, source_size - 1);
  return tap;
}

}  // namespace

std::uint32_t bilinearChannel(std::uint32_t c00, std::uint32_t c10, std::uint32_t c01,
                              std::uint32_t c11, double fx, double fy) {
  const double top = c00 * (1 - fx) + c10 * fx;
  const double bottom = c01 * (1 - fx) + c11 * fx;
  return static_cast<std::uint32_t>(std::round((1 - fy) * top + fy * bottom));
}

NrgbaImage resizeLogoBilinear(const DecodedImage& source, int width, int height) {
  NrgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  std::vector<Tap> columns(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) columns[x] = TapFor(x, source.width(), width);
  std::uint8_t* p = out.pixels.data();
  for (int y = 0; y < height; ++y) {
    const Tap row = TapFor(y, source.height(), height);
    for (int x = 0; x < width; ++x) {
      const Tap& col = columns[x];
      const Rgba64 c00 = source.at(col.lo, row.lo);
      const Rgba64 c10 = source.at(col.hi, row.lo);
      const Rgba64 c01 = source.at(col.lo, row.hi);
      const Rgba64 c11 = source.at(col.hi, row.hi);
      const double fx = col.weight;
      const double fy = row.weight;
      const std::uint32_t r = bilinearChannel(c00.r, c10.r, c01.r, c11.r, fx, fy);
      const std::uint32_t g = bilinearChannel(c00.g, c10.g, c01.g, c11.g, fx, fy);
      const std::uint32_t b = bilinearChannel(c00.b, c10.b, c01.b, c11.b, fx, fy);
      const std::uint32_t a = bilinearChannel(c00.a, c10.a, c01.a, c11.a, fx, fy);
      // Back from premultiplied to straight colour.
      auto straight = [a](std::uint32_t c) -> std::uint8_t {
        if (a == 0) return 0;
        // The product fits in 32 bits because c is at most 65535. Red 16448 at alpha 16448 returns
        // to 65535, then 255. The final division truncates, so 32768 becomes 127.
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(c * 65535u / a, 65535u) / 257u);
      };
      p[0] = straight(r);
      p[1] = straight(g);
      p[2] = straight(b);
      p[3] = static_cast<std::uint8_t>(a / 257u);
      p += 4;
    }
  }
  return out;
}

}  // namespace torvex::realmbranding
