/*
 * Reads the size of PNG and JPEG images, decodes them to four channels a pixel and encodes scaled
 * images again, using libpng and TurboJPEG. ReadImageHeader and DecodeImage pick the codec from
 * the leading bytes, so a declared media type plays no part here. PNG work is split into small
 * functions that return false after a libpng error, with the text left in the PngContext their
 * caller owns. Decoded pixels keep straight alpha at 8 or 16 bits; DecodedImage::at converts them
 * to premultiplied 16-bit values when they are read.
 */
#include "pkg/realmbranding/image.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace torvex::realmbranding {

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool IsPng(std::string_view bytes) {
  return bytes.size() >= sizeof kPngSignature &&
         std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0;
}

bool IsJpeg(std::string_view bytes) {
  // The casts matter where char is signed: there the byte 0xFF reads as -1 and would never match.
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// libpng reports failures by longjmp back into the function that called
// setjmp. The functions that call it below hold only trivially destructible
// locals, and everything they allocate is owned by objects of their callers.
struct PngContext {
  // The input fields serve reading only. PngRead keeps offset at or below size.
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  // Set for writing only; PngWrite appends to it.
  std::string* out = nullptr;
  // Stays empty until PngError fills it, and PngFailure then uses a general text.
  char message[160] = {};
};

// libpng requires that an error handler does not return, hence the jump. The message is copied
// first, cut to 159 characters if longer, so that the caller can still read it afterwards.
void PngError(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", message);
  png_longjmp(png, 1);
}

// Replaces libpng's default handler, which prints warnings to stderr.
void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  // Comparing with what is left avoids the overflow that offset + count could have. png_error does
  // not return, so the copy below runs only when enough bytes remain.
  if (count > ctx->size - ctx->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, ctx->data + ctx->offset, count);
  ctx->offset += count;
}

void PngWrite(png_structp png, png_bytep data, png_size_t count) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  ctx->out->append(reinterpret_cast<const char*>(data), count);
}

void PngFlush(png_structp) {}

