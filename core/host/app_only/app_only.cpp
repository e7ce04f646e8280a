#include "core/host/app_only/app_only.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/blocking.hpp"
#include "base/runtime.hpp"

namespace core::host {

using device_screen::DeviceScreen;
using device_screen::DisplayRect;
using proto::HostMsg;
using proto::ViewerMsg;
using Screen = std::optional<DeviceScreen>;
using Rect = std::optional<DisplayRect>;

namespace {

std::optional<Region> region_of(const Rect& r) {
  if (!r) return std::nullopt;
  return Region{r->x, r->y, r->width, r->height};
}

void set_region(SessionState& s, const Rect& r) { *s.capture->region.lock() = region_of(r); }

std::int64_t ms_since(const base::Clock& clock, base::Clock::Mono start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// A screen handed to a job and what the job gives back with it.
struct Shown {
  Screen screen;
  Rect region;
};


// Named first: a message must not be a temporary that lives across the co_await.
base::Task<void> send(ControlLane& lane, HostMsg& m) { (void)co_await lane.send(std::move(m)); }

// Brings capture, the pop-up watcher and the viewer in line with the session's app-only state.
base::Task<void> shown_changed(SessionState& s, AppMode& mode, ControlLane& lane) {
  auto shown = shown_window(mode.screen ? &*mode.screen : nullptr, mode.app_only, *s.capture, mode.popups, lane);
  if (shown) co_await send(lane, *shown);
}

// ---------------------------------------------------------------------------------------------
// Rows

base::Task<Step> device_screen_row(SessionState& s, AppMode& mode, ViewerMsg msg) {
  auto* m = msg.get_if<ViewerMsg::DeviceScreen>();
  if (!m) co_return std::nullopt;
  auto lane = s.out.lane(outbox::Lane::Control);
  bool on = m->width != 0 && m->height != 0 && s.permissions.control;
  Screen screen;
  if (mode.screen) screen.emplace(std::move(*mode.screen));
  mode.screen.reset();
  if (on && !screen && device_screen::ACTIVE.load()) {
    base::log::info("[screen] app mode refused: {}", "busy");
    HostMsg refused{HostMsg::DeviceScreenRefused{"busy"}};
    co_await send(lane, refused);
    on = false;
  }
  const std::uint32_t width = on ? m->width : 0, height = on ? m->height : 0;
  auto job = [screen = std::move(screen), width, height]() mutable -> Shown {
    if (width == 0) {
      screen.reset();  // closes app-only mode
      return {};
    }
    if (!screen) {
      auto opened = DeviceScreen::open(width, height);
      if (!opened) return {};
      return Shown{std::move(opened), std::nullopt};
    }
    auto resized = screen->resize(width, height);
    if (!resized) {
      base::log::debug("[screen] app mode resize failed: {}", resized.error());
      screen.reset();  // a screen that cannot take the size ends app-only mode
      return {};
    }
    return Shown{std::move(screen), *resized};
  };
  auto done = co_await base::try_blocking(mode.blocking, std::move(job), "[screen] app mode");
  set_region(s, done ? done->region : std::nullopt);
  if (done && done->screen) mode.screen.emplace(std::move(*done->screen));
  if (m->width != 0) {
    HostMsg opened{HostMsg::DeviceScreen{mode.screen.has_value()}};
    co_await send(lane, opened);
  }
  co_await shown_changed(s, mode, lane);
  co_return std::nullopt;
}

base::Task<Step> list_windows(SessionState& s, AppMode& mode, ViewerMsg) {
  auto lane = s.out.lane(outbox::Lane::Control);
  if (!mode.screen || !s.permissions.control) {
    HostMsg none{HostMsg::Windows{}};
    co_await send(lane, none);
    co_return std::nullopt;
  }
  struct Listed {
    Screen screen;
    std::vector<proto::HostWindow> rows;
  };
  auto job = [screen = Screen(std::move(*mode.screen))]() mutable {
    Listed out;
    out.rows = screen->windows();
    out.screen.emplace(std::move(*screen));
    return out;
  };
  mode.screen.reset();
  auto done = co_await base::try_blocking(mode.blocking, std::move(job), "[screen] window list");
  std::vector<proto::HostWindow> rows;
  if (done) {
    if (done->screen) mode.screen.emplace(std::move(*done->screen));
    rows = std::move(done->rows);
  } else {
    set_region(s, std::nullopt);
  }
  // No window previews are made on this platform.
  HostMsg listed{HostMsg::Windows{std::move(rows)}};
  co_await send(lane, listed);
  co_return std::nullopt;
}

// Puts back what a show job returned: a lost screen clears the region.
void put_back(SessionState& s, AppMode& mode, std::optional<Shown> done) {
  if (!done) {
    set_region(s, std::nullopt);
    return;
  }
  set_region(s, done->region);
  if (done->screen) mode.screen.emplace(std::move(*done->screen));
}

base::Task<Step> show_window(SessionState& s, AppMode& mode, ViewerMsg msg) {
  auto* m = msg.get_if<ViewerMsg::ShowWindow>();
  if (!m || !mode.screen) co_return std::nullopt;
  auto lane = s.out.lane(outbox::Lane::Control);
  auto job = [screen = Screen(std::move(*mode.screen)), id = m->id, &clock = *s.clock]() mutable {
    const auto start = clock.now();
    auto region = screen->show(id);
    base::log::info("[screen] window {} shown in {} ms", id, ms_since(clock, start));
    return Shown{std::move(screen), region};
  };
  mode.screen.reset();
  put_back(s, mode, co_await base::try_blocking(mode.blocking, std::move(job), "[screen] show window"));
  co_await shown_changed(s, mode, lane);
  co_return std::nullopt;
}

base::Task<Step> list_apps_row(SessionState& s, AppMode& mode, std::shared_ptr<const AppOnlyParts> parts) {
  base::log::info("[apps] asked");
  auto lane = s.out.lane(outbox::Lane::Control);
  if (mode.screen && s.permissions.control) {
    auto listing = list_apps(lane, mode.keys, parts->installed, *s.clock, mode.blocking);
    auto spawning = base::spawn_in(mode.tasks, std::move(listing), "app list");
    co_await std::move(spawning);
  } else {
    HostMsg none{HostMsg::Apps{}};
    co_await send(lane, none);
  }
  co_return std::nullopt;
}

base::Task<Step> no_apps(SessionState& s, ViewerMsg) {
  base::log::info("[apps] asked");
  auto lane = s.out.lane(outbox::Lane::Control);
  HostMsg none{HostMsg::Apps{}};
  co_await send(lane, none);
  co_return std::nullopt;
}

base::Task<Step> no_windows(SessionState& s, ViewerMsg) {
  auto lane = s.out.lane(outbox::Lane::Control);
  HostMsg none{HostMsg::Windows{}};
  co_await send(lane, none);
  co_return std::nullopt;
}

base::Task<Step> open_app(SessionState& s, AppMode& mode, ViewerMsg msg, std::shared_ptr<const AppOnlyParts> parts) {
  auto* m = msg.get_if<ViewerMsg::OpenApp>();
  if (!m) co_return std::nullopt;
  std::optional<std::pair<std::string, std::string>> entry;
  {
    auto keys = mode.keys->lock();
    if (m->id < keys->size()) entry = (*keys)[m->id];
  }
  if (!mode.screen || !s.permissions.control || !entry) co_return std::nullopt;
  auto lane = s.out.lane(outbox::Lane::Control);
  auto job = [screen = Screen(std::move(*mode.screen)), key = entry->first, opener = parts->opener,
              &clock = *s.clock]() mutable {
    const auto start = clock.now();
    Rect region;
    auto running = screen->show_running(key);
    if (running) {
      region = *running;
    } else if (auto provider = opener ? opener() : nullptr) {
      auto before = screen->before_open();
      if (provider->open(key)) region = screen->show_opened(std::move(before), key, kOpenedWait);
    }
    base::log::info("[apps] {} shown in {} ms: {}", key, ms_since(clock, start), device_screen::debug_text(region));
    return Shown{std::move(screen), region};
  };
  mode.screen.reset();
  put_back(s, mode, co_await base::try_blocking(mode.blocking, std::move(job), "[screen] open app"));
  co_await shown_changed(s, mode, lane);
  co_return std::nullopt;
}

base::Task<Step> app_only_row(SessionState& s, AppMode& mode, ViewerMsg msg) {
  auto* m = msg.get_if<ViewerMsg::AppOnly>();
  if (!m) co_return std::nullopt;
  mode.app_only = m->on && s.permissions.control;
  base::log::info("[screen] app only {}", mode.app_only);
  auto lane = s.out.lane(outbox::Lane::Control);
  co_await shown_changed(s, mode, lane);
  co_return std::nullopt;
}

base::Task<Step> quit_shown(SessionState& s, AppMode& mode, ViewerMsg) {
  // Quitting a program is not available on this platform.
  if (mode.screen && s.permissions.control) base::log::info("[screen] quit the shown program: {}", false);
  co_return std::nullopt;
}

// One follow step: the shown program's window is followed where it goes. This platform places
// no windows, so a step finds nothing changed.
base::Task<void> follow(AppMode& mode) {
  if (!mode.screen) co_return;
  auto job = [screen = Screen(std::move(*mode.screen))]() mutable {
    (void)screen->follow_shown();
    return std::move(screen);
  };
  mode.screen.reset();
  auto done = co_await base::try_blocking(mode.blocking, std::move(job), "[screen] follow");
  if (done && *done) mode.screen.emplace(std::move(**done));
}

bool follow_wanted(const AppMode& mode) { return mode.app_only && mode.screen.has_value(); }

}  // namespace

std::optional<HostMsg> shown_window(const DeviceScreen* screen, bool app_only, CaptureShared& capture,
                                    std::optional<popups::Watch>& popup_watch, const ControlLane& lane) {
  std::optional<std::pair<std::string, std::string>> shown;
  if (screen && app_only) shown = screen->shown();
  constexpr popups::Followed kWindow{0, 0};
  {
    auto w = capture.window.lock();
    if (shown) *w = kWindow;
    else w->reset();
  }
  if (!shown) {
    if (popup_watch) popup_watch->stop();
    popup_watch.reset();
    return std::nullopt;
  }
  if (popup_watch && popup_watch->window() != kWindow) {
    popup_watch->stop();
    popup_watch.reset();
  }
  if (!popup_watch) popup_watch.emplace(popups::watch(kWindow, lane));
  return HostMsg{HostMsg::ShownApp{shown->first, shown->second, {}}};
}

base::Task<void> list_apps(ControlLane lane, std::shared_ptr<AppKeys> keys,
                           std::function<std::vector<host_apps::App>()> installed, base::Clock& clock,
                           asio::any_io_executor pool) {
  const auto start = clock.now();
  std::vector<host_apps::App> apps;
  try {
    apps = co_await base::on_blocking(std::move(pool), std::move(installed), "[apps] listing");
  } catch (const std::exception&) {
    // Logged by on_blocking: none are listed.
  }
  base::log::info("[apps] {} listed in {} ms", apps.size(), ms_since(clock, start));
  {
    auto k = keys->lock();
    k->clear();
    for (const auto& a : apps) k->emplace_back(a.key, a.name);
  }
  std::vector<proto::HostApp> rows;
  for (std::size_t i = 0; i < apps.size(); ++i)
    rows.push_back(proto::HostApp{static_cast<std::uint32_t>(i), std::move(apps[i].name), std::move(apps[i].icon)});
  HostMsg list{HostMsg::Apps{std::move(rows)}};
  (void)co_await lane.send(std::move(list));
}

void AppOnlyPart::handlers(Handlers& h) {
  auto& mode = mode_;
  h.handle<ViewerMsg::DeviceScreen>(
      [&mode](SessionState& s, ViewerMsg m) { return device_screen_row(s, mode, std::move(m)); });
  h.handle<ViewerMsg::ListWindows>([&mode](SessionState& s, ViewerMsg m) { return list_windows(s, mode, std::move(m)); });
  h.handle<ViewerMsg::ShowWindow>([&mode](SessionState& s, ViewerMsg m) { return show_window(s, mode, std::move(m)); });
  h.handle<ViewerMsg::ListApps>(
      [&mode, parts = parts_](SessionState& s, ViewerMsg) { return list_apps_row(s, mode, parts); });
  h.handle<ViewerMsg::OpenApp>(
      [&mode, parts = parts_](SessionState& s, ViewerMsg m) { return open_app(s, mode, std::move(m), parts); });
  h.handle<ViewerMsg::AppOnly>([&mode](SessionState& s, ViewerMsg m) { return app_only_row(s, mode, std::move(m)); });
  h.handle<ViewerMsg::QuitShown>([&mode](SessionState& s, ViewerMsg m) { return quit_shown(s, mode, std::move(m)); });
  h.handle<ViewerMsg::PhoneScale>(dropping());
  h.handle<ViewerMsg::PhoneTurn>(dropping());
  h.refuse<ViewerMsg::ListApps>(no_apps);
  h.refuse<ViewerMsg::ListWindows>(no_windows);
  h.follow = FollowTick{[&mode](const SessionState&) { return follow_wanted(mode); },
                        [&mode](SessionState&) { return follow(mode); }};
}

base::Task<void> AppOnlyPart::start(SessionContext& ctx) {
  mode_.blocking = ctx.blocking.get_executor();
  tasks_.emplace(ctx.executor);
  mode_.tasks = &*tasks_;
  co_return;
}

base::Task<void> AppOnlyPart::stop(SessionContext& ctx) {
  {
    // The shown window is cleared: the capture no longer follows one.
    auto w = ctx.state.capture->window.lock();
    w->reset();
  }
  if (tasks_) co_await tasks_->stop();
}

PartMaker app_only_part(AppOnlyParts parts) {
  return make_part<AppOnlyPart>(std::make_shared<const AppOnlyParts>(std::move(parts)));
}

}  // namespace core::host
