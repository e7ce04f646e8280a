#include "core/services/desktop/phone_screen.hpp"

#include "base/guarded.hpp"

namespace core::phone_screen {

namespace {

struct Registry {
  std::shared_ptr<GestureSink> gestures;
  std::shared_ptr<Handoff> handoff;
  std::uint64_t share = 0;  // zero while nothing is shared
};

base::Guarded<Registry>& registry() {
  static base::Guarded<Registry> r("phone screen");
  return r;
}

}  // namespace

std::shared_ptr<Handoff> handoff() { return registry().lock()->handoff; }
std::shared_ptr<GestureSink> gestures() { return registry().lock()->gestures; }

bool can_share() {
  auto r = registry().lock();
  return r->handoff != nullptr || r->share != 0;
}

}  // namespace core::phone_screen
