#include "core/viewer/tasks.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include "base/log.hpp"

namespace core::viewer {

using namespace asio::experimental::awaitable_operators;

base::Task<void> chat_task(base::Channel<std::string> chat, Lane lane0) {
  for (;;) {
    auto line = co_await chat.recv();
    if (!line) co_return;
    auto text = proto::session::chat_text(*line);
    if (text.empty()) continue;
    proto::ViewerMsg m{proto::ViewerMsg::Chat{std::move(text)}};
    const bool sent = co_await lane0.send(std::move(m));
    if (!sent) co_return;
  }
}

base::Task<void> ticket_task(Lane lane0, TicketProvider provider, std::uint64_t org, std::uint64_t host_id,
                             base::Clock& clock) {
  for (;;) {
    co_await clock.sleep(ticket_pause);
    if (lane0.closed()) co_return;
    auto call = (*provider)(org);
    auto limit = clock.sleep(ticket_wait);
    auto answer = co_await (std::move(call) || std::move(limit));
    std::optional<proto::AccessTicket> ticket;
    if (answer.index() == 0) ticket = std::move(std::get<0>(answer));
    if (!ticket) {
      base::log::warn("[viewer] no fresh access ticket for {}", host_id);
      continue;
    }
    proto::ViewerMsg m{proto::ViewerMsg::AccessTicket{std::move(*ticket)}};
    const bool sent = co_await lane0.send(std::move(m));
    if (!sent) co_return;
  }
}

base::Task<void> forward_state(base::Watch<bool> watch, Lane lane0, std::function<proto::ViewerMsg(bool)> make,
                               base::Clock& clock) {
  auto seen = watch.version();
  for (;;) {
    auto changed = co_await watch.changed(seen);
    if (!changed) co_return;
    for (;;) {
      if (lane0.closed()) co_return;
      auto [value, version] = watch.get();
      seen = version;
      if (lane0.try_send(make(value))) break;
      if (lane0.closed()) co_return;
      co_await clock.sleep(forward_retry);
    }
  }
}

namespace {

std::uint32_t kbps(std::uint64_t now, std::uint64_t then, double secs) {
  const double bytes = now >= then ? static_cast<double>(now - then) : 0.0;
  const double v = bytes * 8.0 / 1000.0 / secs;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

base::Task<void> measure_throughput(std::function<UdpCounters()> read, EventSender events, base::Clock& clock) {
  struct Sample {
    base::Clock::Mono at;
    UdpCounters c;
  };
  std::deque<Sample> samples;
  auto next = clock.now();
  for (;;) {
    co_await clock.sleep_until(next);
    const auto c = read();
    const auto now = clock.now();
    while (samples.size() >= 2 && samples[1].at <= now && now - samples[1].at >= std::chrono::seconds(1))
      samples.pop_front();
    if (!samples.empty()) {
      const double t = std::chrono::duration<double>(now - samples.front().at).count();
      if (t > 0) {
        event::Throughput e{kbps(c.received, samples.front().c.received, t), kbps(c.sent, samples.front().c.sent, t)};
        if (!events.try_send(ViewerEvent{e})) co_return;
      }
    }
    samples.push_back(Sample{now, c});
    // A late tick moves the following ones back.
    next = now + meter_period;
  }
}

base::Task<void> measure_throughput(quic::Connection connection, EventSender events, base::Clock& clock) {
  auto read = [connection] {
    const auto s = connection.stats();
    return UdpCounters{s.udp_bytes_in, s.udp_bytes_out};
  };
  co_await measure_throughput(std::move(read), std::move(events), clock);
}

}  // namespace core::viewer
