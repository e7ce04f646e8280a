#include <cstdlib>

#include <thread>

#include <gtest/gtest.h>

#include "capture-engine/capture.hpp"
#include "capture-engine/handoff.hpp"

namespace capture {
namespace {

using namespace std::chrono_literals;

TEST(Frame, StrideAndTightData) {
  {
    std::vector<std::uint8_t> rows(7680 * 1080, 1);
    const auto* raw = rows.data();
    auto f = frame_from_rows(std::move(rows), 1920, 1080, 5ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stride, 7680u);
    EXPECT_EQ(f->pts, 5ms);
    const auto tight = f->tight_data();
    EXPECT_TRUE(tight.borrowed());
    EXPECT_EQ(tight.bytes().data(), raw);
    EXPECT_EQ(tight.bytes().size(), 8294400u);
  }
  {
    std::vector<std::uint8_t> rows(7696 * 1080, 0xEE);
    for (std::size_t r = 0; r < 1080; ++r) std::fill_n(rows.begin() + r * 7696, 7680, static_cast<std::uint8_t>(r));
    auto f = frame_from_rows(std::move(rows), 1920, 1080, 0ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stride, 7696u);
    const auto tight = f->tight_data();
    EXPECT_FALSE(tight.borrowed());
    ASSERT_EQ(tight.bytes().size(), 8294400u);
    for (std::size_t r = 0; r < 1080; ++r) {
      ASSERT_EQ(tight.bytes()[r * 7680], static_cast<std::uint8_t>(r));
      ASSERT_EQ(tight.bytes()[r * 7680 + 7679], static_cast<std::uint8_t>(r));
    }
  }
}

TEST(Frame, RejectedBuffers) {
  EXPECT_FALSE(frame_from_rows(std::vector<std::uint8_t>(7679 * 1080), 1920, 1080, 0ms)) << "rows too short";
  EXPECT_FALSE(frame_from_rows(std::vector<std::uint8_t>(100), 0, 10, 0ms));
  EXPECT_FALSE(frame_from_rows(std::vector<std::uint8_t>(100), 10, 0, 0ms));
}

TEST(Frame, TightDataOfAShortFrameNeverReadsPastIt) {
  BgraFrame f{std::vector<std::uint8_t>(40, 9), 0ms, 16, 4, 4};  // 2.5 of 4 rows, no padding
  // 2.5 of 4 padded rows:
  const auto packed = BgraFrame{std::vector<std::uint8_t>(50, 9), 0ms, 20, 4, 4}.tight_data();
  ASSERT_EQ(packed.bytes().size(), 64u);
  EXPECT_EQ(packed.bytes()[16 + 15], 9);   // row 1 complete
  EXPECT_EQ(packed.bytes()[32 + 9], 9);    // row 2 has 10 bytes
  EXPECT_EQ(packed.bytes()[32 + 10], 0);   // the rest is zero
  EXPECT_EQ(packed.bytes()[63], 0);
  EXPECT_EQ(f.tight_data().bytes().size(), 40u);  // borrowed: only what is there
}

TEST(Frame, CopiesShareTheBytesAndKeepThemAlive) {
  std::optional<BgraFrame> original = BgraFrame{std::vector<std::uint8_t>(64, 7), 0ms, 16, 4, 4};
  const BgraFrame copy = *original;
  EXPECT_EQ(copy.data.data(), original->data.data());
  const auto tight = original->tight_data();
  ASSERT_TRUE(tight.borrowed());
  EXPECT_EQ(tight.shared().keeper(), original->data.keeper()) << "borrowed bytes share the frame's owner";
  original.reset();
  EXPECT_EQ(copy.data.size(), 64u);
  EXPECT_EQ(copy.data[63], 7);
  EXPECT_EQ(tight.bytes()[0], 7);
}

TEST(X11Source, LaunchString) {
  struct Case {
    bool pointer;
    std::uint32_t fps;
    const char* pointer_word;
    const char* rate;
  };
  const Case cases[] = {{false, 0, "show-pointer=false", "framerate=1/1"},
                        {true, 120, "show-pointer=true", "framerate=60/1"},
                        {true, 30, "show-pointer=true", "framerate=30/1"}};
  for (const auto& c : cases) {
    const auto s = x11_launch_string(c.pointer, c.fps);
    EXPECT_NE(s.find(c.pointer_word), std::string::npos) << s;
    EXPECT_NE(s.find(c.rate), std::string::npos) << s;
    EXPECT_TRUE(s.starts_with("ximagesrc use-damage=false ")) << s;
  }
}

class Env {
public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Session, WaylandIsUnsupported) {
  struct Case {
    const char* type;
    const char* display;
    bool wayland;
  };
  const Case cases[] = {
      {"x11", nullptr, false},       {"wayland", nullptr, true}, {"Wayland", nullptr, true},
      {"WAYLAND", "", true},         {nullptr, "", false},       {nullptr, "wayland-0", true},
      {"x11", "wayland-0", true},    {"tty", nullptr, false},    {"\xff" "wayland", nullptr, false},
      {nullptr, "\xff", false},
  };
  for (const auto& c : cases) {
    Env t("XDG_SESSION_TYPE", c.type);
    Env d("WAYLAND_DISPLAY", c.display);
    EXPECT_EQ(capture_loop::unsupported_session().has_value(), c.wayland)
        << (c.type ? c.type : "(unset)") << " / " << (c.display ? c.display : "(unset)");
    if (c.wayland) {
      EXPECT_EQ(*capture_loop::unsupported_session(), "wayland");
    }
  }
}

TEST(HandOff, KeepsTheFirstTwoAndReportsTheEnd) {
  HandOff<int> q(2);
  EXPECT_EQ(q.offer(1), HandOff<int>::Offer::sent);
  EXPECT_EQ(q.offer(2), HandOff<int>::Offer::sent);
  EXPECT_EQ(q.offer(3), HandOff<int>::Offer::full);
  EXPECT_EQ(q.take_for(0ms).value, 1);
  EXPECT_EQ(q.offer(4), HandOff<int>::Offer::sent);
  q.end("pipeline error");
  EXPECT_EQ(q.offer(5), HandOff<int>::Offer::full);
  EXPECT_EQ(q.take_for(0ms).value, 2);
  EXPECT_EQ(q.take_for(0ms).value, 4);
  const auto last = q.take_for(50ms);
  EXPECT_FALSE(last.value);
  EXPECT_EQ(last.ended, "pipeline error");

  HandOff<int> r(2);
  const auto nothing = r.take_for(20ms);
  EXPECT_FALSE(nothing.value);
  EXPECT_FALSE(nothing.ended);
  r.drop_receiver();
  EXPECT_EQ(r.offer(1), HandOff<int>::Offer::receiver_gone);
}

TEST(HandOff, CountsEveryAnswerAndWaitsForACount) {
  HandOff<int> q(1);
  EXPECT_FALSE(q.wait_answers(1, 10ms));
  EXPECT_EQ(q.offer(1), HandOff<int>::Offer::sent);
  EXPECT_EQ(q.offer(2), HandOff<int>::Offer::full);  // refused, but answered
  q.answered_empty();
  EXPECT_EQ(q.answers(), 3u);
  EXPECT_TRUE(q.wait_answers(3, 0ms));
  EXPECT_FALSE(q.wait_answers(4, 10ms));

  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    q.answered_empty();
  });
  EXPECT_TRUE(q.wait_answers(4, 10s));
  late.join();

  q.end("gone");
  EXPECT_TRUE(q.wait_answers(100, 10s));  // an ended sender answers nothing more
}

TEST(HandOff, AWaitForACountAlsoEndsWithAnItem) {
  HandOff<int> q(4);
  EXPECT_FALSE(q.wait_answers_or_item(1, 10ms));
  EXPECT_EQ(q.offer(1), HandOff<int>::Offer::sent);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.wait_answers_or_item(2, 10s));  // an item is waiting: at once, short of the count
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(q.try_take().value, 1);

  std::thread item([&] {
    std::this_thread::sleep_for(20ms);
    (void)q.offer(2);
  });
  EXPECT_TRUE(q.wait_answers_or_item(2, 10s));  // the item that comes is the counted answer
  item.join();
  EXPECT_EQ(q.try_take().value, 2);

  q.end("gone");
  EXPECT_TRUE(q.wait_answers_or_item(100, 10s));
}

}  // namespace
}  // namespace capture
