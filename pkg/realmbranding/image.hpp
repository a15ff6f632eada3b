// PNG and JPEG logos: the header, the decoded pixels and the two encoders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex::realmbranding {

enum class ImageFormat { kPNG, kJPEG };

struct ImageHeader {
  ImageFormat format = ImageFormat::kPNG;
  long width = 0;
  long height = 0;
};

// The format (told by the signature; only PNG and JPEG are known) and the
// size, read by the format's decoder without decoding the pixels.
base::Result<ImageHeader> ReadImageHeader(std::string_view bytes);

// A colour with alpha-premultiplied 16-bit channels (0 to 65535).
struct Rgba64 {
  std::uint32_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba64&, const Rgba64&) = default;
};

// Decoded pixels: non-premultiplied RGBA, 8 or 16 bits per channel (16-bit
// samples in native byte order), rows top to bottom without gaps.
class DecodedImage {
 public:
  DecodedImage(int width, int height, int depth, std::vector<std::uint8_t> pixels)
      : width_(width), height_(height), depth_(depth), pixels_(std::move(pixels)) {}

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }

  // The pixel at (x, y), premultiplied as the channel values scale to 16
  // bits: c * a / 65535.
  [[nodiscard]] Rgba64 at(int x, int y) const;

 private:
  int width_;
  int height_;
  int depth_;
  std::vector<std::uint8_t> pixels_;
};

// The whole image; PNG keeps its 16-bit samples, everything else is read
// as 8 bits per channel.
base::Result<DecodedImage> DecodeImage(std::string_view bytes);

// 8-bit non-premultiplied RGBA, four bytes per pixel, rows without gaps.
struct NrgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// PNG at the best-compression level; an image whose pixels are all opaque
// is written without an alpha channel.
base::Result<std::string> EncodePNG(const NrgbaImage& image);

// Baseline JPEG, 4:2:0 chroma subsampling, at `quality` (1 to 100); alpha is
// dropped.
base::Result<std::string> EncodeJPEG(const NrgbaImage& image, int quality);

}  // namespace torvex::realmbranding
