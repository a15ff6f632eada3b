/*
 * Checks the default branding against the embedded logo bytes, and uses libpng to read the size
 * and format of the logo.
 */
#include "pkg/onboarding/branding.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <string>

#include "base/encoding.hpp"

namespace torvex::onboarding {
namespace {

TEST(DefaultBrandingTest, IsTheNormalisedBuiltInLogo) {
  const realmbranding::Branding& b = defaultBranding();
  EXPECT_EQ(b.leading_color, "#FF6A00");
  EXPECT_EQ(b.logo_media_type, "image/png");
  EXPECT_EQ(b.logo_base64, base::Base64Encode(DefaultLogoPNG()));
  // Normalising a branding that is already normal must leave it unchanged.
  base::Result<realmbranding::Branding> again = realmbranding::Normalize(b);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, b);
  // Equal addresses show that a second call builds nothing new.
  EXPECT_EQ(&defaultBranding(), &b);
}

TEST(DefaultBrandingTest, LogoIsA96PixelRGBAImage) {
  png_image image{};
  // libpng needs a zeroed struct with the version set before it reads.
  image.version = PNG_IMAGE_VERSION;
  const std::string_view png = DefaultLogoPNG();
  ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
  EXPECT_EQ(image.width, 96u);
  EXPECT_EQ(image.height, 96u);
  EXPECT_NE(image.format & PNG_FORMAT_FLAG_ALPHA, 0u);
  png_image_free(&image);
}

}  // namespace
}  // namespace torvex::onboarding
