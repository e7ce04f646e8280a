// The timing trace of one viewer connection attempt: how long each phase took, which route was
// used, why the relays failed, and the report made from it at the end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/guarded.hpp"

namespace core::route::diag {

// Phases by index.
inline constexpr std::uint8_t server = 0;       // reaching the rendezvous server
inline constexpr std::uint8_t introduce = 1;    // waiting for the introduction to the host
inline constexpr std::uint8_t direct = 2;       // hole punching
inline constexpr std::uint8_t relay = 3;        // the relays are tried
inline constexpr std::uint8_t handshake = 4;    // the signed handshake
inline constexpr std::uint8_t approval = 5;     // waiting for the host's answer
inline constexpr std::uint8_t first_frame = 6;  // waiting for the first video frame
inline constexpr std::uint8_t done = 7;         // only as the stage of a successful report
inline constexpr std::size_t phase_count = 7;

// Routes.
inline constexpr std::uint8_t route_lan = 0;
inline constexpr std::uint8_t route_direct = 1;
inline constexpr std::uint8_t route_relay = 2;
inline constexpr std::uint8_t no_route = 255;

// "server" … "first_frame", "done"; "" for anything else.
std::string_view phase_name(std::uint8_t phase);
// "lan", "direct", "relay"; "" for anything else (no route yet).
std::string_view route_name(std::uint8_t route);

using Phases = std::array<std::optional<std::uint32_t>, phase_count>;

struct Report {
  std::string outcome;  // "ok" or the failure's code
  std::optional<std::string> relay_error;
  Phases phases;
  std::uint32_t total_ms = 0;
  bool retried = false;
  bool unattended = false;
  std::uint8_t route = no_route;
  std::uint8_t stage = server;
};

struct Inner {
  std::optional<std::string> relay_error;
  Phases phases;
  base::Clock::Mono started;
  bool retried = false;
  bool unattended = false;
  bool finished = false;
  std::uint8_t route = no_route;
  std::uint8_t current = server;
};

// Shared by the application, the route opening and the session; every operation takes the
// trace's lock for a moment. A lock whose holder failed is taken over as it is: the trace never
// fails because of it.
class ConnectTrace {
public:
  explicit ConnectTrace(base::Clock& clock = base::Clock::real());

  // Closes the current phase (adding its time to what it had) and starts `phase`. Nothing
  // happens once the trace is finished.
  void enter(std::uint8_t phase);
  // Stored also after the trace is finished.
  void set_route(std::uint8_t route);
  void set_relay_error(std::string code);
  void set_retried(bool retried);
  void set_unattended(bool unattended);
  // Closes the current phase and gives the report; nothing when it was finished before.
  std::optional<Report> finish(const std::string& outcome);

  // A copy of the state, for readers.
  [[nodiscard]] Inner snapshot();

private:
  void close_phase(Inner& in, base::Clock::Mono now);

  base::Clock& clock_;
  base::Guarded<Inner> inner_;
};

}  // namespace core::route::diag
