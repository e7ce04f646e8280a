// rendezvous-lab: a small, real rendezvous server for tests and for trying two machines on a LAN.
//
// It serves the server side of every conversation on one TCP port and one UDP port with the same
// number (and optionally a TLS listener, by default on the port above):
//   - registration: Hello -> Challenge -> Proof -> Registered{id}; then Ping -> Pong and
//     NewId -> Registered (a new ID) or Error(RateLimited); Incoming{token} is pushed on this
//     standing link when a viewer asks for the host; a second registration of the same key
//     elsewhere ends the older link with Error(Replaced);
//   - introduction: ConnectV2 -> Challenge -> Proof -> Token, Error(HostOffline) when the host
//     has no standing link; the host answers on a fresh link with Answer{token, candidates}
//     (no challenge; Error(UnknownToken) for an unknown or expired token); PeerV2 goes to both
//     sides once each has sent a UDP Probe for the token (the source of that probe is the
//     "public" address the other side is told); a side whose probe has not come `probe_wait`
//     after it began waiting is introduced with the address its TCP link came from (UDP is
//     blocked between it and the server, so only the TCP relay will join the two);
//   - relays: Relay / TcpRelay -> Challenge -> Proof -> RelayReady to both roles once both have
//     asked (the UDP relay also waits for a RelayProbe from each side's relay socket). Then UDP
//     datagrams are forwarded between the two relay sockets through the server's UDP port, and
//     TCP bytes are piped between the two links;
//   - Presence{ids} -> Online{flags}.
// A standing link that stays silent for three ping intervals is closed and its ID goes offline.
// An introduction is dropped when its viewer goes before being introduced; after the
// introduction only its token and keys stay (for the relays), and it is purged once its token
// has expired.
// IDs are nine digits, stable per key (derived from the key; a NewId draws a fresh one that the
// key keeps while the lab runs). Token state lasts `token_lifetime` (about two minutes); a relay
// that was set up keeps forwarding while the lab runs.
// Oversized or undecodable frames from a client close that client's link; nothing else stops.
// When accepting fails (out of file descriptors), the accept loop pauses, 100 ms at first and
// doubling up to 1 s, until an accept succeeds again.
//
// The lab runs on a thread of its own; every public member is safe to call from any thread.
//
// Typical test use:
//   tools::Lab lab;                                  // TCP + UDP on 127.0.0.1, free port
//   auto started = lab.start();                       // binds, starts serving
//   auto server = fmt::format("127.0.0.1:{}", lab.port());
//   tools::Misbehaviour m;                             // then: keep the viewer waiting
//   m.step = tools::Step::Token;
//   m.fault = tools::Fault::Silence;
//   lab.misbehave(m);
//   lab.set_relays(/*udp_relay=*/false, false, false, false);  // UDP relays: unavailable
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/rendezvous.hpp"

