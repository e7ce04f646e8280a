#include "core/services/desktop/popups.hpp"

#include <system_error>

#include "base/log.hpp"

namespace core::popups {

base::Guarded<std::vector<Place>>& places() {
  static base::Guarded<std::vector<Place>> p("popup places");
  return p;
}

std::atomic<std::uint64_t>& current() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

Watch::~Watch() {
  if (stop_) stop_->store(true);
}

Watch watch(Followed window, core::outbox::LaneSender<proto::HostMsg> to_viewer) {
  Watch w(std::make_shared<std::atomic<bool>>(false), window);
  const std::uint64_t generation = current().fetch_add(1) + 1;
  try {
    // No pop-up tracking here, so the thread neither reads the flag nor sends to the viewer.
    w.thread_ = base::Thread("tessaline-popups", [generation, to_viewer = std::move(to_viewer)] { settle(generation); });
  } catch (const std::system_error& e) {
    base::log::warn("[popups] cannot watch: {}", e.what());
  }
  return w;
}

void settle(std::uint64_t generation) {
  auto p = places().lock_anyway();
  if (generation == current().load()) p->clear();
}

}  // namespace core::popups
