#include "app/host_windows/screens.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "app/program/app_state.hpp"
#include "base/log.hpp"

namespace app::host_windows {

namespace {

// How long an errand notice keeps the glow up once the glow page has it.
constexpr auto glow_hold = std::chrono::seconds(6);
// How long a new glow page may take to ask for the notices before they are cleared anyway.
constexpr auto glow_page_limit = std::chrono::seconds(30);
// The band of the frame the glow page draws, and its notice card (logical pixels): cut out for
// a desktop without compositing, where the rest of a transparent window would paint black.
constexpr int glow_band = 40;
constexpr int glow_card_margin = 20, glow_card_width = 320, glow_card_height = 280;
// What the cut window shows where its page is clear: the frame's colour, as the band would
// otherwise paint the web view's white ground.
constexpr Rgba glow_ground{20 / 255.0, 184 / 255.0, 166 / 255.0, 1};

std::vector<shell::Rect> glow_region(shell::Size size, bool with_card) {
  const int w = size.width, h = size.height, b = std::min({glow_band, w, h});
  std::vector<shell::Rect> rects{{0, 0, w, b}, {0, h - b, w, b}, {0, 0, b, h}, {w - b, 0, b, h}};
  if (with_card)
    rects.push_back({std::max(0, w - glow_card_margin - glow_card_width), glow_card_margin, glow_card_width,
                     glow_card_height});
  return rects;
}

shell::WindowSpec glow_spec(std::size_t index) {
  return screen_cover_window("glow-" + std::to_string(index), index == 0 ? "glow?main=1" : "glow", true);
}

}  // namespace

std::pair<bool, std::string> BadgeLabels::open() {
  if (current) return {false, *current};
  ++counter;
  current = "recording-" + std::to_string(counter);
  return {true, *current};
}

shell::WindowSpec screen_cover_window(std::string label, std::string url, bool transparent) {
  shell::WindowSpec s;
  s.label = std::move(label);
  s.url = std::move(url);
  s.title = "Tessaline";
  s.resizable = false;
  s.visible = false;
  s.transparent = transparent;
  s.decorations = false;
  s.always_on_top = true;
  s.focus = false;
  s.content_protection = true;
  s.skip_taskbar = true;
  s.drop_files = false;
  return s;
}

bool is_glow_label(std::string_view label) { return label.size() > 4 && label.starts_with("glow-"); }
bool is_privacy_label(std::string_view label) { return label.size() >= 8 && label.starts_with("privacy-"); }

HostScreens::HostScreens(std::shared_ptr<Desk> desk, AppState& state, asio::any_io_executor executor)
    : desk_(std::move(desk)), state_(state), executor_(executor), tasks_(executor) {
  tasks_.spawn(run_queue(), "host windows");
}

HostScreens::~HostScreens() {
  work_.close();
  tasks_.abort();
}

base::Task<> HostScreens::stop() {
  work_.close();
  auto stopping = tasks_.stop();
  co_await std::move(stopping);
}

void HostScreens::queue(base::Task<> work) { (void)work_.try_send(std::move(work)); }

base::Task<> HostScreens::run_queue() {
  for (;;) {
    auto next = work_.recv();
    auto work = co_await std::move(next);
    if (!work) co_return;
    co_await std::move(*work);
  }
}

bool HostScreens::has(const std::vector<std::string>& labels, std::string_view label) const {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::uint64_t HostScreens::wall_ms() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(state_.clock->wall().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

base::Task<bool> HostScreens::show_click_through(std::string label) {
  // The empty input shape goes first: a window manager that frames the window as it is mapped
  // copies the shape it finds then, and may miss a later change.
  auto ignoring = desk_->ignore_cursor(label, true);
  (void)co_await std::move(ignoring);
  auto showing = desk_->show(std::move(label));
  const auto shown = co_await std::move(showing);
  co_return shown.has_value();
}

// Glow frame.

void HostScreens::session_glow(bool on) { queue(do_session_glow(on)); }

base::Task<> HostScreens::do_session_glow(bool on) {
  if (on) {
    const bool wanted = state_.settings.lock()->session_glow;
    session_glow_.store(wanted);
    if (wanted) {
      auto opening = open_glow();
      co_await std::move(opening);
      co_return;
    }
  }
  session_glow_.store(false);
  const bool pending = !glow_notices_.lock()->empty();
  if (pending) co_return;  // the clear timer closes the windows
  auto closing = close_glow();
  co_await std::move(closing);
}

base::Task<> HostScreens::open_glow() {
  auto listing = desk_->labels();
  const auto labels = co_await std::move(listing);
  if (std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return is_glow_label(l); })) co_return;
  auto asking = desk_->monitors();
  const auto monitors = co_await std::move(asking);
  if (!monitors) co_return;
  auto checking = desk_->composited();
  const bool composited = co_await std::move(checking);
  const bool notices = !glow_notices_.lock()->empty();
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const shell::Monitor& m = (*monitors)[i];
    auto spec = glow_spec(i);
    const std::string label = spec.label;
    auto creating = desk_->create(std::move(spec));
    const auto made = co_await std::move(creating);
    if (!made) {
      base::log::warn("[errand] glow window: {}", made.error());
      continue;
    }
    auto moving = desk_->move(label, {m.geometry.x, m.geometry.y});
    (void)co_await std::move(moving);
    auto sizing = desk_->resize(label, {m.geometry.width, m.geometry.height});
    (void)co_await std::move(sizing);
    if (!composited) {
      const double s = m.scale > 0 ? m.scale : 1.0;
      const shell::Size logical{static_cast<int>(m.geometry.width / s), static_cast<int>(m.geometry.height / s)};
      if (i == 0) glow_cut_ = logical;
      auto cutting = desk_->shape(label, glow_region(logical, i == 0 && notices));
      (void)co_await std::move(cutting);
      auto painting = desk_->paint(label, glow_ground);
      (void)co_await std::move(painting);
    }
    auto showing = show_click_through(label);
    (void)co_await std::move(showing);
  }
}

