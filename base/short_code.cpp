#include "base/short_code.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace base {

namespace {

std::string_view coded(std::error_code c, CodedCategory::Pass pass) {
  const auto* cat = dynamic_cast<const CodedCategory*>(&c.category());
  if (!cat || cat->pass() != pass) return {};
  return cat->short_code(c.value());
}

std::error_code asio_code(boost::system::error_code c) { return std::error_code(c); }

// A server name that did not resolve: unknown, no address, or no answer from the name service.
bool name_not_resolved(std::error_code c) {
  namespace e = boost::asio::error;
  return c == asio_code(e::host_not_found) || c == asio_code(e::host_not_found_try_again) ||
         c == asio_code(e::no_data) || c == asio_code(e::no_recovery);
}

std::string_view os_code(std::error_code c) {
  if (c == std::errc::connection_refused || c == std::errc::host_unreachable ||
      c == std::errc::network_unreachable || c == std::errc::timed_out || name_not_resolved(c))
    return "server_unreachable";
  if (c == std::errc::connection_reset || c == std::errc::connection_aborted || c == std::errc::not_connected ||
      c == std::error_code(boost::system::error_code(boost::asio::error::eof)) ||
      c == std::error_code(boost::system::error_code(boost::asio::ssl::error::stream_truncated)))
    return "connection_lost";
  return {};
}

}  // namespace

std::string_view short_code(const Error& e) {
  for (auto pass : {CodedCategory::Pass::typed, CodedCategory::Pass::certificate})
    for (const auto& l : e.layers())
      if (l.code)
        if (auto c = coded(l.code, pass); !c.empty()) return c;
  for (const auto& l : e.layers())
    if (l.code)
      if (auto c = os_code(l.code); !c.empty()) return c;
  return "unknown";
}

}  // namespace base
