#include "core/host/kit/kit.hpp"

#include "core/host/app_only/app_only.hpp"
#include "core/host/clipboard/clipboard_kit.hpp"
#include "core/host/errand/errand.hpp"
#include "core/host/files/files_kit.hpp"
#include "core/host/manage/manage_kit.hpp"
#include "core/host/print/print_kit.hpp"
#include "core/host/sound/voice.hpp"
#include "core/host/video/video_kit.hpp"

namespace core::host {

Parts program_parts(std::vector<std::filesystem::path> refused, std::function<bool()> print_available,
                    std::shared_ptr<host_apps::Apps> apps) {
  FilesParts files;
  files.refused = std::move(refused);
  // The management jobs stop first; the uploads and downloads last, just before the session's
  // own senders go.
  return {files_part(std::move(files)), clipboard_part(), video_part(),
          sound_part(), notices_part(), print_part(std::move(print_available)),
          app_only_part(AppOnlyParts::of(std::move(apps))), manage_part()};
}

std::shared_ptr<const SessionKit> full_kit(std::vector<std::filesystem::path> refused) {
  auto kit = std::make_shared<SessionKit>();
  auto apps = std::make_shared<host_apps::Apps>();
  kit->parts = program_parts(refused, kit->print_available, apps);
  kit->errand = errand::errands(std::move(refused), nullptr, std::move(apps));
  return kit;
}

}  // namespace core::host
