// The X11 source against a real X server (Xvfb started by each test).
#include <thread>

#include <gtest/gtest.h>

#include "capture-engine/capture.hpp"
#include "testing/xvfb.hpp"

namespace capture {
namespace {

using namespace std::chrono_literals;
using tl_test::Xvfb;

// Waits up to `limit` for a picture that `want` accepts; the last picture seen otherwise.
std::optional<BgraFrame> wait_for(CaptureSource& src, auto want, std::chrono::seconds limit = 20s) {
  std::optional<BgraFrame> last;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto f = src.next_frame(500ms);
    if (!f) {
      ADD_FAILURE() << f.error().message();
      return last;
    }
    if (!*f) continue;
    last = std::move(*f);
    if (want(*last)) return last;
  }
  return last;
}

// Whether every pixel of the picture, or of the square of side 2 x `half` around its centre
// when `half` is given, has the colour b, g, r.
bool all_pixels(const BgraFrame& f, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                std::optional<std::uint32_t> half = std::nullopt) {
  const std::uint32_t x0 = half ? f.width / 2 - *half : 0, x1 = half ? f.width / 2 + *half : f.width;
  const std::uint32_t y0 = half ? f.height / 2 - *half : 0, y1 = half ? f.height / 2 + *half : f.height;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const auto* row = f.data.data() + y * f.stride;
    for (std::uint32_t x = x0; x < x1; ++x) {
      if (row[x * 4] != b || row[x * 4 + 1] != g || row[x * 4 + 2] != r) return false;
    }
  }
  return true;
}

