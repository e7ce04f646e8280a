#include "core/net/wol.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace core::wol {

namespace {

constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
constexpr std::uint16_t kPorts[] = {9, 7};
constexpr int kPasses = 3;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character starting at `s[i]`; its length goes to `len` (0 when malformed).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    len = 0;
    return 0;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Removes white space (Unicode's, as a user may paste it) from both ends.
std::string_view trim(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    std::size_t len = 0;
    const char32_t cp = decode_at(s, 0, len);
    if (len == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  for (;;) {
    if (s.empty()) return s;
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::size_t len = 0;
    const char32_t cp = decode_at(s, start, len);
    if (len == 0 || start + len != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool is_private(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1u) || (a >> 16) == (192u << 8 | 168u);
}

bool is_loopback(std::uint32_t a) { return (a >> 24) == 127; }

base::Error os_error(int err) { return base::Error(std::error_code(err, std::system_category())); }

class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

private:
  int fd_;
};

}  // namespace

std::string format_mac(const Mac& mac) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::optional<Mac> parse_mac(std::string_view text) {
  std::string digits;
  for (char c : trim(text))
    if (c != '-' && c != '.' && c != ':') digits.push_back(c);
  if (digits.size() != 12) return std::nullopt;
  Mac mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return mac;
}

MagicPacket magic_packet(const Mac& mac) {
  MagicPacket p{};
  std::fill_n(p.begin(), 6, 0xFF);
  for (std::size_t r = 0; r < 16; ++r) std::copy(mac.begin(), mac.end(), p.begin() + 6 + r * mac.size());
  return p;
}

std::optional<std::vector<InterfaceAddr>> interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<InterfaceAddr> out;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    InterfaceAddr e;
    e.name = ifa->ifa_name;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      e.ipv4 = ntohl(in->sin_addr.s_addr);
      if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr != nullptr &&
          ifa->ifa_broadaddr->sa_family == AF_INET) {
        e.broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_broadaddr)->sin_addr.s_addr);
      }
    } else if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      if (ll->sll_halen == 6) {
        Mac m{};
        std::copy_n(ll->sll_addr, 6, m.begin());
        e.link = m;
      }
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  ::freeifaddrs(head);
  return out;
}

std::vector<Mac> macs_of(std::span<const InterfaceAddr> list) {
  std::vector<std::string> names;
  for (const auto& e : list) {
    if (!e.ipv4 || is_loopback(*e.ipv4) || !is_private(*e.ipv4)) continue;
    if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
  }
  std::vector<Mac> out;
  for (const auto& name : names) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const InterfaceAddr& e) { return e.name == name && e.link; });
    if (it == list.end()) continue;
    const Mac& m = *it->link;
    if (std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; }) || (m[0] & 0x01)) continue;
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

std::vector<std::uint32_t> broadcast_targets(std::span<const InterfaceAddr> list) {
  std::vector<std::uint32_t> out{kLimitedBroadcast};
  for (const auto& e : list) {
    if (!e.ipv4 || is_loopback(*e.ipv4) || !e.broadcast) continue;
    if (std::find(out.begin(), out.end(), *e.broadcast) == out.end()) out.push_back(*e.broadcast);
  }
  return out;
}

std::vector<Mac> local_macs() {
  const auto list = interfaces();
  if (!list) return {};
  return macs_of(*list);
}

base::Status send(const Mac& mac) {
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return base::fail(os_error(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return base::fail(os_error(errno));
  const int on = 1;
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return base::fail(os_error(errno));

  const MagicPacket packet = magic_packet(mac);
  const auto list = interfaces();
  const auto targets = list ? broadcast_targets(*list) : std::vector<std::uint32_t>{kLimitedBroadcast};
  std::vector<sockaddr_in> destinations;
  for (std::uint32_t t : targets) {
    for (std::uint16_t port : kPorts) {
      sockaddr_in d{};
      d.sin_family = AF_INET;
      d.sin_addr.s_addr = htonl(t);
      d.sin_port = htons(port);
      destinations.push_back(d);
    }
  }

  bool sent = false;
  std::optional<base::Error> last;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (const auto& d : destinations) {
      const ssize_t n = ::sendto(sock.fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&d), sizeof d);
      if (n >= 0) {
        sent = true;
      } else {
        last = os_error(errno);
      }
    }
  }
  if (sent) return {};
  if (last) return base::fail(std::move(*last));
  return base::fail("no network");
}

}  // namespace core::wol
