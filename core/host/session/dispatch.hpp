// The session message loop: reads the viewer's sealed messages one at a time and carries each
// out completely before the next, by wire tag, after the permission the tag needs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "core/host/session/rules.hpp"
#include "core/host/session/session_state.hpp"
#include "core/net/quic.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"

namespace core::host {

// A handler carries one message out; it gives an end reason to end the loop, or none to go on.
using Step = std::optional<std::string>;
using Handler = std::function<base::Task<Step>(SessionState&, proto::ViewerMsg)>;

inline constexpr std::chrono::milliseconds kFollowTick{700};

// A step the loop takes every kFollowTick beside the viewer's messages, but only while
// `wanted` holds (a missed tick is taken late, once). Empty: never.
struct FollowTick {
  std::function<bool(const SessionState&)> wanted;
  std::function<base::Task<void>(SessionState&)> step;
};

// The handlers by tag, and for the tags that answer a refusal, the refusal handlers; and the
// follow tick of app-only mode. Parts put theirs in by message kind: only a kind with a
// permission row takes a handler, and only one whose row answers takes a refusal handler.
struct Handlers {
  std::array<Handler, kViewerTags> on;
  std::array<Handler, kViewerTags> refused;
  FollowTick follow;

  template <typename M>
  void handle(Handler h) {
    static_assert(ViewerKind<M>, "handlers are put in for viewer messages only");
    static_assert(HasRule<M>, "the message has no permission row (rules.hpp)");
    on[wire_tag<M>()] = std::move(h);
  }
  template <typename M>
  void refuse(Handler h) {
    static_assert(ViewerKind<M>, "handlers are put in for viewer messages only");
    static_assert(HasRule<M>, "the message has no permission row (rules.hpp)");
    static_assert(RuleOf<M>::answers, "the message's row drops it when refused");
    refused[wire_tag<M>()] = std::move(h);
  }
};

// The session's own handlers: Bye ends the loop with "viewer_left"; Input is counted and queued
// for the injector; WatchTextFocus starts the text-focus watcher once; every other message is
// dropped until a part puts in its handler.
[[nodiscard]] Handlers default_handlers();
// A handler that drops the message.
[[nodiscard]] Handler dropping();

// Carries out one decoded message.
base::Task<Step> dispatch(SessionState& s, const Handlers& h, proto::ViewerMsg msg);

// The viewer's next opened frame.
using Frames = std::function<base::Task<base::Result<proto::codec::Bytes>>()>;

// The loop: "viewer_left" after Bye (or what another handler ends it with), or the error that
// reading failed with. A frame that does not decode is logged and skipped. While the follow tick
// runs, the next frame is read ahead by a task of `reads`; one still reading when the loop ends
// runs until the group is stopped.
base::Task<base::Result<std::string>> message_loop(SessionState& s, const Handlers& h, Frames frames,
                                                   base::TaskGroup& reads);

// Frames opened by `receiver` from `stream`; both must outlive the returned function's use.
[[nodiscard]] Frames stream_frames(quic::Stream& stream, proto::secure::SecureReceiver& receiver);

}  // namespace core::host
