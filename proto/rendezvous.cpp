#include "proto/rendezvous.hpp"

#include "base/short_code.hpp"

namespace proto {

TL_CODEC_BUILD(PeerToServer)
TL_CODEC_BUILD(ServerToPeer)

base::Result<PeerToServer> PeerToServer::decode(std::span<const std::uint8_t> in, std::size_t budget) {
  return codec::decode<PeerToServer>(in, budget);
}

base::Result<ServerToPeer> ServerToPeer::decode(std::span<const std::uint8_t> in, std::size_t budget) {
  return codec::decode<ServerToPeer>(in, budget);
}

const char* server_error_text(ServerError e) {
  switch (e) {
    case ServerError::VersionMismatch: return "version_mismatch";
    case ServerError::BadProof: return "bad_proof";
    case ServerError::HostOffline: return "host_offline";
    case ServerError::Timeout: return "timeout";
    case ServerError::UnknownToken: return "unknown_token";
    case ServerError::RateLimited: return "rate_limited";
    case ServerError::Protocol: return "protocol";
    case ServerError::Internal: return "unknown";
    case ServerError::RelayDenied: return "relay_denied";
    case ServerError::Replaced: return "replaced";
    case ServerError::UdpRelayUnavailable: return "udp_relay_unavailable";
  }
  return "unknown";
}

namespace {
class ServerCategory final : public base::CodedCategory {
public:
  const char* name() const noexcept override { return "server"; }
  std::string message(int v) const override {
    auto e = server_error_of(std::error_code(v, *this));
    return e ? server_error_text(*e) : "unknown";
  }
  std::string_view short_code(int v) const override {
    auto e = server_error_of(std::error_code(v, *this));
    return e ? server_error_text(*e) : "";
  }
};
}  // namespace

const std::error_category& server_category() {
  static ServerCategory cat;
  return cat;
}

// Codes count from 1: a std::error_code of value 0 means "no error", and VersionMismatch is
// the refusal with index 0.
std::error_code make_error_code(ServerError e) { return {static_cast<int>(e) + 1, server_category()}; }

std::optional<ServerError> server_error_of(std::error_code c) {
  if (c.category() != server_category() || c.value() < 1 ||
      c.value() > static_cast<int>(ServerError::UdpRelayUnavailable) + 1)
    return std::nullopt;
  return static_cast<ServerError>(c.value() - 1);
}

}  // namespace proto