class PngReader {
 public:
  // Only a pointer to the bytes is kept, so they must outlive the reader. A failed allocation
  // leaves a null pointer for ready() to report.
  explicit PngReader(std::string_view bytes) {
    ctx_.data = reinterpret_cast<const unsigned char*>(bytes.data());
    ctx_.size = bytes.size();
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx_, PngError, PngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
  // A copy would destroy the same libpng structures twice, and libpng holds the address of this
  // object's ctx_.
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  [[nodiscard]] bool ready() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() { return png_; }
  png_infop info() { return info_; }
  PngContext& ctx() { return ctx_; }

 private:
  PngContext ctx_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Reads the chunks up to the image data.
bool PngReadInfo(png_structp png, png_infop info, PngContext* ctx) {
  // setjmp returns non-zero when PngError jumps back. Each function sets its own target, because
  // one set in a function that has returned can no longer be jumped to.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, ctx, PngRead);
  png_read_info(png, info);
  return true;
}

// Sets the transforms to RGBA at 8 or 16 bits and returns the bit depth.
bool PngPrepareRgba(png_structp png, png_infop info, int* depth, std::size_t* row_bytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);  // palette to RGB, low depths to 8 bits, tRNS to alpha
  png_set_gray_to_rgb(png);
  // Images without alpha get a fully opaque one; those that have alpha after the expansion keep
  // it.
  png_set_filler(png, 0xFFFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  if (png_get_bit_depth(png, info) == 16 && std::endian::native == std::endian::little) {
    png_set_swap(png);  // libpng hands out 16-bit samples big-endian
  }
  // From here on the depth and row size describe the converted output: a 1-bit palette image
  // reports 8 bits and four bytes a pixel.
  png_read_update_info(png, info);
  *depth = png_get_bit_depth(png, info);
  *row_bytes = png_get_rowbytes(png, info);
  return true;
}

bool PngReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // Reading on to the end chunk makes a file that breaks off after its pixels fail as well.
  png_read_end(png, nullptr);
  return true;
}

base::Error PngFailure(const PngContext& ctx) {
  return base::Errorf("png: {}", ctx.message[0] != '\0' ? ctx.message : "invalid data");
}

base::Result<ImageHeader> PngHeader(std::string_view bytes) {
  PngReader reader(bytes);
  if (!reader.ready()) return base::Fail(base::Error::New("png: out of memory"));
  if (!PngReadInfo(reader.png(), reader.info(), &reader.ctx())) {
    return base::Fail(PngFailure(reader.ctx()));
  }
  return ImageHeader{ImageFormat::kPNG,
                     static_cast<long>(png_get_image_width(reader.png(), reader.info())),
                     static_cast<long>(png_get_image_height(reader.png(), reader.info()))};
}

base::Result<DecodedImage> DecodePng(std::string_view bytes) {
  PngReader reader(bytes);
  if (!reader.ready()) return base::Fail(base::Error::New("png: out of memory"));
  if (!PngReadInfo(reader.png(), reader.info(), &reader.ctx())) {
    return base::Fail(PngFailure(reader.ctx()));
  }
  const auto width = static_cast<int>(png_get_image_width(reader.png(), reader.info()));
  const auto height = static_cast<int>(png_get_image_height(reader.png(), reader.info()));
  int depth = 0;
  std::size_t row_bytes = 0;
  if (!PngPrepareRgba(reader.png(), reader.info(), &depth, &row_bytes)) {
    return base::Fail(PngFailure(reader.ctx()));
  }
  // The buffer below and DecodedImage::at both rely on this layout. At width 100 and 16 bits a row
  // must have exactly 800 bytes.
  if ((depth != 8 && depth != 16) ||
      row_bytes != static_cast<std::size_t>(width) * 4 * (depth / 8)) {
    return base::Fail(base::Error::New("png: unexpected pixel layout"));
  }
  std::vector<std::uint8_t> pixels(row_bytes * static_cast<std::size_t>(height));
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  // The row pointers lead into one continuous buffer, which must not be resized while libpng fills
  // it.
  for (int y = 0; y < height; ++y) rows[y] = pixels.data() + row_bytes * y;
  if (!PngReadRows(reader.png(), rows.data())) return base::Fail(PngFailure(reader.ctx()));
  return DecodedImage(width, height, depth, std::move(pixels));
}

struct TjFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

// The text belongs to the handle, so this has to run before the handle is destroyed.
base::Error TjFailure(void* handle) { return base::Errorf("jpeg: {}", tjGetErrorStr2(handle)); }

base::Result<ImageHeader> JpegHeader(std::string_view bytes) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return base::Fail(base::Error::New("jpeg: cannot start the decoder"));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size(), &width, &height, &subsampling, &colorspace) != 0) {
    return base::Fail(TjFailure(handle.get()));
  }
  // Data that ends before a frame header leaves the size unset.
  if (width < 1 || height < 1) return base::Fail(base::Error::New("jpeg: no frame header"));
  return ImageHeader{ImageFormat::kJPEG, width, height};
}

base::Result<DecodedImage> DecodeJpeg(std::string_view bytes) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return base::Fail(base::Error::New("jpeg: cannot start the decoder"));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, bytes.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return base::Fail(TjFailure(handle.get()));
  }
  if (width < 1 || height < 1) return base::Fail(base::Error::New("jpeg: no frame header"));
  // Four-component JPEGs are read as CMYK and turned into RGB here; libjpeg
  // converts only three-component ones.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  // A pitch of 0 below means rows without padding, so this size is exact. The cast comes first to
  // make the whole product size_t.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  // The flag turns damage that the decoder could patch over, such as a cut-off stream, into a
  // failure.
  if (tjDecompress2(handle.get(), data, bytes.size(), pixels.data(), width, 0, height,
                    cmyk ? TJPF_CMYK : TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    return base::Fail(TjFailure(handle.get()));
  }
  if (cmyk) {
    // Stored inverted, as Adobe writes them: 255 means no ink.
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      // Multiplying by 0x101 widens 8 bits to 16, so 255 becomes 0xFFFF.
      const std::uint32_t k = pixels[i + 3] * 0x101u;
      for (std::size_t c = 0; c < 3; ++c) {
        // Colour and black are multiplied as fractions of 0xFFFF: 128 with black 255 stays 128,
        // with black 128 it gives 64. The largest product, 0xFFFF * 0xFFFF, still fits 32 bits.
        pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * 0x101u * k / 0xFFFF) >> 8);
      }
      pixels[i + 3] = 0xFF;
    }
  }
  return DecodedImage(width, height, 8, std::move(pixels));
}

