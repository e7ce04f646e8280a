// The application's handle on a running host core, and host::start. The handle's methods are
// short and never wait beyond a brief lock; any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "core/host/control.hpp"
#include "core/host/shared.hpp"
#include "proto/access.hpp"
#include "proto/session_records.hpp"

namespace core::host {

class HostHandle {
public:
  HostHandle(std::shared_ptr<Shared> shared, base::Watch<bool> stop_signal);
  HostHandle(HostHandle&&) noexcept = default;
  HostHandle& operator=(HostHandle&&) noexcept = default;
  // Without stop(): the control loop ends (it sees the stop signal's sender gone), but running
  // sessions are not kicked.
  ~HostHandle();

  // The host's shared state: the application stores the settings flags there and moves
  // `kick`, `new_id` and `voice`.
  std::shared_ptr<Shared> shared;

  void set_password(std::optional<std::string> password);
  // The application's report whether the privacy cover is shown: answers a pending question;
  // with none pending, a cover that is not shown is reported lost.
  void privacy_shown(bool shown);
  // Tells an open request's wait that the user is still deciding; false for an unknown request
  // or one whose wait has ended.
  bool still_deciding(std::uint64_t request_id);
  void set_access_policy(std::optional<proto::AccessPolicy> policy);
  // The device ID the server gave last; kept after the link is lost.
  [[nodiscard]] std::optional<std::uint64_t> id() const;
  // Ends the control loop (with it the server link) and kicks every running session. A second
  // call only kicks again.
  void stop();
  // Completes once the control loop and every admission of this host, each with its session,
  // have ended: after stop(), once the kicked sessions are over. Cancellable.
  [[nodiscard]] base::Task<> wait() const;
  // The local user's answer to a request: permissions to accept, none to refuse. An unknown or
  // already answered request is ignored.
  void answer(std::uint64_t request_id, std::optional<proto::Permissions> permissions);
  // A chat line of the local user to the current viewer, cleaned and cut to 2000 characters; an
  // empty line, or one with no viewer to take it, is dropped.
  void send_chat(std::string_view text);

private:
  // The stop signal's sending side: going away is seen by the control loop.
  struct StopSender {
    explicit StopSender(base::Watch<bool> w) : watch(std::move(w)) {}
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() { watch.close(); }
    base::Watch<bool> watch;
  };
  std::unique_ptr<StopSender> stop_;
};

// Builds the host's shared state (pins and grants read from their files), spawns the control loop
// on a strand of `wiring.executor` and returns the handle; both `wiring.executor` and
// `wiring.blocking` must be given.
// Introduced viewers go to `wiring.admit`, host::incoming when empty; accepted ones to
// `wiring.hand_off`: session_hand_off with the parts the caller's sessions run (when empty, an
// accepted viewer is only closed).
[[nodiscard]] HostHandle start(HostConfig config, EventSender events, Wiring wiring = {},
                               LoopSettings loop = {});

}  // namespace core::host
