#include "app/host/warm_up.hpp"

#include <atomic>

#include "app/program/app_state.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "capture-engine/encode.hpp"
#include "core/sound/alsa.hpp"

namespace app {

namespace {

void warm_up_now() {
  // A tiny encoder made and dropped loads the registry and every plugin a session's encoder uses.
  capture::EncoderSettings settings{64, 64, 30, 300, 60, false};
  if (auto made = capture::GstEncoder::create(settings); !made)
    base::log::info("[host] warm-up: {}", made.error());
  // The speaker the chimes play on, probed as a chime's start would.
  if (auto host = core::audio::Host::default_host()) {
    if (auto device = host->default_output_device()) (void)device->default_output_config();
  }
}

base::Task<> warm_up(asio::any_io_executor pool) { co_await base::on_blocking(std::move(pool), &warm_up_now, "[host] warm-up"); }

}  // namespace

void warm_up_host(AppState& state, const asio::any_io_executor& executor) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  (void)state.host_tasks.spawn(executor, warm_up(state.blocking()), "host warm-up");
}

}  // namespace app
