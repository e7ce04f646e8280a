// The screenshot errand on a private Xvfb: a 1920x1080 screen painted by xsetroot comes back as a
// 960x540 PNG of that colour.
#include <png.h>

#include <gtest/gtest.h>

#include "core/host/errand/screenshot.hpp"
#include "testing/xvfb.hpp"

TEST(ScreenshotX11, HalvedPngOfTheRootColour) {
  tl_test::Xvfb x("1920x1080x24");
  ASSERT_EQ(x.run("xsetroot -solid '#3366cc'"), 0);
  auto png = core::errand::screenshot();
  ASSERT_FALSE(png.empty());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  EXPECT_EQ(image.width, 960u);
  EXPECT_EQ(image.height, 540u);
  for (std::size_t at : {std::size_t{0}, rgba.size() / 2, rgba.size() - 4}) {
    EXPECT_EQ(rgba[at], 0x33);
    EXPECT_EQ(rgba[at + 1], 0x66);
    EXPECT_EQ(rgba[at + 2], 0xcc);
    EXPECT_EQ(rgba[at + 3], 0xff);
  }
}

TEST(ScreenshotX11, NoScreenNoPicture) {
  ::setenv("DISPLAY", ":999999", 1);
  EXPECT_TRUE(core::errand::screenshot().empty());
}
