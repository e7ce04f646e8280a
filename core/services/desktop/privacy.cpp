#include "core/services/desktop/privacy.hpp"

#include <system_error>

namespace core::privacy {

base::Guarded<Escape>& escape() {
  static base::Guarded<Escape> slot("escape");
  return slot;
}

base::Result<Shield> Shield::start(std::function<void()> off, base::Channel<PrivacyEnd> ends) {
  (void)off;
  (void)ends;
  return base::fail(base::Error(std::make_error_code(std::errc::not_supported), "unsupported"));
}

Shield::~Shield() {
  if (!off_) return;  // moved from
  bool mine = false;
  {
    auto slot = escape().lock();
    if (*slot && (*slot)->first == generation_) {
      slot->reset();
      mine = true;
    }
  }
  if (mine) off_();
}

void lost() {
  auto slot = escape().lock();
  if (*slot) (*slot)->second.try_send(PrivacyEnd::Lost);
}

}  // namespace core::privacy
