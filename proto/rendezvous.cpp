#include "proto/rendezvous.hpp"

namespace proto {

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
class ServerCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "server"; }
  std::string message(int v) const override { return server_error_text(static_cast<ServerError>(v)); }
};
}  // namespace

const std::error_category& server_category() {
  static ServerCategory cat;
  return cat;
}

std::error_code make_error_code(ServerError e) { return {static_cast<int>(e), server_category()}; }

}  // namespace proto