bool PngWriteAll(png_structp png, png_infop info, PngContext* ctx, const NrgbaImage* image,
                 bool opaque, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, ctx, PngWrite, PngFlush);
  // Worth the time, since the encoded size decides which edge PrepareLogo can accept.
  png_set_compression_level(png, Z_BEST_COMPRESSION);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // This must follow png_write_info, because writing the header resets the channel count that the
  // filler changes. The rows have four bytes a pixel in either case.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops the alpha bytes
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Rgba64 DecodedImage::at(int x, int y) const {
  // The index counts samples, not bytes, so it serves both depths. The coordinates are not checked
  // and must lie inside the image.
  const std::size_t index = (static_cast<std::size_t>(y) * width_ + x) * 4;
  std::uint32_t c[4];
  if (depth_ == 16) {
    const auto* p = reinterpret_cast<const std::uint16_t*>(pixels_.data()) + index;
    for (int i = 0; i < 4; ++i) c[i] = p[i];
  } else {
    for (int i = 0; i < 4; ++i) c[i] = pixels_[index + i] * 0x101u;
  }
  // Each colour is scaled by alpha: 0xFFFF at alpha 0x8080 becomes 0x8080, and alpha 0 gives 0
  // whatever colour was stored, so hidden colours cannot bleed into scaled pixels.
  const std::uint32_t a = c[3];
  return Rgba64{c[0] * a / 0xFFFF, c[1] * a / 0xFFFF, c[2] * a / 0xFFFF, a};
}

base::Result<ImageHeader> ReadImageHeader(std::string_view bytes) {
  if (IsPng(bytes)) return PngHeader(bytes);
  if (IsJpeg(bytes)) return JpegHeader(bytes);
  return base::Fail(base::Error::New("image: unknown format"));
}

base::Result<DecodedImage> DecodeImage(std::string_view bytes) {
  if (IsPng(bytes)) return DecodePng(bytes);
  if (IsJpeg(bytes)) return DecodeJpeg(bytes);
  return base::Fail(base::Error::New("image: unknown format"));
}

base::Result<std::string> EncodePNG(const NrgbaImage& image) {
  // A single pixel that is not fully opaque keeps the alpha channel; otherwise the image is
  // written as RGB, with three bytes a pixel to compress instead of four.
  bool opaque = true;
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 0xFF) {
      opaque = false;
      break;
    }
  }
  std::string out;
  PngContext ctx;
  ctx.out = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, PngError, PngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    rows[y] =
        const_cast<png_bytep>(image.pixels.data()) + static_cast<std::size_t>(y) * image.width * 4;
  }
  const bool written = info != nullptr && PngWriteAll(png, info, &ctx, &image, opaque, rows.data());
  // Runs after success and failure alike and accepts null pointers. The error text is in ctx, so
  // it survives this call.
  png_destroy_write_struct(&png, &info);
  if (!written) return base::Fail(PngFailure(ctx));
  return out;
}

base::Result<std::string> EncodeJPEG(const NrgbaImage& image, int quality) {
  TjHandle handle(tjInitCompress());
  if (!handle) return base::Fail(base::Error::New("jpeg: cannot start the encoder"));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // JPEG has no alpha, so the fourth byte of each pixel is ignored. TJSAMP_420 halves the colour
  // resolution in both directions to save bytes.
  const int rc = tjCompress2(handle.get(), image.pixels.data(), image.width, 0, image.height,
                             TJPF_RGBA, &buffer, &size, TJSAMP_420, quality, 0);
  // TurboJPEG allocated the buffer, so tjFree must release it. Taking ownership before rc is
  // tested covers the failure path too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, tjFree);
  if (rc != 0) return base::Fail(TjFailure(handle.get()));
  return std::string(reinterpret_cast<const char*>(buffer), size);
}

}  // namespace torvex::realmbranding
