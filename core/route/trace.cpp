#include "core/route/trace.hpp"

#include <limits>

namespace core::route::diag {

namespace {

constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t s = std::uint64_t(a) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

}  // namespace

std::string_view phase_name(std::uint8_t phase) {
  static constexpr std::string_view names[] = {"server",    "introduce", "direct",      "relay",
                                               "handshake", "approval",  "first_frame", "done"};
  return phase < std::size(names) ? names[phase] : std::string_view{};
}

std::string_view route_name(std::uint8_t route) {
  static constexpr std::string_view names[] = {"lan", "direct", "relay"};
  return route < std::size(names) ? names[route] : std::string_view{};
}

ConnectTrace::ConnectTrace(base::Clock& clock) : clock_(clock), inner_("trace") {
  inner_.lock_anyway()->started = clock_.now();
}

void ConnectTrace::close_phase(Inner& in, base::Clock::Mono now) {
  if (in.current >= phase_count) return;
  auto& slot = in.phases[in.current];
  slot = saturating_add(slot.value_or(0), base::elapsed_ms(in.started, now));
}

void ConnectTrace::enter(std::uint8_t phase) {
  auto now = clock_.now();
  auto in = inner_.lock_anyway();
  if (in->finished) return;
  close_phase(*in, now);
  in->started = now;
  in->current = phase;
}

void ConnectTrace::set_route(std::uint8_t route) { inner_.lock_anyway()->route = route; }
void ConnectTrace::set_relay_error(std::string code) { inner_.lock_anyway()->relay_error = std::move(code); }
void ConnectTrace::set_retried(bool retried) { inner_.lock_anyway()->retried = retried; }
void ConnectTrace::set_unattended(bool unattended) { inner_.lock_anyway()->unattended = unattended; }

std::optional<Report> ConnectTrace::finish(const std::string& outcome) {
  auto now = clock_.now();
  auto in = inner_.lock_anyway();
  if (in->finished) return std::nullopt;
  in->finished = true;
  close_phase(*in, now);
  Report r;
  r.outcome = outcome;
  r.relay_error = in->relay_error;
  r.phases = in->phases;
  r.retried = in->retried;
  r.unattended = in->unattended;
  r.route = in->route;
  r.stage = outcome == "ok" ? done : in->current;
  // The time the host's user takes to answer is not the connection's.
  for (std::uint8_t p : {server, introduce, direct, relay, handshake, first_frame})
    if (in->phases[p]) r.total_ms = saturating_add(r.total_ms, *in->phases[p]);
  return r;
}

Inner ConnectTrace::snapshot() { return *inner_.lock_anyway(); }

}  // namespace core::route::diag
