// The privacy covers: an opaque black, click-through window over every monitor while privacy
// mode is on, rebuilt when the monitors change. A new set is up before the old one goes.
#include <algorithm>
#include <chrono>
#include <tuple>

#include "app/program/app_state.hpp"
#include "app/host_windows/screens.hpp"
#include "base/log.hpp"
#include "core/host/handle.hpp"

namespace app::host_windows {

namespace {

constexpr auto privacy_watch_every = std::chrono::seconds(1);

shell::WindowSpec cover_spec(std::uint64_t set, std::size_t index) {
  return screen_cover_window("privacy-" + std::to_string(set) + "-" + std::to_string(index), "privacy", false);
}

bool rect_less(const shell::Rect& a, const shell::Rect& b) {
  return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
}

}  // namespace

bool screens_changed(ScreenLayout old_layout, ScreenLayout new_layout) {
  std::sort(old_layout.begin(), old_layout.end(), rect_less);
  std::sort(new_layout.begin(), new_layout.end(), rect_less);
  return old_layout != new_layout;
}

std::vector<std::string> stale_privacy_windows(const std::vector<std::string>& labels,
                                               const std::optional<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& label : labels)
    if (is_privacy_label(label) && !(keep && label.starts_with(*keep))) out.push_back(label);
  return out;
}

base::Task<std::pair<std::uint64_t, bool>> HostScreens::privacy_turn(bool on) {
  auto locking = privacy_lock_.lock();
  auto hold = co_await std::move(locking);
  const std::uint64_t generation = ++cover_.generation;
  cover_.on = on;
  bool shown = false;
  if (on) {
    const std::uint64_t set = ++cover_.set;
    auto showing = show_privacy_windows(true, set);
    shown = co_await std::move(showing);
  } else {
    auto hiding = show_privacy_windows(false, 0);
    (void)co_await std::move(hiding);
  }
  co_return std::pair<std::uint64_t, bool>{generation, shown};
}

base::Task<bool> HostScreens::show_privacy_windows(bool on, std::uint64_t set) {
  bool result = false;
  std::optional<std::string> keep;
  if (on) {
    auto asking = desk_->monitors();
    auto monitors = co_await std::move(asking);
    const std::vector<shell::Monitor> list = monitors ? std::move(*monitors) : std::vector<shell::Monitor>{};
    std::size_t shown = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const shell::Monitor& m = list[i];
      auto spec = cover_spec(set, i);
      const std::string label = spec.label;
      auto creating = desk_->create(std::move(spec));
      const auto made = co_await std::move(creating);
      if (!made) {
        base::log::warn("[privacy] window: {}", made.error());
        continue;
      }
      auto painting = desk_->paint(label, {0, 0, 0, 1});
      (void)co_await std::move(painting);
      auto moving = desk_->move(label, {m.geometry.x, m.geometry.y});
      (void)co_await std::move(moving);
      auto sizing = desk_->resize(label, {m.geometry.width, m.geometry.height});
      (void)co_await std::move(sizing);
      auto showing = show_click_through(label);
      if (co_await std::move(showing)) ++shown;
    }
    result = !list.empty() && shown == list.size();
    keep = "privacy-" + std::to_string(set) + "-";
  }
  auto listing = desk_->labels();
  const auto labels = co_await std::move(listing);
  for (const auto& label : stale_privacy_windows(labels, keep)) {
    auto destroying = desk_->destroy(label);
    (void)co_await std::move(destroying);
  }
  co_return result;
}

base::Task<std::optional<bool>> HostScreens::privacy_rebuild(std::uint64_t generation) {
  auto locking = privacy_lock_.lock();
  auto hold = co_await std::move(locking);
  if (!cover_.on || cover_.generation != generation) co_return std::nullopt;
  const std::uint64_t set = ++cover_.set;
  auto showing = show_privacy_windows(true, set);
  const bool shown = co_await std::move(showing);
  co_return shown;
}

base::Task<ScreenLayout> HostScreens::screen_layout() {
  auto asking = desk_->monitors();
  const auto monitors = co_await std::move(asking);
  ScreenLayout layout;
  if (monitors)
    for (const auto& m : *monitors) layout.push_back(m.geometry);
  co_return layout;
}

void HostScreens::watch_privacy_screens(std::uint64_t generation) {
  tasks_.spawn(watch_privacy(generation), "privacy screen watch");
}

base::Task<> HostScreens::watch_privacy(std::uint64_t generation) {
  auto reading = screen_layout();
  auto old_layout = co_await std::move(reading);
  for (;;) {
    auto sleeping = state_.clock->sleep(privacy_watch_every);
    co_await std::move(sleeping);
    {
      auto locking = privacy_lock_.lock();
      auto hold = co_await std::move(locking);
      if (!cover_.on || cover_.generation != generation) co_return;
    }
    auto rereading = screen_layout();
    auto new_layout = co_await std::move(rereading);
    if (!screens_changed(old_layout, new_layout)) continue;
    base::log::info("[privacy] screens changed: {} -> {}", old_layout.size(), new_layout.size());
    auto rebuilding = privacy_rebuild(generation);
    const auto rebuilt = co_await std::move(rebuilding);
    if (!rebuilt) co_return;
    old_layout = std::move(new_layout);
    if (*rebuilt) continue;
    base::log::warn("[privacy] a new screen could not be covered");
    auto host = state_.host.lock();
    if (*host) (*host)->handle().privacy_shown(false);
    co_return;
  }
}

}  // namespace app::host_windows
