// What the host core's tests share: a host's shared state on a virtual clock, and a driver that
// runs an io_context on virtual time.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/host/shared.hpp"

namespace host_test {

inline core::host::HostConfig config(std::optional<std::filesystem::path> pins_file = std::nullopt) {
  return core::host::HostConfig{"127.0.0.1:1", std::nullopt, std::move(pins_file), proto::SigningKey::generate()};
}

inline std::shared_ptr<core::host::Shared> make_shared_state(base::Clock& clock, core::host::EventSender events,
                                                             core::host::HostConfig c = config()) {
  core::host::Wiring w;
  w.link.clock = &clock;
  w.blocking = &base::Runtime::shared().blocking_pool();
  return std::make_shared<core::host::Shared>(std::move(c), std::move(events), std::move(w));
}

// Runs what is ready on `io`, then moves the clock to the next deadline, until `done` holds or
// nothing waits on the clock any more, or the clock would pass `limit` from now.
template <typename Done>
void drive(asio::io_context& io, base::VirtualClock& clock, Done done,
           base::Clock::Duration limit = std::chrono::hours(1)) {
  const auto end = clock.now() + limit;
  for (;;) {
    io.restart();
    io.poll();
    if (done()) return;
    auto next = clock.next_deadline();
    if (!next || *next > end) return;
    clock.advance(*next - clock.now());
  }
}

// Runs what is ready, without moving the clock.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Every event queued so far.
inline std::vector<core::host::HostEvent> drain(core::host::EventSender& events) {
  std::vector<core::host::HostEvent> out;
  while (auto e = events.try_recv()) out.push_back(std::move(*e));
  return out;
}

}  // namespace host_test
