// The injection rules against a recording facility; desktop bounds; the session's input gate.
#include "core/services/input/input.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/services/desktop/popups.hpp"
#include "testing/log_capture.hpp"

namespace core::input {
namespace {

using proto::InputEvent;
using proto::MouseButton;

// What the facility was asked to do, one line per operation.
struct Journal {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::string> taken() {
    std::lock_guard l(m);
    return lines;
  }
};

// A facility on a 1920x1080 main display that writes down every operation. Scrolls fail
// while `failing_scrolls` is above zero.
class Recording final : public Facility {
public:
  Recording(std::shared_ptr<Journal> j, int failing_scrolls) : j_(std::move(j)), failing_scrolls_(failing_scrolls) {}
  base::Status key(const Key& k, bool down) override {
    const std::string name = std::holds_alternative<char32_t>(k)
                                 ? fmt::format("U+{:04X}", static_cast<std::uint32_t>(std::get<char32_t>(k)))
                                 : fmt::format("named {}", static_cast<int>(std::get<NamedKey>(k)));
    return write(fmt::format("key {} {}", name, down ? "down" : "up"));
  }
  base::Status button(MouseButton b, bool down) override {
    return write(fmt::format("button {} {}", static_cast<int>(b), down ? "down" : "up"));
  }
  base::Status move_to(std::int32_t x, std::int32_t y) override { return write(fmt::format("move {} {}", x, y)); }
  base::Status scroll(std::int32_t n, Axis a) override {
    if (failing_scrolls_ > 0) {
      --failing_scrolls_;
      return base::fail("scroll refused");
    }
    return write(fmt::format("scroll {} {}", n, a == Axis::Vertical ? "v" : "h"));
  }
  base::Result<Size> main_display() override { return Size{1920, 1080}; }

private:
  base::Status write(std::string line) {
    std::lock_guard l(j_->m);
    j_->lines.push_back(std::move(line));
    return {};
  }
  std::shared_ptr<Journal> j_;
  int failing_scrolls_;
};

// A guard with fixed answers.
struct FixedGuard final : own_window::Questions {
  bool focus = false;
  bool pointer = false;
  bool focused() override { return focus; }
  bool under_pointer() override { return pointer; }
};

// Runs `events` through an injector on a recording facility and returns what it was asked to
// do, the final releases included.
std::vector<std::string> inject(const std::vector<InputEvent>& events, own_window::Questions* guard = nullptr,
                                SharedPointerSpace space = make_pointer_space(), int failing_scrolls = 0) {
  auto journal = std::make_shared<Journal>();
  {
    InputInjector::Parts parts;
    parts.open = [&]() -> base::Result<std::unique_ptr<Facility>> {
      return std::make_unique<Recording>(journal, failing_scrolls);
    };
    parts.guard = guard;
    auto injector = InputInjector::spawn(std::move(space), guard != nullptr, std::move(parts));
    for (const auto& e : events) injector.send(e);
  }
  return journal->taken();
}

TEST(DesktopBounds, BoundsTheUsableRectangles) {
  using R = capture::DisplayRect;
  struct Row {
    const char* name;
    std::vector<R> rects;
    std::optional<R> bounds;
  };
  const Row rows[] = {
      {"side by side", {{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}}, R{0, -200, 3200, 1280}},
      {"zero width skipped", {{0, 0, 1920, 1080}, {-5000, 0, 0, 50}}, R{0, 0, 1920, 1080}},
      {"zero height skipped", {{0, 0, 0, 0}, {10, 20, 30, 40}}, R{10, 20, 30, 40}},
      {"nothing usable", {{0, 0, 0, 1080}}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
      {"wider than u32", {{-2147483647 - 1, 0, 4294967295u, 1}, {2147483647, 0, 10, 1}}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(desktop_bounds(r.rects), r.bounds);
  }
}

TEST(Injector, PointerFractionsLandInTheShownRectangleOrOnThePopup) {
  popups::places().lock_anyway()->assign({{7, 100, 200, 101, 51}, {8, 5, 5, 0, 10}});
  struct Row {
    const char* name;
    std::optional<capture::DisplayRect> shown;
    InputEvent event;
    std::vector<std::string> moves;
  };
  const Row rows[] = {
      {"no shown rectangle: the main display", std::nullopt, InputEvent::PointerMove{1.0f, 0.5f}, {"move 1919 540"}},
      {"outside the picture is clamped", std::nullopt, InputEvent::PointerMove{-0.5f, 7.0f}, {"move 0 1079"}},
      {"not a number is 0", std::nullopt, InputEvent::PointerMove{std::nanf(""), 0.0f}, {"move 0 0"}},
      {"shown rectangle", capture::DisplayRect{1920, -200, 1281, 1025}, InputEvent::PointerMove{0.5f, 1.0f},
       {"move 2560 824"}},
      {"empty shown rectangle: the main display", capture::DisplayRect{50, 50, 0, 10}, InputEvent::PointerMove{1.0f, 1.0f},
       {"move 1919 1079"}},
      {"pop-up place", std::nullopt, InputEvent::PopupPointer{7, 0.5f, 1.0f}, {"move 150 250"}},
      {"empty pop-up place: the main display", std::nullopt, InputEvent::PopupPointer{8, 0.0f, 1.0f}, {"move 0 1079"}},
      {"unknown pop-up", std::nullopt, InputEvent::PopupPointer{9, 0.5f, 0.5f}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto space = make_pointer_space();
    space->lock()->shown = r.shown;
    EXPECT_EQ(inject({r.event}, nullptr, space), r.moves);
  }
  popups::places().lock_anyway()->clear();
}

TEST(Injector, GuardedKeyReleaseStillReachesTheFacility) {
  FixedGuard guard;
  guard.focus = true;
  EXPECT_EQ(inject({InputEvent::Key{"a", true}, InputEvent::Key{"a", false}}, &guard), std::vector<std::string>{});
  // A named key's release is sent even though its press was dropped.
  EXPECT_EQ(inject({InputEvent::Key{"Shift", true}, InputEvent::Key{"Shift", false}}, &guard),
            std::vector<std::string>{fmt::format("key named {} up", static_cast<int>(NamedKey::Shift))});
}

TEST(Injector, ReleasingACharacterNeverPressedSendsNothing) {
  EXPECT_EQ(inject({InputEvent::Key{"x", false}}), std::vector<std::string>{});
}

TEST(Injector, AFailedVerticalScrollSkipsTheHorizontalPart) {
  LogCapture log;
  const auto ops = inject({InputEvent::Wheel{120, 120}, InputEvent::Wheel{120, 0}}, nullptr, make_pointer_space(), 1);
  // The first event's horizontal notch was skipped; the second carries only its own.
  EXPECT_EQ(ops, std::vector<std::string>{"scroll 1 h"});
  EXPECT_TRUE(log.contains("[input] scroll refused"));
}

TEST(Injector, ABrokenPointerSpaceEndsTheThreadWithoutReleases) {
  LogCapture log;
  auto space = make_pointer_space();
  try {
    auto held = space->lock();
    throw std::runtime_error("capture failed");
  } catch (const std::runtime_error&) {
  }
  const auto ops = inject({InputEvent::Key{"Shift", true}, InputEvent::PointerMove{0.5f, 0.5f}}, nullptr, space);
  EXPECT_EQ(ops, std::vector<std::string>{fmt::format("key named {} down", static_cast<int>(NamedKey::Shift))});
  EXPECT_TRUE(log.contains("pointer display lock"));
}

TEST(Injector, WithoutADisplaySendsAreDroppedAndTheSessionGoesOn) {
  LogCapture log;
  const char* had = std::getenv("DISPLAY");
  const std::string display = had ? had : "";
  unsetenv("DISPLAY");
  {
    auto injector = InputInjector::spawn(make_pointer_space(), false);
    injector.send(InputEvent::PointerMove{0.5f, 0.5f});
  }
  if (had) setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(log.contains("[input] cannot create injector: cannot open the X display"));
}

}  // namespace
}  // namespace core::input
