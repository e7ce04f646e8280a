#include "core/route/error_code.hpp"

#include <boost/asio/ssl/error.hpp>

#include "core/net/quic.hpp"
#include "core/rendezvous/rendezvous.hpp"
#include "core/net/transport.hpp"
#include "proto/rendezvous.hpp"
#include "proto/secure.hpp"

namespace core::error {

namespace {

std::string_view typed_code(std::error_code c) {
  const auto& cat = c.category();
  if (auto server = proto::server_error_of(c)) return proto::server_error_text(*server);
  if (cat == proto::secure::auth_category())
    return proto::secure::auth_code(static_cast<proto::secure::AuthError>(c.value()));
  if (cat == transport::transport_category()) return "p2p_failed";
  if (cat == quic::quic_category()) return "connection_lost";
  return {};
}

bool is_untrusted(std::error_code c) { return c == make_error_code(TlsError::BadCertificate); }

std::string_view os_code(std::error_code c) {
  if (c == std::errc::connection_refused || c == std::errc::host_unreachable ||
      c == std::errc::network_unreachable || c == std::errc::timed_out)
    return "server_unreachable";
  if (c == std::errc::connection_reset || c == std::errc::connection_aborted || c == std::errc::not_connected ||
      c == std::error_code(boost::system::error_code(asio::error::eof)) ||
      c == std::error_code(boost::system::error_code(asio::ssl::error::stream_truncated)))
    return "connection_lost";
  return {};
}

}  // namespace

std::string_view error_code(const base::Error& e) {
  for (const auto& l : e.layers())
    if (auto c = typed_code(l.code); !c.empty()) return c;
  for (const auto& l : e.layers())
    if (l.code && is_untrusted(l.code)) return "server_untrusted";
  for (const auto& l : e.layers())
    if (l.code)
      if (auto c = os_code(l.code); !c.empty()) return c;
  return "unknown";
}

}  // namespace core::error
