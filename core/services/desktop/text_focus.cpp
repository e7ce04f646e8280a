#include "core/services/desktop/text_focus.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace core::text_focus {

namespace {

// What the stop flag handed out owns: the flag itself and the thread that reads it.
struct Running {
  std::atomic<bool> stop{false};
  base::Thread thread;  // declared after the flag: joined before the flag goes
  ~Running() { stop.store(true); }
};

}  // namespace

StopFlag watch(core::outbox::LaneSender<proto::HostMsg> to_viewer) {
  auto running = std::make_shared<Running>();
  try {
    running->thread = base::Thread(
        "text-focus", [stop = &running->stop, to_viewer = std::move(to_viewer)](std::stop_token token) {
          // One tick, cut short when the flag's owner lets go of the thread.
          auto wait = [&] {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock l(m);
            cv.wait_for(l, token, tick, [] { return false; });
          };
          watch_with(to_viewer, *stop, wait);
        });
  } catch (const std::system_error& e) {
    base::log::warn("[focus] watcher: {}", e.what());
  }
  return StopFlag(running, &running->stop);
}

void watch_with(const core::outbox::LaneSender<proto::HostMsg>& to_viewer, const std::atomic<bool>& stop,
                const std::function<void()>& wait) {
  // No focused-field probe on this platform: nothing to report between the checks.
  while (!stop.load() && !to_viewer.closed()) wait();
}

void on_watch(StopFlag& running, bool control, const core::outbox::LaneSender<proto::HostMsg>& lane0) {
  if (running || !control) return;
  running = watch(lane0);
}

}  // namespace core::text_focus
