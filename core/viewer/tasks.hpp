// The small tasks beside a viewer session: chat lines to the host, access-ticket renewal, the
// two state forwarders and the throughput meter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/session.hpp"

namespace core::viewer {

inline constexpr std::chrono::seconds ticket_pause{30};
inline constexpr std::chrono::seconds ticket_wait{15};
inline constexpr std::chrono::milliseconds meter_period{250};
// How often a state forwarder looks again for room on a full lane 0.
inline constexpr std::chrono::milliseconds forward_retry{10};

// Carries the user's chat lines (cleaned; empty ones dropped) to lane 0 until the chat channel
// or the lane closes.
base::Task<void> chat_task(base::Channel<std::string> chat, Lane lane0);

// Every 30 s after the previous pass: a fresh ticket for `org` from the provider (at most
// 15 s) onto lane 0; without one, the warning "[viewer] no fresh access ticket for {}". Ends
// when lane 0 closes.
base::Task<void> ticket_task(Lane lane0, TicketProvider provider, std::uint64_t org, std::uint64_t host_id,
                             base::Clock& clock);

// Sends `make(value)` on lane 0 for each change of the watch (not for its first value);
// changes made while the lane is full merge into the latest. Ends when the watch closes or
// the lane closes.
base::Task<void> forward_state(base::Watch<bool> watch, Lane lane0, std::function<proto::ViewerMsg(bool)> make,
                               base::Clock& clock);

// Cumulative UDP bytes of the connection: received, sent.
struct UdpCounters {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};
// Every 250 ms (the first tick at once) emits Throughput measured over the last second or so;
// the first tick only takes a sample. Ends when the event channel is closed.
base::Task<void> measure_throughput(std::function<UdpCounters()> read, EventSender events, base::Clock& clock);
// The same over a QUIC connection's statistics.
base::Task<void> measure_throughput(quic::Connection connection, EventSender events, base::Clock& clock);

}  // namespace core::viewer
