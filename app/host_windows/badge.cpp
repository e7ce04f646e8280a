// The recording badge: top centre of the shared display's monitor, on every workspace, taller
// while the viewer runs an analysis; destroyed 300 ms after it is hidden.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/program/app_state.hpp"
#include "app/host_windows/screens.hpp"
#include "base/log.hpp"

namespace app::host_windows {

namespace {

constexpr int badge_width = 300, badge_height = 44, badge_height_ai = 80, badge_top = 8;
constexpr auto badge_linger = std::chrono::milliseconds(300);

}  // namespace

void HostScreens::open_recording_badge() { queue(do_open_badge()); }

base::Task<> HostScreens::do_open_badge() {
  auto [fresh, label] = badge_.lock()->open();
  if (!fresh) {
    auto listing = desk_->labels();
    const auto labels = co_await std::move(listing);
    if (has(labels, label)) {
      auto showing = desk_->show(label);
      (void)co_await std::move(showing);
      co_return;
    }
    // Its window went away: a fresh badge under a new label.
    auto badge = badge_.lock();
    if (badge->current == label) badge->current.reset();
    std::tie(fresh, label) = badge->open();
  }
  const std::uint64_t since = wall_ms();
  const bool ai = state_.host_ai.load();
  auto locating = chat_monitor();
  const auto m = co_await std::move(locating);
  shell::WindowSpec spec;
  spec.label = label;
  spec.url = fmt::format("recording?since={}&ai={}", since, ai ? 1 : 0);
  spec.title = "Tessaline";
  spec.width = badge_width;
  spec.height = ai ? badge_height_ai : badge_height;
  if (m) {
    const double s = m->scale > 0 ? m->scale : 1.0;
    const auto& w = m->work_area;
    spec.x = static_cast<int>(std::lround((w.width / s - badge_width) * 0.5 + w.x / s));
    spec.y = static_cast<int>(std::lround(badge_top + w.y / s));
  }
  spec.resizable = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.focus = false;
  spec.all_workspaces = true;
  spec.skip_taskbar = true;
  spec.drop_files = false;
  auto creating = desk_->create(std::move(spec));
  const auto made = co_await std::move(creating);
  if (made) co_return;
  base::log::warn("[host] recording badge: {}", made.error());
  auto badge = badge_.lock();
  if (badge->current == label) badge->current.reset();  // the next open starts afresh
}

void HostScreens::resize_recording_badge() { queue(do_resize_badge()); }

base::Task<> HostScreens::do_resize_badge() {
  const auto label = badge_.lock()->current;
  if (!label) co_return;
  auto listing = desk_->labels();
  const auto labels = co_await std::move(listing);
  if (!has(labels, *label)) co_return;
  const int height = state_.host_ai.load() ? badge_height_ai : badge_height;
  auto sizing = desk_->resize_logical(*label, {badge_width, height});
  (void)co_await std::move(sizing);
}

void HostScreens::close_recording_badge() { queue(do_close_badge()); }

base::Task<> HostScreens::do_close_badge() {
  const auto label = std::exchange(badge_.lock()->current, std::nullopt);
  if (!label) co_return;
  auto listing = desk_->labels();
  const auto labels = co_await std::move(listing);
  if (!has(labels, *label)) co_return;
  auto hiding = desk_->hide(*label);
  (void)co_await std::move(hiding);
  // No generation: the label is free already, and a new badge gets a new one.
  tasks_.spawn(badge_destroy_timer(*label), "recording badge destroy");
}

base::Task<> HostScreens::badge_destroy_timer(std::string label) {
  auto sleeping = state_.clock->sleep(badge_linger);
  co_await std::move(sleeping);
  queue(destroy_badge(std::move(label)));
}

base::Task<> HostScreens::destroy_badge(std::string label) {
  auto destroying = desk_->destroy(std::move(label));
  (void)co_await std::move(destroying);
}

}  // namespace app::host_windows
