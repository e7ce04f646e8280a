// The state of one running host session that its message loop and every part share: what the
// loop reads and changes, what the session's tasks share with it, and what its teardown
// releases. What only one part uses, that part keeps itself.
#pragma once

#include <atomic>
#include <cstdint>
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
  std::shared_ptr<std::atomic<bool>> text_focus_stop{};  // the running text-focus watcher's stop flag
  FinishedUploads finished_uploads{};  // completed uploads by id, for a later paste of files
  std::shared_ptr<base::Guarded<std::vector<FileRecord>>> sent_files =
      std::make_shared<base::Guarded<std::vector<FileRecord>>>("sent");
  // The access ticket's expiry in UNIX seconds (renewals move it); none without a ticket.
  std::shared_ptr<std::atomic<std::uint64_t>> ticket_deadline{};
};

}  // namespace core::host
