// Pop-up mirroring: the pop-up menus and dialogs of the program a phone viewer is shown, sent to
// the viewer, with their places recorded so that pointer input on a mirrored pop-up lands on it.
//
// This platform tracks no pop-ups: a watcher only clears the places left by an earlier one
// (unless a newer watcher has started meanwhile) and sends nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "core/session/outbox.hpp"
#include "proto/session.hpp"

namespace core::popups {

// Where a mirrored pop-up sits on the desktop, in pixels.
struct Place {
  std::uint64_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The places of the mirrored pop-ups, process-wide; still used after a holder failed.
base::Guarded<std::vector<Place>>& places();
// The generation of the newest watcher.
std::atomic<std::uint64_t>& current();

// The window a watcher follows: (process or window key, window id).
using Followed = std::pair<std::uint64_t, std::uint32_t>;

// One watcher. Dropping it stops its thread and waits for it.
class Watch {
public:
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&&) = delete;
  ~Watch();

  void stop() { stop_->store(true); }
  [[nodiscard]] const Followed& window() const { return window_; }

private:
  friend Watch watch(Followed window, core::outbox::LaneSender<proto::HostMsg> to_viewer);
  Watch(std::shared_ptr<std::atomic<bool>> stop, Followed window) : stop_(std::move(stop)), window_(window) {}
  std::shared_ptr<std::atomic<bool>> stop_;
  Followed window_;
  base::Thread thread_;
};

// Starts the watcher thread "tessaline-popups" for `window` as the newest generation. A thread
// the system refuses is logged ("[popups] cannot watch: {}") and the handle is returned anyway.
Watch watch(Followed window, core::outbox::LaneSender<proto::HostMsg> to_viewer);

// What a watcher thread of generation `generation` does on this platform: it empties the
// places, unless a newer watcher has started since.
void settle(std::uint64_t generation);

}  // namespace core::popups
