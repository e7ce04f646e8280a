#include "core/host/kit.hpp"

#include "core/host/clipboard_kit.hpp"
#include "core/host/files_kit.hpp"
#include "core/host/manage_kit.hpp"
#include "core/host/print_kit.hpp"
#include "core/host/video_kit.hpp"
#include "core/host/voice.hpp"
#include "core/services/errand.hpp"

namespace core::host {

std::shared_ptr<const SessionKit> full_kit() {
  auto kit = std::make_shared<SessionKit>();
  use_video(*kit);
  use_sound(*kit);
  use_clipboard(*kit);
  use_files(*kit);
  use_manage(*kit);
  use_chat(*kit);
  use_print(*kit);
  errand::use_errands(*kit);
  return kit;
}

}  // namespace core::host
