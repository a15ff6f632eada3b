// The bilinear downscale of a logo (pixel centres at half-integer
// positions), in double precision with the rounding fixed so that every
// build gives the same pixels.
#pragma once

#include <cstdint>

#include "pkg/realmbranding/image.hpp"

namespace torvex::realmbranding {

// `source` resampled to width × height (each at least 1).
NrgbaImage resizeLogoBilinear(const DecodedImage& source, int width, int height);

// One channel at horizontal weight fx and vertical weight fy between the
// four neighbours c00 (x0, y0), c10 (x1, y0), c01 (x0, y1), c11 (x1, y1),
// rounded half away from zero.
std::uint32_t bilinearChannel(std::uint32_t c00, std::uint32_t c10, std::uint32_t c01,
                              std::uint32_t c11, double fx, double fy);

}  // namespace torvex::realmbranding