TEST(X11Capture, PicturesShowTheRootWindow) {
  Xvfb x("1280x720x24");
  ASSERT_EQ(x.run("xsetroot -solid '#336699'"), 0);
  auto src = X11GstSource::create(false, 10);
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_EQ((*src)->name(), "x11-gst");
  // Known before the first picture, from the started pipeline.
  EXPECT_EQ((*src)->picture_size(), std::make_optional(std::pair(1280u, 720u)));

  auto f = wait_for(**src, [](const BgraFrame& p) { return all_pixels(p, 0x99, 0x66, 0x33); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1280u);
  EXPECT_EQ(f->height, 720u);
  EXPECT_EQ(f->stride, 5120u);
  EXPECT_EQ(f->data.size(), 5120u * 720);
  EXPECT_TRUE(all_pixels(*f, 0x99, 0x66, 0x33));

  ASSERT_EQ(x.run("xsetroot -solid '#CC2211'"), 0);
  auto g = wait_for(**src, [](const BgraFrame& p) { return all_pixels(p, 0x11, 0x22, 0xCC); });
  ASSERT_TRUE(g);
  EXPECT_TRUE(all_pixels(*g, 0x11, 0x22, 0xCC));
  EXPECT_GT(g->pts, f->pts);

  // A picture shares the pipeline's buffer: it stays whole after the source has stopped.
  src->reset();
  EXPECT_TRUE(all_pixels(*g, 0x11, 0x22, 0xCC));
}

// Whether anything but black shows in the 40 x 40 square around the screen's centre, where the
// pointer of a new X server rests.
bool pointer_shows(const BgraFrame& f) { return !all_pixels(f, 0, 0, 0, 20); }

TEST(X11Capture, PointerDrawingSwitchesInPlace) {
  Xvfb x("320x240x24");
  ASSERT_EQ(x.run("xsetroot -solid '#000000'"), 0);
  auto src = X11GstSource::create(true, 30);
  ASSERT_TRUE(src) << src.error().message();
  auto drawn = wait_for(**src, [](const BgraFrame& p) { return pointer_shows(p); });
  ASSERT_TRUE(drawn && pointer_shows(*drawn)) << "the pointer never showed";

  ASSERT_TRUE((*src)->set_show_pointer(false));
  auto hidden = wait_for(**src, [](const BgraFrame& p) { return !pointer_shows(p); });
  ASSERT_TRUE(hidden && !pointer_shows(*hidden)) << "the pointer stayed";
  // It stays away: the next pictures are all without it.
  for (int i = 0; i < 5; ++i) {
    auto f = wait_for(**src, [](const BgraFrame&) { return true; });
    ASSERT_TRUE(f);
    EXPECT_FALSE(pointer_shows(*f)) << i;
  }

  ASSERT_TRUE((*src)->set_show_pointer(true));
  auto back = wait_for(**src, [](const BgraFrame& p) { return pointer_shows(p); });
  EXPECT_TRUE(back && pointer_shows(*back)) << "the pointer did not come back";
}

TEST(X11Capture, SlowConsumerGetsTheTwoQueuedPicturesThenCurrentOnes) {
  Xvfb x("640x480x24");
  auto src = X11GstSource::create(false, 10);
  ASSERT_TRUE(src) << src.error().message();
  auto first = wait_for(**src, [](const BgraFrame&) { return true; });
  ASSERT_TRUE(first);

  std::this_thread::sleep_for(3s);  // nobody takes pictures meanwhile
  auto a = (*src)->next_frame(0ms);
  auto b = (*src)->next_frame(0ms);
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
  auto c = wait_for(**src, [](const BgraFrame&) { return true; });
  ASSERT_TRUE(c);
  // The queued two arrived soon after the first; everything later was dropped.
  EXPECT_LT((*a)->pts, (*b)->pts);
  EXPECT_LT((*b)->pts - first->pts, 1500ms);
  EXPECT_GE(c->pts - first->pts, 3s);
}

TEST(X11Capture, TimeoutWithoutPictureIsNotAnError) {
  Xvfb x("320x240x24");
  auto src = X11GstSource::create(false, 1);
  ASSERT_TRUE(src) << src.error().message();
  ASSERT_TRUE(wait_for(**src, [](const BgraFrame&) { return true; }));
  bool saw_nothing = false;
  for (int i = 0; i < 10 && !saw_nothing; ++i) {
    auto f = (*src)->next_frame(50ms);
    ASSERT_TRUE(f) << f.error().message();
    saw_nothing = !f->has_value();
  }
  EXPECT_TRUE(saw_nothing);
}

TEST(X11Capture, LostXServerEndsTheSource) {
  auto x = std::make_unique<Xvfb>("320x240x24");
  auto src = X11GstSource::create(true, 30);
  ASSERT_TRUE(src) << src.error().message();
  ASSERT_TRUE(wait_for(**src, [](const BgraFrame&) { return true; }));
  x->kill();

  std::optional<base::Error> error;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!error && std::chrono::steady_clock::now() < end) {
    auto f = (*src)->next_frame(200ms);
    if (!f) error = f.error();
  }
  ASSERT_TRUE(error) << "the source kept running without its X server";
  EXPECT_TRUE(error->message().starts_with("x11 capture pipeline ended")) << error->message();
  src->reset();  // closing must not hang or end the process
}

TEST(X11Capture, NoXServerFailsToStart) {
  setenv("DISPLAY", ":65500", 1);
  auto src = X11GstSource::create(false, 10);
  ASSERT_FALSE(src);
  EXPECT_TRUE(src.error().message().starts_with("set x11 capture pipeline to Playing: ")) << src.error().message();
}

TEST(X11Capture, OpenedThroughTheCaptureOptions) {
  Xvfb x("320x240x24");
  asio::io_context io;
  base::Result<std::unique_ptr<CaptureSource>> opened = base::fail("not run");
  asio::co_spawn(io, create_capture_inner({.display = {}, .max_height = {}, .fps = 5, .show_cursor = false}),
                 [&](std::exception_ptr e, base::Result<std::unique_ptr<CaptureSource>> r) {
                   if (!e) opened = std::move(r);
                 });
  io.run();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)->name(), "x11-gst");
  EXPECT_FALSE((*opened)->enable_cursor_overlay());
  EXPECT_FALSE((*opened)->display_rect());
  EXPECT_FALSE((*opened)->cursor_position());
  EXPECT_FALSE((*opened)->cursor_shape());
  auto f = wait_for(**opened, [](const BgraFrame&) { return true; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 320u);
}

}  // namespace
}  // namespace capture
