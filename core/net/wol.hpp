// Wake-on-LAN: hardware address text forms, this machine's own addresses (which a host reports
// to its viewers), and the magic packet sent by UDP broadcast. The functions that touch the
// network block and belong on the runtime's blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace core::wol {

using Mac = std::array<std::uint8_t, 6>;

inline constexpr std::size_t kPacketBytes = 102;
using MagicPacket = std::array<std::uint8_t, kPacketBytes>;

// "0A:1B:2C:3D:4E:5F": upper-case pairs joined by colons.
[[nodiscard]] std::string format_mac(const Mac& mac);
// Twelve hexadecimal digits of either case, with any "-", "." or ":" anywhere and white space
// around them; anything else gives nothing.
[[nodiscard]] std::optional<Mac> parse_mac(std::string_view text);
// Six bytes 0xFF, then the address sixteen times.
[[nodiscard]] MagicPacket magic_packet(const Mac& mac);

// This machine's hardware addresses: those of interfaces with an IPv4 address in a private
// range, without all-zero or multicast addresses and without repeats. Empty when the
// interfaces cannot be listed.
[[nodiscard]] std::vector<Mac> local_macs();
// Broadcasts the magic packet for `mac` to ports 9 and 7 of the limited broadcast address and
// of every interface's broadcast address, three times over. Succeeds when any packet left.
[[nodiscard]] base::Status send(const Mac& mac);

// One entry of the machine's interface list: an IPv4 address (with its broadcast address when
// the interface has one) or a link-layer address.
struct InterfaceAddr {
  std::string name;
  std::optional<std::uint32_t> ipv4;       // host byte order
  std::optional<std::uint32_t> broadcast;  // host byte order
  std::optional<Mac> link;                 // only link-layer addresses of 6 bytes
};

// The system's interface list, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::vector<InterfaceAddr>> interfaces();
// The selection behind local_macs, over a given list.
[[nodiscard]] std::vector<Mac> macs_of(std::span<const InterfaceAddr> list);
// The broadcast targets (host byte order) behind send: the limited broadcast first, then each
// distinct interface broadcast address of a non-loopback IPv4 interface, in the order found.
[[nodiscard]] std::vector<std::uint32_t> broadcast_targets(std::span<const InterfaceAddr> list);

}  // namespace core::wol
