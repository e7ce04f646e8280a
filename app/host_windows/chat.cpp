// The chat window: opened on the shared display's monitor, in the bottom-right corner of its work
// area; hidden at the end of the session and destroyed 300 ms later unless opened again.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/program/app_state.hpp"
#include "app/host_windows/screens.hpp"
#include "base/log.hpp"

namespace app::host_windows {

namespace {

constexpr int chat_width = 320, chat_height = 300, chat_inset = 16;
constexpr auto chat_linger = std::chrono::milliseconds(300);

// The nearest whole number, halves away from zero, held to the range of i32 (0 for NaN).
int chat_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(r);
}

double chat_scale(const shell::Monitor& m) { return m.scale > 0 ? m.scale : 1.0; }

// The window's top-left corner in logical pixels: 16 inside the work area's bottom-right corner.
std::pair<double, double> chat_corner(const shell::Monitor& m) {
  const double s = chat_scale(m);
  const auto& w = m.work_area;
  return {static_cast<double>(w.x + w.width) / s - chat_width - chat_inset,
          static_cast<double>(w.y + w.height) / s - chat_height - chat_inset};
}

}  // namespace

base::Task<std::optional<shell::Monitor>> HostScreens::chat_monitor() {
  const auto origin = *state_.shared_display.lock();
  auto asking = desk_->monitors();
  const auto monitors = co_await std::move(asking);
  if (!monitors) co_return std::nullopt;
  if (origin) {
    for (const auto& m : *monitors)
      if (m.geometry.x == origin->first && m.geometry.y == origin->second) co_return m;
  }
  for (const auto& m : *monitors)
    if (m.primary) co_return m;
  co_return std::nullopt;
}

base::Task<> HostScreens::place_chat_on(shell::Monitor m) {
  const auto [x, y] = chat_corner(m);
  const double s = chat_scale(m);
  auto moving = desk_->move("chat", {chat_round(x * s), chat_round(y * s)});
  const auto moved = co_await std::move(moving);
  if (!moved) base::log::warn("[chat] position: {}", moved.error());
}

void HostScreens::open_chat_window() { queue(do_open_chat()); }

base::Task<> HostScreens::do_open_chat() {
  ++*chat_close_.lock();  // a pending destroy no longer acts
  auto listing = desk_->labels();
  const auto labels = co_await std::move(listing);
  if (has(labels, "chat")) {
    auto showing = desk_->show("chat");
    (void)co_await std::move(showing);
    co_return;
  }
  auto locating = chat_monitor();
  const auto m = co_await std::move(locating);
  shell::WindowSpec spec;
  spec.label = "chat";
  spec.url = "chat";
  spec.title = "Tessaline";
  spec.width = chat_width;
  spec.height = chat_height;
  spec.min_width = 240;
  spec.min_height = 200;
  if (m) {
    const auto [x, y] = chat_corner(*m);
    spec.x = chat_round(x);
    spec.y = chat_round(y);
  }
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.focus = false;
  spec.focus_on_click = true;  // its reply field takes the keys once clicked
  spec.content_protection = true;
  spec.skip_taskbar = true;
  auto creating = desk_->create(std::move(spec));
  const auto made = co_await std::move(creating);
  if (!made) {
    base::log::warn("[chat] window: {}", made.error());
    co_return;
  }
  if (!m) co_return;
  auto placing = place_chat_on(*m);
  co_await std::move(placing);
}

void HostScreens::place_chat() { queue(do_place_chat()); }

base::Task<> HostScreens::do_place_chat() {
  auto listing = desk_->labels();
  const auto labels = co_await std::move(listing);
  if (!has(labels, "chat")) co_return;
  auto locating = chat_monitor();
  const auto m = co_await std::move(locating);
  if (!m) co_return;
  auto placing = place_chat_on(*m);
  co_await std::move(placing);
}

void HostScreens::close_chat_window() {
  state_.host_chat.lock()->clear();
  queue(do_close_chat());
}

base::Task<> HostScreens::do_close_chat() {
  auto listing = desk_->labels();
  const auto labels = co_await std::move(listing);
  if (!has(labels, "chat")) co_return;
  auto hiding = desk_->hide("chat");
  (void)co_await std::move(hiding);
  std::uint64_t generation = 0;
  {
    auto close = chat_close_.lock();
    generation = ++*close;
  }
  tasks_.spawn(chat_destroy_timer(generation), "chat window destroy");
}

base::Task<> HostScreens::chat_destroy_timer(std::uint64_t generation) {
  auto sleeping = state_.clock->sleep(chat_linger);
  co_await std::move(sleeping);
  queue(destroy_chat(generation));
}

base::Task<> HostScreens::destroy_chat(std::uint64_t generation) {
  if (*chat_close_.lock() != generation) co_return;  // opened or closed again meanwhile
  auto destroying = desk_->destroy("chat");
  (void)co_await std::move(destroying);
}

}  // namespace app::host_windows
