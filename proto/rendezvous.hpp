// Messages between a peer and the rendezvous server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "proto/codec.hpp"

namespace proto {

inline constexpr std::uint16_t protocol_version = 2;
using Token = std::array<std::uint8_t, 16>;
using Key32 = std::array<std::uint8_t, 32>;
using Sig64 = std::array<std::uint8_t, 64>;

// The server's refusals. Also an error value of its own (category "server"), found anywhere in
// an error's chain by Error::find(server_category()).
enum class ServerError : std::uint8_t {
  VersionMismatch,
  BadProof,
  HostOffline,
  Timeout,
  UnknownToken,
  RateLimited,
  Protocol,
  Internal,
  RelayDenied,
  Replaced,
  UdpRelayUnavailable,
};
BOOST_DESCRIBE_ENUM(ServerError, VersionMismatch, BadProof, HostOffline, Timeout, UnknownToken, RateLimited,
                    Protocol, Internal, RelayDenied, Replaced, UdpRelayUnavailable)
TL_ENUM_NAME(ServerError)

// The short code of a server error ("unknown" for Internal).
const char* server_error_text(ServerError e);
const std::error_category& server_category();
std::error_code make_error_code(ServerError e);
// The server error a code carries, if it is one.
std::optional<ServerError> server_error_of(std::error_code c);

enum class Role : std::uint8_t { Viewer = 0, Host = 1 };

enum class UdpKind : std::uint8_t { Probe, Punch, PunchAck, RelayProbe };
BOOST_DESCRIBE_ENUM(UdpKind, Probe, Punch, PunchAck, RelayProbe)
TL_ENUM_NAME(UdpKind)

namespace peer_to_server {
struct Hello {
  std::uint16_t version = protocol_version;
  Key32 key{};
  TL_FIELDS(Hello, version, key)
};
struct Proof {
  Sig64 signature{};
  TL_FIELDS(Proof, signature)
};
struct NewId {
  TL_FIELDS(NewId)
};
struct Connect {
  std::uint16_t version = protocol_version;
  std::uint64_t host = 0;
  std::vector<std::string> candidates;
  TL_FIELDS(Connect, version, host, candidates)
};
struct Answer {
  Token token{};
  std::vector<std::string> candidates;
  TL_FIELDS(Answer, token, candidates)
};
struct Ping {
  TL_FIELDS(Ping)
};
struct ConnectV2 {
  std::uint16_t version = protocol_version;
  std::uint64_t host = 0;
  std::vector<std::string> candidates;
  Key32 key{};
  TL_FIELDS(ConnectV2, version, host, candidates, key)
};
struct Relay {
  Token token{};
  std::uint8_t role = 0;
  std::optional<std::string> label;
  TL_FIELDS(Relay, token, role, label)
};
struct Presence {
  std::vector<std::uint64_t> ids;
  TL_FIELDS(Presence, ids)
};
struct TcpRelay {
  Token token{};
  std::uint8_t role = 0;
  Key32 key{};
  std::optional<std::string> label;
  TL_FIELDS(TcpRelay, token, role, key, label)
};
struct Reserved10 {
  TL_FIELDS(Reserved10)
};
}  // namespace peer_to_server

struct PeerToServer : codec::Enum<peer_to_server::Hello, peer_to_server::Proof, peer_to_server::NewId,
                                  peer_to_server::Connect, peer_to_server::Answer, peer_to_server::Ping,
                                  peer_to_server::ConnectV2, peer_to_server::Relay, peer_to_server::Presence,
                                  peer_to_server::TcpRelay, peer_to_server::Reserved10> {
  static constexpr std::string_view type_name = "PeerToServer";
  using Enum::Enum;
  using Hello = peer_to_server::Hello;
  using Proof = peer_to_server::Proof;
  using NewId = peer_to_server::NewId;
  using Connect = peer_to_server::Connect;
  using Answer = peer_to_server::Answer;
  using Ping = peer_to_server::Ping;
  using ConnectV2 = peer_to_server::ConnectV2;
  using Relay = peer_to_server::Relay;
  using Presence = peer_to_server::Presence;
  using TcpRelay = peer_to_server::TcpRelay;
  using Reserved10 = peer_to_server::Reserved10;

  static base::Result<PeerToServer> decode(std::span<const std::uint8_t> in, std::size_t budget);
};

TL_CODEC_EXTERN(PeerToServer)

namespace server_to_peer {
struct Challenge {
  Key32 nonce{};
  TL_FIELDS(Challenge, nonce)
};
struct Registered {
  std::uint64_t id = 0;
  TL_FIELDS(Registered, id)
};
struct Incoming {
  Token token{};
  TL_FIELDS(Incoming, token)
};
struct Token {
  proto::Token token{};
  TL_FIELDS(Token, token)
};
struct Peer {
  std::string public_;
  std::vector<std::string> local;
  TL_FIELDS(Peer, public_, local)
};
struct Pong {
  TL_FIELDS(Pong)
};
struct Error {
  ServerError value = ServerError::Internal;
  TL_TUPLE(Error, value)
};
struct PeerV2 {
  std::string public_;
  std::vector<std::string> local;
  Key32 key{};
  std::uint64_t id = 0;
  TL_FIELDS(PeerV2, public_, local, key, id)
};
struct RelayReady {
  TL_FIELDS(RelayReady)
};
struct Online {
  std::vector<bool> flags;
  TL_TUPLE(Online, flags)
};
}  // namespace server_to_peer

struct ServerToPeer : codec::Enum<server_to_peer::Challenge, server_to_peer::Registered, server_to_peer::Incoming,
                                  server_to_peer::Token, server_to_peer::Peer, server_to_peer::Pong,
                                  server_to_peer::Error, server_to_peer::PeerV2, server_to_peer::RelayReady,
                                  server_to_peer::Online> {
  static constexpr std::string_view type_name = "ServerToPeer";
  using Enum::Enum;
  using Challenge = server_to_peer::Challenge;
  using Registered = server_to_peer::Registered;
  using Incoming = server_to_peer::Incoming;
  using Token = server_to_peer::Token;
  using Peer = server_to_peer::Peer;
  using Pong = server_to_peer::Pong;
  using Error = server_to_peer::Error;
  using PeerV2 = server_to_peer::PeerV2;
  using RelayReady = server_to_peer::RelayReady;
  using Online = server_to_peer::Online;

  static base::Result<ServerToPeer> decode(std::span<const std::uint8_t> in, std::size_t budget);
};

TL_CODEC_EXTERN(ServerToPeer)

}  // namespace proto

template <>
struct std::is_error_code_enum<proto::ServerError> : std::true_type {};
