// Test images made with libpng's and libjpeg-turbo's own encoders.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torvex::realmbranding::testing {

using Pixel = std::function<std::array<std::uint8_t, 4>(int x, int y)>;

// A PNG in one of libpng's simplified formats (PNG_FORMAT_RGBA, _RGB,
// _GRAY, _LINEAR_Y, ...), one sample vector per pixel.
std::string MakePng(int width, int height, std::uint32_t format, const Pixel& pixel);

// `png` with the size in its header changed (and the header's CRC
// recomputed): enough for the checks that read only the header.
std::string WithHeaderSize(std::string png, std::uint32_t width, std::uint32_t height);

// A colour JPEG at quality 90.
std::string MakeJpeg(int width, int height, const Pixel& pixel);

struct Rgba8 {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA
};

// Decodes with libpng (PNG) or libjpeg-turbo (JPEG) for checking results.
Rgba8 ReadPng(const std::string& bytes);
Rgba8 ReadJpeg(const std::string& bytes);

// Deterministic noise, which no encoder can shrink much.
std::uint8_t Noise(int x, int y, int channel);

}  // namespace torvex::realmbranding::testing
