// The state of one running host session: what its message loop reads and changes, what its
// tasks share with it, and what its teardown releases.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "core/host/session/capture_shared.hpp"
#include "core/host/events.hpp"
#include "core/host/session/finished_uploads.hpp"
#include "core/host/admission/prompt.hpp"
#include "core/host/shared.hpp"
#include "core/services/input/input.hpp"
#include "core/session/sound_item.hpp"
#include "proto/session.hpp"

namespace core::host {

using road::kSoundQueue;
using road::SoundItem;
using road::SoundStream;
inline constexpr std::size_t kVideoQueue = 3;

// Cells the message loop shares with the session's tasks; each is written without ordering.
struct StreamCells {
  std::atomic<std::uint32_t> requested_bitrate{4500};
  std::atomic<std::uint32_t> decode_queue{0xFFFF'FFFF};  // the viewer's decoder queue; none yet
  std::atomic<bool> auto_fps{false};
  std::atomic<float> fec_ratio{0.1f};
  std::atomic<bool> sound_stamps{false};
  std::atomic<bool> microphone_heard{false};  // a sound packet of the viewer was played
  std::atomic<bool> sound_sent{false};        // host sound went to the viewer
};

// The uploads under way in a session: teardown aborts each (closing its file and deleting the
// partial file).
class Uploads {
public:
  virtual ~Uploads() = default;
  virtual void abort_all() = 0;
};

struct SessionState {
  std::shared_ptr<Shared> shared{};
  base::Clock* clock = nullptr;
  proto::Permissions permissions{};
  bool attended = true;  // false when admitted unattended (password or reconnect grant)
  proto::Key32 viewer_key{};
  HostOutbox out;
  std::shared_ptr<CaptureShared> capture{};
  std::shared_ptr<StreamCells> cells = std::make_shared<StreamCells>();
  SessionSummary summary{};
  std::shared_ptr<input::InputInjector> injector{};  // dropping it ends the injector and releases held input
  std::shared_ptr<void> jobs{};         // the management job slots; dropping them cancels the jobs
  std::shared_ptr<std::atomic<bool>> text_focus_stop{};  // the running text-focus watcher's stop flag
  std::shared_ptr<void> voice_player{};  // the player of the viewer's sound on the stream
  std::shared_ptr<void> clipboard{};     // the session's clipboard synchroniser and picture slot
  std::shared_ptr<void> screen_fit{};    // the display fit made for this session; dropping it undoes it
  std::shared_ptr<void> print_tasks{};   // the spool watcher and print-job forwarder; dropping them stops both
  std::shared_ptr<void> app_mode{};      // app-only mode: its screen, pop-up watcher and app keys
  std::optional<base::Channel<SoundItem>> sound{};  // the session's end of the sound channel
  std::unique_ptr<Uploads> uploads{};   // none: nothing can be under way
  std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>> downloads{};  // transfer id to cancel flag
  FinishedUploads finished_uploads{};  // completed uploads by id, for a later paste of files
  std::shared_ptr<base::Guarded<std::vector<FileRecord>>> sent_files =
      std::make_shared<base::Guarded<std::vector<FileRecord>>>("sent");
  // The access ticket's expiry in UNIX seconds (renewals move it); none without a ticket.
  std::shared_ptr<std::atomic<std::uint64_t>> ticket_deadline{};
};

}  // namespace core::host
