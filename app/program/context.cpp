#include "app/program/context.hpp"

#include <charconv>
#include <cstdlib>

#include "base/log.hpp"
#include "core/rendezvous/tls.hpp"

namespace app {

namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.a.b.c, each part a number up to 255.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const auto part = host.substr(0, dot);
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (host.empty()) return false;
  }
  return parts == 4;
}

bool is_loopback_server(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto port = address.substr(colon + 1);
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || v == 0 || v > 65535) return false;
  return is_loopback_host(address.substr(0, colon));
}

}  // namespace

std::string rendezvous_address(std::optional<std::string_view> test_server) {
  if (!test_server) return std::string(builtin_rendezvous);
  if (is_loopback_server(*test_server)) return std::string(*test_server);
  base::log::warn("[connect] test server \"{}\" is no loopback host:port; using {}", *test_server, builtin_rendezvous);
  return std::string(builtin_rendezvous);
}

std::optional<std::string> test_server_override() {
#ifdef TL_TESTS
  if (const char* v = std::getenv("TESSALINE_TEST_SERVER"); v != nullptr) return std::string(v);
#endif
  return std::nullopt;
}

ServerContext make_server_context(std::optional<std::string_view> test_server) {
  ServerContext c;
  c.rendezvous = rendezvous_address(test_server);
  if (auto tls = core::builtin_tls_config()) {
    c.timings.tls = std::move(*tls);
  } else {
    base::log::warn("[connect] no TLS configuration, only loopback servers can be reached: {}", tls.error());
  }
  return c;
}

}  // namespace app