namespace tools {

// The server messages at which the lab can be told to misbehave.
enum class Step {
  RegisterChallenge,  // Challenge after Hello
  Registered,         // Registered after the registration's Proof
  NewIdAnswer,        // Registered (or RateLimited) after NewId
  Pong,               // Pong after Ping
  Incoming,           // Incoming pushed to the host's standing link
  ConnectChallenge,   // Challenge after ConnectV2
  Token,              // Token after the viewer's Proof
  PeerV2,             // PeerV2 to the viewer (role Viewer) or the host (role Host)
  RelayChallenge,     // Challenge after Relay
  RelayReady,         // RelayReady of a UDP relay
  TcpRelayChallenge,  // Challenge after TcpRelay
  TcpRelayReady,      // RelayReady of a TCP relay
  Online,             // Online after Presence
};

enum class Fault {
  Silence,    // the message is not sent; the link stays open until the client goes
  Close,      // the link is closed abruptly (TCP reset) instead of sending the message
  Oversized,  // a frame announcing and carrying 16,385 body bytes is sent instead
  Error,      // Error(error) is sent instead, then the link is closed
  Wrong,      // `replacement` is sent instead of the message
  Before,     // `replacement` is sent first, then the message
  Alter,      // the message is sent with the last byte of its body XORed with 1 (a field
              // changes; a message without fields becomes the variant after it)
};

struct Misbehaviour {
  Step step = Step::Token;
  Fault fault = Fault::Silence;
  proto::ServerError error = proto::ServerError::Internal;  // for Fault::Error
  std::optional<proto::ServerToPeer> replacement;           // for Fault::Wrong and Fault::Before
  std::optional<proto::Role> role;                          // only this role's link (PeerV2, relays)
  bool once = false;                                        // forget the rule after it fired once
};

struct LabConfig {
  // TCP and UDP on this address and port; port 0 picks a free port that both can use.
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // PEM certificate chain and private key: with both set, a TLS listener is added on
  // `tls_port` (0: the port above the TCP port, as clients dial it).
  std::string tls_cert_chain_pem;
  std::string tls_key_pem;
  std::uint16_t tls_port = 0;
  // Refusals of relay requests (answered after the relay's proof).
  bool udp_relay = true;               // false: UDP relays answer UdpRelayUnavailable
  bool relay_denied = false;           // true: both relays answer RelayDenied
  bool relay_rate_limited = false;     // true: both relays answer RateLimited
  bool drop_relay_traffic = false;     // relays are set up, then forward nothing
  // How long a key must wait between two granted NewId requests.
  std::chrono::seconds new_id_interval{60};
  // How long an introduction's token stays usable.
  std::chrono::seconds token_lifetime{120};
  // How long the lab waits for a client's next expected message (a proof, the other side of a
  // relay or introduction) before it closes the link.
  std::chrono::seconds wait_limit{30};
  // How long a side waiting for its introduction may go without its UDP probe arriving before it
  // is introduced with its TCP link's address. Peers probe at once and every 250 ms, so this
  // spans three probes.
  std::chrono::milliseconds probe_wait{750};
  // The interval at which registered hosts ping; a standing link silent for three of them is
  // closed.
  std::chrono::milliseconds ping_interval{15'000};
  // Time source for token lifetimes and NewId spacing (tests pass a VirtualClock).
  base::Clock* clock = nullptr;
  std::vector<Misbehaviour> misbehaviours;
};

class Lab {
public:
  explicit Lab(LabConfig config = {});
  ~Lab();  // stops
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Binds the listeners and starts serving on the lab's own thread.
  base::Status start();
  // Stops serving, closes every link and joins the thread.
  void stop();

  // Bound ports (valid after start): TCP and UDP share `port()`.
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::optional<std::uint16_t> tls_port() const;

  // Adds a misbehaviour rule; rules are checked in the order added, the first match fires.
  void misbehave(Misbehaviour rule);
  void clear_misbehaviour();
  // Changes the relay refusal switches while running.
  void set_relays(bool udp_relay, bool relay_denied, bool relay_rate_limited, bool drop_relay_traffic);

  // The ID that the lab has given this key (nothing before its first registration or viewer
  // request).
  [[nodiscard]] std::optional<std::uint64_t> id_of(const proto::Key32& key) const;
  // Number of links being served at this moment.
  [[nodiscard]] std::size_t open_links() const;
  // Number of introductions (tokens) the lab holds at this moment.
  [[nodiscard]] std::size_t introductions() const;
  // Number of failed accepts since start (each is followed by a pause).
  [[nodiscard]] std::size_t accept_failures() const;

  // Hands `datagram` to the UDP handling as if it had come from 127.0.0.1:`from_port`, and
  // returns once it has been handled (fuzzing reaches the handling this way, without sockets).
  void take_datagram(std::span<const std::uint8_t> datagram, std::uint16_t from_port);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// Parses a misbehaviour rule in the command-line form STEP:FAULT[:ARG][@ROLE], for example
// "token:silence", "peer-v2:error:host_offline@host", "registered:alter".
base::Result<Misbehaviour> parse_misbehaviour(std::string_view text);

}  // namespace tools
