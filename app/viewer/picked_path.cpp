#include "app/viewer/picked_path.hpp"

#include <algorithm>
#include <string>

#include "app/shell/assets.hpp"
#include "base/asio.hpp"

namespace app::picked {

namespace {

bool picked_ip_host(std::string_view host) {
  if (host.starts_with('[')) return true;
  boost::system::error_code ec;
  (void)asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

bool picked_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

}  // namespace


std::filesystem::path picked_path(std::string_view text) {
  constexpr std::string_view scheme = "file://";
  if (text.size() < scheme.size() || !picked_iequal(text.substr(0, scheme.size()), scheme))
    return std::filesystem::path(std::string(text));
  std::string_view rest = text.substr(scheme.size());
  const auto end = rest.find_first_of("?#");
  const std::string_view body = rest.substr(0, end);
  const auto slash = body.find('/');
  if (slash == std::string_view::npos) return std::filesystem::path(std::string(text));
  const std::string_view host = body.substr(0, slash);
  if (!host.empty() && (picked_ip_host(host) || !picked_iequal(host, "localhost")))
    return std::filesystem::path(std::string(text));
  return std::filesystem::path(shell::percent_decode_bytes(body.substr(slash)));
}


}  // namespace app::picked
