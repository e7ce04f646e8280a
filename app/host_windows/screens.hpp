// The windows the host puts on its own screens during a session: the glow frame around every
// monitor (with the notices of remote errands on the first), the chat window, the recording
// badge and the black privacy covers.
//
// One `HostScreens` holds what these windows share (the program has one; tests make their own).
// The calls of the host event pump return at once: their window work is queued and carried out
// in order by one task, which awaits each request to the desk, so a close and a later open never
// interleave. The clear timer of the errand notices, the delayed destroys of the chat window and
// the badge, and the watchers of the privacy covers are tasks of the object's own group, on its
// state's clock; what they change on the screen also goes through the queue. The privacy covers
// are switched under an asynchronous lock instead, because the pump waits for their answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host/host_state.hpp"
#include "app/host/seams.hpp"
#include "app/host_windows/desk.hpp"
#include "app/viewer/video_out.hpp"
#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "base/task_group.hpp"

namespace app {
struct AppState;
}

namespace app::host_windows {

// The label of the open recording badge and the counter its labels are numbered by.
struct BadgeLabels {
  std::optional<std::string> current;
  std::uint64_t counter = 0;  // never reset: a label is never used twice

  // The current label (new: false), or a new one made current (new: true).
  std::pair<bool, std::string> open();
};

// A monitor's position and full size, in physical pixels.
using ScreenLayout = std::vector<shell::Rect>;

// Whether two layouts differ, whatever the order the monitors are listed in.
[[nodiscard]] bool screens_changed(ScreenLayout old_layout, ScreenLayout new_layout);
// The privacy windows among `labels` that do not begin with `keep` (all of them without it).
[[nodiscard]] std::vector<std::string> stale_privacy_windows(const std::vector<std::string>& labels,
                                                             const std::optional<std::string>& keep);

// A window that lies over a whole monitor: no frame, above the others, never focused, off the
// taskbar, kept out of screen captures where the platform can.
[[nodiscard]] shell::WindowSpec screen_cover_window(std::string label, std::string url, bool transparent);

[[nodiscard]] bool is_glow_label(std::string_view label);
[[nodiscard]] bool is_privacy_label(std::string_view label);

class HostScreens {
public:
  // Tasks run on `executor`; times come from `state.clock`.
  HostScreens(std::shared_ptr<Desk> desk, AppState& state, asio::any_io_executor executor);
  HostScreens(const HostScreens&) = delete;
  HostScreens& operator=(const HostScreens&) = delete;
  ~HostScreens();

  // Glow frame.
  void session_glow(bool on);
  void errand_glow(nlohmann::json notice);
  // The pending errand notices, oldest first (at most 3).
  [[nodiscard]] nlohmann::json glow_notices();

  // Chat window. `place_chat` moves an open chat window to the monitor of the shared display.
  void open_chat_window();
  void close_chat_window();
  void place_chat();

  // Recording badge.
  void open_recording_badge();
  void close_recording_badge();
  void resize_recording_badge();

  // Privacy covers: the covers' generation, and whether every monitor got a cover.
  [[nodiscard]] base::Task<std::pair<std::uint64_t, bool>> privacy_turn(bool on);
  // Follows the screen layout while the covers of `generation` are up, rebuilding them on a change.
  void watch_privacy_screens(std::uint64_t generation);

  // Aborts the timers and watchers and the queued window work; completes once they have ended.
  [[nodiscard]] base::Task<> stop();

private:
  struct Cover {
    std::uint64_t generation = 0;
    std::uint64_t set = 0;
    bool on = false;
  };

  void queue(base::Task<> work);
  base::Task<> run_queue();

  base::Task<> open_glow();
  base::Task<> close_glow();
  base::Task<> cut_glow_main(bool with_card);
  base::Task<bool> show_click_through(std::string label);
  base::Task<> do_session_glow(bool on);
  base::Task<> do_errand_glow(nlohmann::json notice, std::uint64_t generation);
  base::Task<> glow_clear_timer(std::uint64_t generation, base::Clock::Duration hold);
  base::Task<> start_glow_hold(std::uint64_t generation);
  base::Task<> glow_clear(std::uint64_t generation);

  base::Task<std::optional<shell::Monitor>> chat_monitor();
  base::Task<> place_chat_on(shell::Monitor m);
  base::Task<> do_open_chat();
  base::Task<> do_close_chat();
  base::Task<> do_place_chat();
  base::Task<> chat_destroy_timer(std::uint64_t generation);
  base::Task<> destroy_chat(std::uint64_t generation);

  base::Task<> do_open_badge();
  base::Task<> do_close_badge();
  base::Task<> do_resize_badge();
  base::Task<> badge_destroy_timer(std::string label);
  base::Task<> destroy_badge(std::string label);

  base::Task<bool> show_privacy_windows(bool on, std::uint64_t set);
  base::Task<std::optional<bool>> privacy_rebuild(std::uint64_t generation);
  base::Task<ScreenLayout> screen_layout();
  base::Task<> watch_privacy(std::uint64_t generation);

  [[nodiscard]] bool has(const std::vector<std::string>& labels, std::string_view label) const;
  [[nodiscard]] std::uint64_t wall_ms() const;

  std::shared_ptr<Desk> desk_;
  AppState& state_;
  asio::any_io_executor executor_;

  // Glow frame: a session glow is wanted; the notice generation; the pending notices.
  std::atomic<bool> session_glow_{false};
  std::atomic<std::uint64_t> glow_gen_{0};
  // The notice generation whose hold waits for a new glow page to ask for the notices (0: none):
  // a new window can first paint seconds after it was shown on a busy machine, and the notices'
  // time on the screen starts when the page has them.
  std::atomic<std::uint64_t> glow_page_wait_{0};
  base::Guarded<std::vector<nlohmann::json>> glow_notices_{"glow"};
  // Without a compositing manager: the logical size of glow-0, which is cut to its frame band.
  std::optional<shell::Size> glow_cut_;

  // Close generation of the chat window: every open and close moves it on.
  base::Guarded<std::uint64_t> chat_close_{"chat close", 0};
  base::Guarded<BadgeLabels> badge_{"badge"};

  // The privacy covers; `cover_` belongs to whoever holds `privacy_lock_`.
  AsyncLock privacy_lock_;
  Cover cover_;

  base::Channel<base::Task<>> work_;
  base::TaskGroup tasks_;
};

// The seams of the host's windows, carried out by `screens`.
[[nodiscard]] HostWindows windows_of(std::shared_ptr<HostScreens> screens);

// The program's: one `HostScreens` on the shell's desk and the shared runtime, made at the first
// call.
[[nodiscard]] HostWindows program_windows();

}  // namespace app::host_windows
