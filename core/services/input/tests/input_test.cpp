// The injection rules against a recording facility; desktop bounds; the session's input gate.
#include "core/services/input/input.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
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

// A facility whose first operation waits until `go` is set (at most 30 s), like one on an X
// server that stopped answering; the rest goes to `inner`. `gone` is set when it is dropped,
// which the thread does as its last step.
class Stalling final : public Facility {
public:
  Stalling(std::unique_ptr<Facility> inner, std::shared_future<void> go, std::shared_ptr<std::promise<void>> gone)
      : inner_(std::move(inner)), go_(std::move(go)), gone_(std::move(gone)) {}
  ~Stalling() override { gone_->set_value(); }
  base::Status key(const Key& k, bool down) override {
    wait();
    return inner_->key(k, down);
  }
  base::Status button(MouseButton b, bool down) override {
    wait();
    return inner_->button(b, down);
  }
  base::Status move_to(std::int32_t x, std::int32_t y) override {
    wait();
    return inner_->move_to(x, y);
  }
  base::Status scroll(std::int32_t n, Axis a) override {
    wait();
    return inner_->scroll(n, a);
  }
  base::Result<Size> main_display() override {
    wait();
    return inner_->main_display();
  }

private:
  void wait() { (void)go_.wait_for(std::chrono::seconds(30)); }
  std::unique_ptr<Facility> inner_;
  std::shared_future<void> go_;
  std::shared_ptr<std::promise<void>> gone_;
};

// A guard with fixed answers.
struct FixedGuard final : own_window::Questions {
  bool focus = false;
  bool pointer = false;
  bool focused() override { return focus; }
  bool under_pointer() override { return pointer; }
};

// A guard that answers "not ours", writes each question down in the journal and keeps its
// promise when it is dropped.
class NotedGuard final : public own_window::Questions {
public:
  NotedGuard(std::shared_ptr<Journal> j, std::shared_ptr<std::promise<void>> dropped)
      : j_(std::move(j)), dropped_(std::move(dropped)) {}
  ~NotedGuard() override { dropped_->set_value(); }
  bool focused() override { return note("focus asked"); }
  bool under_pointer() override { return note("pointer asked"); }

private:
  bool note(std::string line) {
    std::lock_guard l(j_->m);
    j_->lines.push_back(std::move(line));
    return false;
  }
  std::shared_ptr<Journal> j_;
  std::shared_ptr<std::promise<void>> dropped_;
};

// Runs `events` through an injector on a recording facility and returns what it was asked to
// do, the final releases included.
std::vector<std::string> inject(const std::vector<InputEvent>& events,
                                std::shared_ptr<own_window::Questions> guard = nullptr,
                                SharedPointerSpace space = make_pointer_space(), int failing_scrolls = 0) {
  auto journal = std::make_shared<Journal>();
  {
    InputInjector::Parts parts;
    parts.open = [&]() -> base::Result<std::unique_ptr<Facility>> {
      return std::make_unique<Recording>(journal, failing_scrolls);
    };
    const bool guarded = guard != nullptr;
    parts.guard = std::move(guard);
    auto injector = InputInjector::spawn(std::move(space), guarded, std::move(parts));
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
  auto guard = std::make_shared<FixedGuard>();
  guard->focus = true;
  EXPECT_EQ(inject({InputEvent::Key{"a", true}, InputEvent::Key{"a", false}}, guard), std::vector<std::string>{});
  // A named key's release is sent even though its press was dropped.
  EXPECT_EQ(inject({InputEvent::Key{"Shift", true}, InputEvent::Key{"Shift", false}}, guard),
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

TEST(Injector, LetGoDoesNotWaitAndTheThreadStillFinishesItsQueue) {
  auto journal = std::make_shared<Journal>();
  std::promise<void> go;
  auto gone = std::make_shared<std::promise<void>>();
  auto ended = gone->get_future();
  InputInjector::Parts parts;
  parts.open = [journal, stall = go.get_future().share(), gone]() -> base::Result<std::unique_ptr<Facility>> {
    return std::make_unique<Stalling>(std::make_unique<Recording>(journal, 0), stall, gone);
  };
  {
    auto injector = InputInjector::spawn(make_pointer_space(), false, std::move(parts));
    injector.send(InputEvent::Key{"Shift", true});
    injector.send(InputEvent::PointerButton{MouseButton::Left, true});
    injector.let_go();
    injector.send(InputEvent::Key{"a", true});  // the queue is closed: dropped
  }
  EXPECT_NE(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  go.set_value();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto shift = static_cast<int>(NamedKey::Shift);
  const auto left = static_cast<int>(MouseButton::Left);
  EXPECT_EQ(journal->taken(), (std::vector<std::string>{fmt::format("key named {} down", shift),
                                                         fmt::format("button {} down", left),
                                                         fmt::format("key named {} up", shift),
                                                         fmt::format("button {} up", left)}));
}

TEST(Injector, ALetGoThreadKeepsTheGuardAfterItsOtherOwnerIsGone) {
  auto journal = std::make_shared<Journal>();
  std::promise<void> go;
  auto facility_gone = std::make_shared<std::promise<void>>();
  auto ended = facility_gone->get_future();
  auto guard_dropped = std::make_shared<std::promise<void>>();
  auto guard_gone = guard_dropped->get_future();
  std::shared_ptr<own_window::Questions> owner = std::make_shared<NotedGuard>(journal, guard_dropped);
  InputInjector::Parts parts;
  parts.open = [journal, stall = go.get_future().share(), facility_gone]() -> base::Result<std::unique_ptr<Facility>> {
    return std::make_unique<Stalling>(std::make_unique<Recording>(journal, 0), stall, facility_gone);
  };
  parts.guard = owner;
  {
    auto injector = InputInjector::spawn(make_pointer_space(), true, std::move(parts));
    injector.send(InputEvent::Key{"Shift", true});  // asks the guard, then stalls
    injector.send(InputEvent::PointerButton{MouseButton::Left, true});  // asks the guard once the stall is over
    injector.let_go();
  }
  owner.reset();  // the host core goes while the thread is stalled
  EXPECT_NE(guard_gone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  go.set_value();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto shift = static_cast<int>(NamedKey::Shift);
  const auto left = static_cast<int>(MouseButton::Left);
  EXPECT_EQ(journal->taken(), (std::vector<std::string>{"focus asked", fmt::format("key named {} down", shift),
                                                         "pointer asked", fmt::format("button {} down", left),
                                                         fmt::format("key named {} up", shift),
                                                         fmt::format("button {} up", left)}));
  // The thread lets go of the guard as it ends.
  EXPECT_EQ(guard_gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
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
