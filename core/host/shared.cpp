#include "core/host/shared.hpp"

#include <chrono>

namespace core::host {

Shared::Shared(HostConfig config, EventSender events_, Wiring wiring_)
    : server(std::move(config.server)),
      identity(std::move(config.identity)),
      // Neither load fails: no file, or an unreadable one, gives an empty store.
      pins(config.pins_file),
      grants(grants_file(config.pins_file)),
      events(std::move(events_)),
      password("password", std::move(config.password)),
      wiring(std::move(wiring_)) {}

std::optional<std::filesystem::path> grants_file(const std::optional<std::filesystem::path>& pins_file) {
  if (!pins_file) return std::nullopt;
  return std::filesystem::path(*pins_file).replace_filename("reconnect-grants.txt");
}

void broadcast_over(base::Guarded<std::optional<HandedOff>>& handoff) {
  auto h = handoff.lock();
  h->reset();
}

std::uint64_t unix_now(const base::Clock& clock) {
  auto since = clock.wall().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace core::host
