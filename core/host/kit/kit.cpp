#include "core/host/kit/kit.hpp"

#include "core/host/app_only/app_only.hpp"
#include "core/host/clipboard/clipboard_kit.hpp"
#include "core/host/files/files_kit.hpp"
#include "core/host/manage/manage_kit.hpp"
#include "core/host/print/print_kit.hpp"
#include "core/host/video/video_kit.hpp"
#include "core/host/sound/voice.hpp"
#include "core/host/errand/errand.hpp"

namespace core::host {

std::shared_ptr<const SessionKit> full_kit(std::vector<std::filesystem::path> refused) {
  auto kit = std::make_shared<SessionKit>();
  use_video(*kit);
  use_sound(*kit);
  use_clipboard(*kit);
  FilesParts files;
  files.refused = refused;
  use_files(*kit, std::move(files));
  use_manage(*kit);
  use_chat(*kit);
  use_print(*kit);
  use_app_only(*kit);
  errand::use_errands(*kit, std::move(refused));
  return kit;
}

}  // namespace core::host
