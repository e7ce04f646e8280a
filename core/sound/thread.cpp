#include "core/sound/thread.hpp"

namespace core::audio {

void wait_for_stop(const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, stop, [] { return false; });
}

bool sleep_until_stopped(const std::stop_token& stop, std::chrono::steady_clock::time_point until) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_until(l, stop, until, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace core::audio
