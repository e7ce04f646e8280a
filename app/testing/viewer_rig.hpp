// Test helper: a viewer session's handle without a network, for the application's viewer
// commands. Its messages land on a real outbox that the test reads (each whole upload confirmed
// as a host confirms it); its transfers, clipboard batches, print gate and sound-and-picture
// aligner are the session's own, over an in-memory clipboard, with its tasks on the executors
// the test gives. The handle is put into (and taken out of) an application state.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/program/app_state.hpp"
#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "core/services/clipboard/tests/memory_board.hpp"
#include "core/sound/avsync.hpp"
#include "core/viewer/clipboard.hpp"
#include "core/viewer/handle.hpp"
#include "core/viewer/session_tasks.hpp"

namespace viewer_rig {

class Session {
public:
  // `ex`: where the session's tasks and its blocking work run; they must outlive the handle.
  explicit Session(core::viewer::Executors ex) : executors(std::move(ex)) {}

  const core::viewer::Executors executors;
  std::pair<core::viewer::Outbox, core::viewer::Inbox> lanes = core::outbox::outbox<proto::ViewerMsg>();
  core::viewer::EventSender events;
  std::shared_ptr<core::viewer::Cells> cells = std::make_shared<core::viewer::Cells>();
  std::shared_ptr<core::audio::AvSync> avsync = std::make_shared<core::audio::AvSync>();
  std::shared_ptr<clip_test::MemBoard> board = std::make_shared<clip_test::MemBoard>();
  std::shared_ptr<base::TaskGroup> group = std::make_shared<base::TaskGroup>(executors.tasks);
  // The clock of the batches' waits for the host's answer: still unless a test moves it.
  base::VirtualClock clock;
  // The session's recording flag, which the host shows as its badge.
  base::Watch<bool> recording{false};

  // A handle of this session; the overflow forwarder of lane 0 runs in the session's group.
  core::viewer::ViewerHandle handle() {
    const core::viewer::Executors& ex = executors;
    auto [spill, forwarder] = core::viewer::Spill::make(lanes.first.lane(core::outbox::Lane::Control));
    group->spawn(std::move(forwarder), "spill forwarder");
    core::viewer::Transfers transfers(lanes.first.clone(), events, core::viewer::SessionTasks(group), ex.blocking);
    transfers_.emplace(transfers.clone());
    core::viewer::ClipShared clip(core::clipboard::ClipboardSync(board, clock, ex.blocking),
                                  std::shared_ptr<std::atomic<bool>>(cells, &cells->held));
    return core::viewer::ViewerHandle(
        core::viewer::ViewerHandle::Parts{lanes.first, std::move(spill), core::quic::Connection{}, cells,
                                          base::Channel<core::viewer::SoundItem>(core::viewer::sound_capacity), events,
                                          recording, base::Watch<bool>(false),
                                          std::make_shared<base::Guarded<std::optional<core::audio::WavTap>>>("tap"),
                                          {}, false, avsync, std::move(transfers), std::move(clip), &clock, ex},
        core::viewer::ViewerHandle::Owned{group, std::nullopt});
  }
  // Puts a handle of this session into `state` as the running session.
  void install(app::AppState& state) { state.viewer.lock()->emplace(handle()); }

  // What reached the outbox since the last call, in order. Each upload that arrived whole is
  // confirmed, as a host does.
  std::vector<proto::ViewerMsg> sent() {
    std::vector<proto::ViewerMsg> out;
    while (auto m = lanes.second.try_next()) {
      if (const auto* f = m->get_if<proto::ViewerMsg::File>(); f && transfers_)
        if (const auto* end = f->msg.get_if<proto::FileMsg::End>()) transfers_->host_word(proto::FileMsg(*end));
      out.push_back(std::move(*m));
    }
    return out;
  }

private:
  std::optional<core::viewer::Transfers> transfers_;  // the last handle's
};

}  // namespace viewer_rig
