#include "core/host/video/capture_loop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using proto::HostMsg;
namespace cl = core::host::capture_loop;

namespace {

// A source whose pictures never come and which fails `fail_after` after it was opened.
class FailingSource final : public capture::CaptureSource {
public:
  FailingSource(base::VirtualClock& c, base::Clock::Duration after) : clock(c), opened(c.now()), fail_after(after) {}
  base::Result<std::optional<capture::BgraFrame>> next_frame(std::chrono::milliseconds timeout) override {
    if (clock.now() - opened >= fail_after) return std::unexpected(base::Error("screen went away"));
    clock.advance(timeout);
    return std::optional<capture::BgraFrame>();
  }
  std::string_view name() const override { return "failing"; }
  bool enable_cursor_overlay() override { return false; }
  std::optional<capture::CursorPosition> cursor_position() override { return std::nullopt; }
  std::shared_ptr<const capture::CapturedCursor> cursor_shape() override { return nullptr; }
  std::optional<capture::DisplayRect> display_rect() override { return std::nullopt; }
  void invalidate() override {}
  base::VirtualClock& clock;
  base::Clock::Mono opened;
  base::Clock::Duration fail_after;
};

// Keeps the environment variables of the desktop session as the test sets them.
class SessionEnv {
public:
  SessionEnv(const char* type, const char* wayland) {
    save("XDG_SESSION_TYPE", type);
    save("WAYLAND_DISPLAY", wayland);
  }
  ~SessionEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

private:
  void save(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct CaptureFixture : ::testing::Test {
  SessionEnv env{"x11", nullptr};
  base::VirtualClock clock;
  std::shared_ptr<core::host::CaptureShared> shared = std::make_shared<core::host::CaptureShared>(clock);
  std::shared_ptr<core::outbox::detail::Lanes<HostMsg>> lanes = std::make_shared<core::outbox::detail::Lanes<HostMsg>>();
  base::Clock::Mono t0 = clock.now();
  std::vector<base::Clock::Duration> opens;  // when each open was tried
  int unavailable = 0;
  std::vector<cl::Origin> displays;
  std::function<base::Result<std::unique_ptr<capture::CaptureSource>>()> open = [] {
    return base::Result<std::unique_ptr<capture::CaptureSource>>(std::unexpected(base::Error("no screen")));
  };
  base::Clock::Duration stop_at = 60s;

  void run() {
    cl::CaptureHooks hooks;
    hooks.open = [this](const capture::CaptureOptions&) {
      opens.push_back(clock.now() - t0);
      return open();
    };
    hooks.pause = [this](std::chrono::milliseconds d) {
      clock.advance(d);
      if (clock.now() - t0 >= stop_at) shared->stop = true;
    };
    hooks.make_encoder = [](capture::EncoderSettings&, capture::VideoCodec) {
      return base::Result<std::unique_ptr<capture::H264Encoder>>(std::unexpected(base::Error("no encoder here")));
    };
    core::host::capture_shared::VideoOut out{core::outbox::LaneSender<HostMsg>(lanes, 1), base::Channel<HostMsg>(3)};
    cl::run(shared, out, core::outbox::LaneSender<HostMsg>(lanes, 0), [this] { ++unavailable; },
            [this](cl::Origin o) { displays.push_back(o); }, hooks);
  }
  std::size_t count(const LogCapture& log, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.starts_with(prefix);
    return n;
  }
};

}  // namespace

TEST_F(CaptureFixture, SourceThatNeverOpens) {
  LogCapture log;
  stop_at = 10'050ms;  // in the middle of a 3 s wait
  run();
  EXPECT_EQ(opens, (std::vector<base::Clock::Duration>{0s, 1s, 2s, 5s, 8s}));
  EXPECT_EQ(unavailable, 1);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(count(log, "[capture] open failed (attempt " + std::to_string(i) + "): no screen"), 1u) << i;
  EXPECT_EQ(count(log, "[capture] open failed"), 3u);
  EXPECT_LE(clock.now() - t0, 10'100ms);  // ended within one step of stop
  EXPECT_TRUE(displays.empty());
}

TEST_F(CaptureFixture, LoopFailingLongAfterEachOpenNeverReports) {
  LogCapture log;
  open = [this] {
    return base::Result<std::unique_ptr<capture::CaptureSource>>(std::make_unique<FailingSource>(clock, 10s));
  };
  stop_at = 50s;
  run();
  // The encoder cannot be made without a picture, so each attempt ends by the source's failure.
  EXPECT_GE(opens.size(), 4u);
  EXPECT_EQ(unavailable, 0);
  EXPECT_EQ(count(log, "[capture] loop error (attempt 1): screen went away"), opens.size());
  // The first successful attempt reports its origin (none here) and the (empty) display list.
  EXPECT_EQ(displays, (std::vector<cl::Origin>{std::nullopt}));
  std::size_t lists = 0;
  while (auto m = lanes->queues[0].try_recv()) {
    auto* d = m->get_if<HostMsg::Displays>();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->displays.empty());
    ++lists;
  }
  EXPECT_EQ(lists, 1u);
}

TEST_F(CaptureFixture, LoopFailingQuicklyReportsAtTheThirdFailure) {
  LogCapture log;
  open = [this] {
    return base::Result<std::unique_ptr<capture::CaptureSource>>(std::make_unique<FailingSource>(clock, 1s));
  };
  stop_at = 12s;
  run();
  EXPECT_EQ(unavailable, 1);
  EXPECT_EQ(count(log, "[capture] loop error (attempt 3): screen went away"), 1u);
}

TEST(CaptureSession, WaylandRefusesAnEmptyWaylandDisplayDoesNot) {
  struct Case {
    const char* type;
    const char* wayland;
    bool refused;
  } cases[] = {{"Wayland", nullptr, true}, {"wayland", nullptr, true}, {"x11", "wayland-0", true}, {"x11", "", false},
               {nullptr, nullptr, false}};
  for (auto c : cases) {
    SessionEnv env(c.type, c.wayland);
    LogCapture log;
    base::VirtualClock clock;
    auto shared = std::make_shared<core::host::CaptureShared>(clock);
    auto lanes = std::make_shared<core::outbox::detail::Lanes<HostMsg>>();
    int opens = 0, unavailable = 0, pauses = 0;
    cl::CaptureHooks hooks;
    hooks.open = [&](const capture::CaptureOptions&) {
      ++opens;
      return base::Result<std::unique_ptr<capture::CaptureSource>>(std::unexpected(base::Error("no screen")));
    };
    hooks.pause = [&](std::chrono::milliseconds) {
      if (++pauses == 5) shared->stop = true;
    };
    cl::run(shared, {core::outbox::LaneSender<HostMsg>(lanes, 1), base::Channel<HostMsg>(3)},
            core::outbox::LaneSender<HostMsg>(lanes, 0), [&] { ++unavailable; }, [](cl::Origin) {}, hooks);
    EXPECT_EQ(opens == 0, c.refused) << (c.type ? c.type : "-") << "/" << (c.wayland ? c.wayland : "-");
    EXPECT_EQ(unavailable, c.refused ? 1 : 0);
    EXPECT_EQ(log.contains("[capture] screen capture is not supported here (wayland)"), c.refused);
  }
}
