// The text-focus watcher: tells the viewer when a text field of the host gets the focus, so
// that a phone viewer can open its keyboard.
//
// This platform has no focused-field probe: a watcher only ticks every 300 ms until it is
// stopped or the session's outgoing lane closes, and sends nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/session/outbox.hpp"
#include "proto/session.hpp"

namespace core::text_focus {

inline constexpr std::chrono::milliseconds tick{300};

// A watcher's stop flag: setting it ends the watcher at its next tick. The flag also owns the
// watcher's thread: dropping the last handle on it stops the thread and waits for it, so no
// watcher outlives the session that holds its flag.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Starts the watcher thread "text-focus" on the session's outgoing lane and returns its stop
// flag. A thread the system refuses is logged ("[focus] watcher: {}") and the flag is returned
// all the same.
StopFlag watch(core::outbox::LaneSender<proto::HostMsg> to_viewer);

// The watcher's loop: ends as soon as `stop` is set or `to_viewer` is closed, and otherwise
// waits one tick (`wait`, which in the thread sleeps 300 ms, cut short when the thread is
// stopped) and checks again.
void watch_with(const core::outbox::LaneSender<proto::HostMsg>& to_viewer, const std::atomic<bool>& stop,
                const std::function<void()>& wait);

// The host session's handling of ViewerMsg::WatchTextFocus: starts a watcher on the session's
// lane-0 sender when none runs and the viewer has the control permission, and keeps its flag
// in `running` (the session's slot); otherwise nothing happens.
void on_watch(StopFlag& running, bool control, const core::outbox::LaneSender<proto::HostMsg>& lane0);

}  // namespace core::text_focus