base::Task<> HostScreens::close_glow() {
  glow_cut_.reset();
  auto listing = desk_->labels();
  const auto labels = co_await std::move(listing);
  for (const auto& label : labels) {
    if (!is_glow_label(label)) continue;
    auto destroying = desk_->destroy(label);
    (void)co_await std::move(destroying);
  }
}

base::Task<> HostScreens::cut_glow_main(bool with_card) {
  if (!glow_cut_) co_return;
  auto cutting = desk_->shape("glow-0", glow_region(*glow_cut_, with_card));
  (void)co_await std::move(cutting);
}

void HostScreens::errand_glow(nlohmann::json notice) {
  {
    auto notices = glow_notices_.lock();
    notices->push_back(notice);
    if (notices->size() > 3) notices->erase(notices->begin(), notices->end() - 3);
  }
  const std::uint64_t generation = glow_gen_.fetch_add(1) + 1;
  queue(do_errand_glow(std::move(notice), generation));
}

base::Task<> HostScreens::do_errand_glow(nlohmann::json notice, std::uint64_t generation) {
  auto listing = desk_->labels();
  const auto labels = co_await std::move(listing);
  const bool opening_page = std::none_of(labels.begin(), labels.end(), [](const std::string& l) { return is_glow_label(l); });
  // A page still to ask for the notices (a new one, or one that has not asked yet) starts their
  // hold when it asks; until then only the page limit runs.
  const bool page_waits = opening_page || glow_page_wait_.load() != 0;
  if (page_waits) glow_page_wait_.store(generation);
  if (opening_page) {
    // The new page fetches the notices itself once it has loaded.
    auto opening = open_glow();
    co_await std::move(opening);
  } else {
    desk_->emit("glow-notice", std::move(notice));
    auto cutting = cut_glow_main(true);
    co_await std::move(cutting);
  }
  tasks_.spawn(glow_clear_timer(generation, page_waits ? glow_page_limit : glow_hold), "glow clear timer");
}

base::Task<> HostScreens::start_glow_hold(std::uint64_t generation) {
  // A new generation: the page limit's timer of the waiting one no longer clears.
  std::uint64_t expected = generation;
  if (!glow_gen_.compare_exchange_strong(expected, generation + 1)) co_return;  // a later notice came meanwhile
  tasks_.spawn(glow_clear_timer(generation + 1, glow_hold), "glow clear timer");
}

base::Task<> HostScreens::glow_clear_timer(std::uint64_t generation, base::Clock::Duration hold) {
  auto sleeping = state_.clock->sleep(hold);
  co_await std::move(sleeping);
  if (glow_gen_.load() != generation) co_return;  // a later notice armed its own timer
  queue(glow_clear(generation));
}

