// The viewer's event pump against a bare page-channel send, in the same run: records per second
// that the pump takes from a session's event channel, writes as page events and sends on the
// page channel, against sends of the very same texts, ready made, on the same channel. Two
// events: the pointer's position ("cursor", the most frequent) and a 64x64 pointer image
// ("cursorShape", the largest of the frequent ones). Each round times a batch of each side, the
// side that goes first alternating; the best round of each counts. The pump's records are
// checked against the bare texts before timing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"
#include "app/viewer/page_events.hpp"
#include "app/viewer/pump.hpp"
#include "base/runtime.hpp"
#include "bench/rounds.hpp"

namespace {

namespace ev = core::viewer::event;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 9;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "viewer_pump_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Sink {
  std::size_t records = 0, bytes = 0;
  std::vector<std::string> kept;  // while checking
  bool keep = false;
};

// Seconds for the pump to take `count` copies of `event` (queued beforehand) to the page.
double pump_round(asio::io_context& io, app::shell::Application& app, const std::shared_ptr<app::AppState>& state,
                  const std::shared_ptr<app::shell::ChannelHub>& hub, const core::viewer::ViewerEvent& event,
                  int count) {
  core::viewer::EventSender events;
  for (int i = 0; i < count; ++i) (void)events.try_send(event);
  events.close();
  app::ViewerPumpStart start;
  start.app = &app;
  start.state = state;
  start.page = app::shell::Channel(hub, 7);
  start.events = events;
  start.session = 1;
  start.token = 1;
  base::spawn_logged(io.get_executor(), app::run_viewer_pump(std::move(start)), "bench pump");
  const auto t0 = Clock::now();
  io.restart();
  io.run();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("tl-viewer-pump-bench-" + std::to_string(::getpid()));
  app::shell::Application app(app::shell::Config{}, {"viewer_pump_bench"});
  auto state = std::make_shared<app::AppState>(app::AppPaths::in(dir, std::nullopt), proto::SigningKey::generate(),
                                               app::Settings{}, app::account::Stored{});
  app.manage(state);
  asio::io_context io;
  Sink sink;
  auto hub = std::make_shared<app::shell::ChannelHub>(nullptr);
  hub->sink = [&sink](const std::string& r) {
    ++sink.records;
    sink.bytes += r.size();
    if (sink.keep) sink.kept.push_back(r);
  };
  const app::shell::Channel page(hub, 7);

  proto::CursorShape shape{0xFEDCBA9876543210ull, 64, 64, 3, 5, 1920, proto::codec::Bytes(64 * 64 * 4)};
  for (std::size_t i = 0; i < shape.rgba.size(); ++i) shape.rgba[i] = static_cast<std::uint8_t>(i * 37);
  struct Case {
    const char* name;
    core::viewer::ViewerEvent event;
    app::UiViewerEvent page_event;
    int count;
  };
  const Case cases[] = {
      {"cursor", ev::Cursor{0.4375f, 0.1f, true}, ev::Cursor{0.4375f, 0.1f, true}, 200000},
      {"cursorShape 64x64", ev::CursorShape{shape}, ev::CursorShape{shape}, 2000},
  };

  std::printf("viewer_pump_bench: %d rounds per side\n", rounds);
  for (const auto& c : cases) {
    auto body = app::page_body(c.page_event);
    if (!body) die(body.error().message());
    const std::string text = *body;
    // The pump's records are the bare sends' records.
    sink.keep = true;
    (void)pump_round(io, app, state, hub, c.event, 2);
    if (!page.send_text(text)) die("the page channel is closed");
    if (sink.kept.size() != 3 || sink.kept[0] != sink.kept[2] || sink.kept[1] != sink.kept[2])
      die(std::string(c.name) + ": the pump's record differs from the bare one");
    sink.keep = false;
    sink.kept.clear();

    double best_pump = 1e30, best_bare = 1e30;
    const auto bare_round = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < c.count; ++i) (void)page.send_text(text);
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    const std::size_t before = sink.records;
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        best_pump = std::min(best_pump, pump_round(io, app, state, hub, c.event, c.count));
        best_bare = std::min(best_bare, bare_round());
      } else {
        best_bare = std::min(best_bare, bare_round());
        best_pump = std::min(best_pump, pump_round(io, app, state, hub, c.event, c.count));
      }
    }
    if (sink.records - before != static_cast<std::size_t>(2 * rounds * c.count)) die("records went missing");
    const double pump_rate = c.count / best_pump, bare_rate = c.count / best_bare;
    std::printf("  %-18s %6zu bytes   pump %10.0f records/s   bare send %10.0f records/s   ratio %.2f\n", c.name,
                text.size(), pump_rate, bare_rate, bare_rate / pump_rate);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
