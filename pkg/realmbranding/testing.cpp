/*
 * Builds test images from a per-pixel callback and decodes images back to 8-bit RGBA, using
 * libpng's simplified API and TurboJPEG. Library failures are recorded as non-fatal test failures,
 * since gtest's ASSERT macros cannot be used in functions that return a value. Callers therefore
 * still receive a result after a failure.
 */
#include "pkg/realmbranding/testing.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>

namespace torvex::realmbranding::testing {

std::string MakePng(int width, int height, std::uint32_t format, const Pixel& pixel) {
  png_image image;
  // libpng requires the structure to be zeroed before its version is set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  const std::size_t channels = PNG_IMAGE_SAMPLE_CHANNELS(format);
  const std::size_t sample = PNG_IMAGE_SAMPLE_COMPONENT_SIZE(format);
  // The size macro reads width, height and format, so those must be set first.
  std::vector<std::uint8_t> buffer(PNG_IMAGE_SIZE(image));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 4> v = pixel(x, y);
      std::uint8_t* at =
          buffer.data() + (static_cast<std::size_t>(y) * width + x) * channels * sample;
      if (sample == 2) {
        for (std::size_t c = 0; c < channels; ++c) {
          // Multiplying by 257 spreads a byte over the full 16-bit range, 255 becoming 65535. The
          // copy keeps native byte order, which libpng expects for these samples.
          const std::uint16_t s = static_cast<std::uint16_t>(v[c] * 257);
          std::memcpy(at + 2 * c, &s, 2);
        }
      } else {
        // Takes only as many leading values as the format has channels, so grey with alpha uses
        // the first two.
        std::memcpy(at, v.data(), channels);
      }
    }
  }
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, buffer.data(), 0, nullptr))
      << image.message;
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, buffer.data(), 0, nullptr))
      << image.message;
  out.resize(size);
  return out;
}

// Works on its own copy of the file and leaves the compressed pixel data as it was, so that data
// no longer matches the new size.
std::string WithHeaderSize(std::string png, std::uint32_t width, std::uint32_t height) {
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, five bytes,
  // then the CRC over type and data.
  auto put = [&png](std::size_t at, std::uint32_t v) {
    // PNG integers are big-endian: 300 is stored as 0, 0, 1, 44.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  put(16, width);
  put(20, height);
  const auto* type = reinterpret_cast<const Bytef*>(png.data() + 12);
  // The checksum covers 17 bytes, 4 of type and 13 of data, and must be computed after both sizes
  // are in place.
  put(29, static_cast<std::uint32_t>(crc32(0, type, 17)));
  return png;
}

std::string MakeJpeg(int width, int height, const Pixel& pixel) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 4> v = pixel(x, y);
      // The fourth value from the callback is dropped, as JPEG has no alpha.
      std::memcpy(rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3, v.data(), 3);
    }
  }
  tjhandle handle = tjInitCompress();
  // A null buffer with size zero makes TurboJPEG allocate the output, which must be copied out
  // before tjFree releases it.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &buffer, &size, TJSAMP_420,
                        90, 0),
            0);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  tjDestroy(handle);
  return out;
}

Rgba8 ReadPng(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Rgba8 out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << image.message;
    return out;
  }
  // Set between the two read calls: the first fills in the file's own format, and the second
  // converts to the one found here.
  image.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
      << image.message;
  return out;
}

Rgba8 ReadJpeg(const std::string& bytes) {
  tjhandle handle = tjInitDecompress();
  Rgba8 out;
  int subsampling = 0, colorspace = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The header is read first because the pixel buffer is sized from its dimensions.
  EXPECT_EQ(tjDecompressHeader3(handle, data, bytes.size(), &out.width, &out.height, &subsampling,
                                &colorspace),
            0);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  EXPECT_EQ(tjDecompress2(handle, data, bytes.size(), out.pixels.data(), out.width, 0, out.height,
                          TJPF_RGBA, 0),
            0);
  tjDestroy(handle);
  return out;
}

std::uint8_t Noise(int x, int y, int channel) {
  // Unsigned arithmetic makes overflow wrap predictably, so each position gives the same byte on
  // every run. Position (0, 0) in channel 0 gives 0.
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^
                    static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(channel) * 83492791u;
  // The shifts fold high bits down, which matters because only the lowest byte is returned.
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<std::uint8_t>(h);
}

}  // namespace torvex::realmbranding::testing
