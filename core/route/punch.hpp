// Finding a path between two peers that the rendezvous server has introduced: the 22-byte punch
// packets, sending a packet while waiting for something else, and the hole punch itself.
//
// Every procedure runs inside the caller's task and starts none of its own (but the TCP relay
// tunnel's reader and writer). They wait on several events at once, so the caller's task must
// not run on two threads at a time: a strand or a single-threaded context (the route openers
// put themselves on a strand). Every duration is taken from `Timings`, whose defaults are the
// system's values; tests shorten them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/net/datagram_socket.hpp"
#include "core/rendezvous/rendezvous.hpp"
#include "core/rendezvous/server_io.hpp"
#include "proto/keys.hpp"
#include "proto/rendezvous.hpp"

namespace core::route::punch {

using udp = asio::ip::udp;
using namespace std::chrono_literals;

inline constexpr std::size_t packet_size = 22;
using Packet = std::array<std::uint8_t, packet_size>;
inline constexpr std::array<std::uint8_t, 4> magic{0x00, 'Q', 'Z', '1'};
// Addresses a punch tries at most, learned ones included.
inline constexpr std::size_t max_targets = 16;
inline constexpr std::size_t receive_buffer = 1500;

// Every time limit and period of route opening.
struct Timings {
  std::chrono::milliseconds probe_period = 250ms;   // probes and relay probes
  std::chrono::milliseconds punch_period = 100ms;   // punches to every target
  std::chrono::milliseconds punch_limit = 8000ms;   // a punch gives up after this
  std::chrono::milliseconds grace = 300ms;          // the host waits this long for a near punch
  std::chrono::milliseconds relay_connect = 10s;    // a relay's fresh server link
  std::chrono::milliseconds relay_challenge = 8s;   // a relay's challenge
  std::chrono::milliseconds relay_answer = 20s;     // a relay's confirmation
  std::chrono::milliseconds server_connect = 10s;   // the host's fresh server link
  std::chrono::milliseconds server_answer = 20s;    // the host's wait for the viewer's addresses
  std::chrono::milliseconds register_answer = 10s;  // each answer of a registration
  base::Clock* clock = &base::Clock::real();
  // The TLS trust of the server links; none: the process-wide configuration over the built-in
  // anchors. (Tests put a test authority here.)
  std::shared_ptr<TlsConfig> tls;
};

// Byte 4 is the kind plus one; byte 5 the sender's role; then the 16-byte token.
[[nodiscard]] Packet packet(proto::UdpKind kind, proto::Role role, const proto::Token& token);

struct Parsed {
  proto::UdpKind kind;
  proto::Role role;
  proto::Token token;
};
// A punch packet in form (exact length, magic, kind 1 to 4, role 0 or 1), else nothing.
[[nodiscard]] std::optional<Parsed> parse(std::span<const std::uint8_t> datagram);

// Near: an address in 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16, fe80::/10, fc00::/7 or
// ::1. The port plays no part; an IPv4 address in IPv6 form is far.
[[nodiscard]] bool is_near(const udp::endpoint& addr);
using NearTest = std::function<bool(const udp::endpoint&)>;

// "1.2.3.4:5" or "[::1]:5"; a list as "[a, b]".
[[nodiscard]] std::string text(const udp::endpoint& addr);
[[nodiscard]] std::string text(std::span<const udp::endpoint> addrs);
[[nodiscard]] std::string_view role_name(proto::Role role);

// Socket addresses from the server's texts ("public" first, then "local"); texts that do not
// parse are skipped, nothing is de-duplicated.
[[nodiscard]] std::vector<udp::endpoint> targets_from(const std::string& public_addr,
                                                      const std::vector<std::string>& local);

// The time-out error ("timed out") and a server refusal as an error (its short code as text).
[[nodiscard]] base::Error timed_out();
[[nodiscard]] base::Error server_error(proto::ServerError e);
// True when the server refused relaying (RateLimited or RelayDenied): the fall-backs end there.
[[nodiscard]] bool relay_refused(const base::Error& e);

namespace detail {
base::Task<void> keep_sending(udp::socket& socket, udp::endpoint target, const Packet& packet,
                              std::chrono::milliseconds period, base::Clock& clock);
}

// Sends `packet` to `target` at once and every `probe_period` until `wait` completes, and gives
// its output. Failed sends are ignored; there is no limit of its own.
template <typename T>
base::Task<T> send_while(udp::socket& socket, udp::endpoint target, Packet packet, base::Task<T> wait,
                         const Timings& t = {}) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(wait) || detail::keep_sending(socket, target, packet, t.probe_period, *t.clock));
  co_return std::move(std::get<0>(r));
}

// send_while with a Probe packet of the given role and token.
template <typename T>
base::Task<T> probe_while(udp::socket& socket, udp::endpoint target, const proto::Token& token, proto::Role role,
                          base::Task<T> wait, const Timings& t = {}) {
  co_return co_await send_while(socket, target, packet(proto::UdpKind::Probe, role, token), std::move(wait), t);
}

// The hole punch. Punches every target each `punch_period` and gives the peer's address through
// which the path works, or fails with P2pFailed after `punch_limit` (at once for no targets).
// The viewer answers every Punch with a PunchAck and ends with the first PunchAck. The host
// answers a Punch (three PunchAcks) and ends with it; when one of its targets is near, it answers
// a far punch only after `grace` without a near one, or at the deadline. Addresses the peer's
// packets come from are learned, up to 16 targets.
base::Task<base::Result<udp::endpoint>> punch_with(udp::socket& socket, const std::vector<udp::endpoint>& targets,
                                                   const proto::Token& token, proto::Role role, NearTest near,
                                                   const Timings& t = {});

// Reads one server message within `limit`; nothing when the limit passes first.
base::Task<std::optional<base::Result<proto::ServerToPeer>>> read_within(ServerIo& link, std::chrono::milliseconds limit,
                                                                         base::Clock& clock);
// Opens a fresh server link, with the TLS trust of `t`, without a limit.
base::Task<base::Result<ServerIo>> connect(const Rendezvous& rv, const Timings& t);
// The same within `limit` ("timed out" when it passes).
base::Task<base::Result<ServerIo>> connect_within(const Rendezvous& rv, std::chrono::milliseconds limit,
                                                  const Timings& t);

}  // namespace core::route::punch