base::Task<> HostScreens::glow_clear(std::uint64_t generation) {
  if (glow_gen_.load() != generation) co_return;
  glow_notices_.lock()->clear();
  glow_page_wait_.store(0);
  desk_->emit("glow-clear", nullptr);
  if (session_glow_.load()) {
    auto cutting = cut_glow_main(false);
    co_await std::move(cutting);
    co_return;
  }
  auto closing = close_glow();
  co_await std::move(closing);
}

nlohmann::json HostScreens::glow_notices() {
  nlohmann::json shown = nlohmann::json(*glow_notices_.lock());
  // The page has the notices now: their time on the screen starts.
  if (const auto waiting = glow_page_wait_.exchange(0); waiting != 0) queue(start_glow_hold(waiting));
  return shown;
}

// The seams.

HostWindows windows_of(std::shared_ptr<HostScreens> screens) {
  HostWindows w;
  w.session_glow = [screens](shell::Application&, bool on) { screens->session_glow(on); };
  w.errand_glow = [screens](shell::Application&, nlohmann::json notice) { screens->errand_glow(std::move(notice)); };
  w.open_chat_window = [screens](shell::Application&) { screens->open_chat_window(); };
  w.close_chat_window = [screens](shell::Application&) { screens->close_chat_window(); };
  w.place_chat = [screens](shell::Application&, std::pair<std::int32_t, std::int32_t>) { screens->place_chat(); };
  w.open_recording_badge = [screens](shell::Application&) { screens->open_recording_badge(); };
  w.close_recording_badge = [screens](shell::Application&) { screens->close_recording_badge(); };
  w.resize_recording_badge = [screens](shell::Application&) { screens->resize_recording_badge(); };
  w.privacy_turn = [screens](shell::Application&, bool on) { return screens->privacy_turn(on); };
  w.watch_privacy_screens = [screens](shell::Application&, std::uint64_t g) { screens->watch_privacy_screens(g); };
  w.glow_notices = [screens](shell::Application&) { return screens->glow_notices(); };
  return w;
}

namespace {

// The program's one set of host windows, made on the first call from the shell and the state.
std::shared_ptr<HostScreens> program_screens(shell::Application& app) {
  static std::mutex m;
  // Kept to the end of the process, past the static objects whose destruction would stop its tasks.
  static auto* screens = new std::shared_ptr<HostScreens>();
  std::lock_guard lock(m);
  if (!*screens) {
    const auto state = state_of(app);
    if (!state) return nullptr;
    *screens = std::make_shared<HostScreens>(shell_desk(app), *state, state->executors.runtime);
  }
  return *screens;
}

}  // namespace

HostWindows program_windows() {
  HostWindows w;
  w.session_glow = [](shell::Application& app, bool on) {
    if (auto s = program_screens(app)) s->session_glow(on);
  };
  w.errand_glow = [](shell::Application& app, nlohmann::json notice) {
    if (auto s = program_screens(app)) s->errand_glow(std::move(notice));
  };
  w.open_chat_window = [](shell::Application& app) {
    if (auto s = program_screens(app)) s->open_chat_window();
  };
  w.close_chat_window = [](shell::Application& app) {
    if (auto s = program_screens(app)) s->close_chat_window();
  };
  w.place_chat = [](shell::Application& app, std::pair<std::int32_t, std::int32_t>) {
    if (auto s = program_screens(app)) s->place_chat();
  };
  w.open_recording_badge = [](shell::Application& app) {
    if (auto s = program_screens(app)) s->open_recording_badge();
  };
  w.close_recording_badge = [](shell::Application& app) {
    if (auto s = program_screens(app)) s->close_recording_badge();
  };
  w.resize_recording_badge = [](shell::Application& app) {
    if (auto s = program_screens(app)) s->resize_recording_badge();
  };
  w.privacy_turn = [](shell::Application& app, bool on) -> base::Task<std::pair<std::uint64_t, bool>> {
    auto s = program_screens(app);
    if (!s) co_return std::pair<std::uint64_t, bool>{0, false};
    auto turning = s->privacy_turn(on);
    co_return co_await std::move(turning);
  };
  w.watch_privacy_screens = [](shell::Application& app, std::uint64_t g) {
    if (auto s = program_screens(app)) s->watch_privacy_screens(g);
  };
  w.glow_notices = [](shell::Application& app) {
    auto s = program_screens(app);
    return s ? s->glow_notices() : nlohmann::json::array();
  };
  return w;
}

}  // namespace app::host_windows
