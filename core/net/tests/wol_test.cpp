#include "core/net/wol.hpp"

#include <gtest/gtest.h>

namespace {

using core::wol::InterfaceAddr;
using core::wol::Mac;

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(WolText, FormatIsUpperCasePairsJoinedByColons) {
  EXPECT_EQ(core::wol::format_mac(Mac{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(core::wol::format_mac(Mac{}), "00:00:00:00:00:00");
}

TEST(WolText, ParseAcceptsTheUsualGroupingsAndRefusesTheRest) {
  const Mac m{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0A:1B:2C:3D:4E:5F", true},
      {"0a-1b-2c-3d-4e-5f", true},
      {"0a1b.2c3d.4e5f", true},
      {"0A1B2C3D4E5F", true},
      {"  0A:1B:2C:3D:4E:5F\t\n", true},
      {"\xc2\xa0" "0A:1B:2C:3D:4E:5F\xe3\x80\x80", true},  // no-break and ideographic spaces around
      {"0:A:1B:2C:3D:4E:5F", true},                          // separators may stand anywhere
      {"0A:1B:2C:3D:4E:5", false},                           // 11 digits
      {"0A:1B:2C:3D:4E:5F0", false},                         // 13 digits
      {"0A:1B:2C:3D:4E:5G", false},                          // not hexadecimal
      {"0A 1B 2C 3D 4E 5F", false},                          // inner spaces are not separators
      {"0A:1B:2C:3D:4E:\xc3\xa9", false},                    // non-ASCII
      {"+A:1B:2C:3D:4E:5F", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto parsed = core::wol::parse_mac(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed && c.ok) {
      EXPECT_EQ(*parsed, m) << c.text;
    }
  }
  EXPECT_EQ(core::wol::parse_mac(core::wol::format_mac(Mac{0xff, 0, 0x10, 0x9a, 0xbc, 0xde})),
            (Mac{0xff, 0, 0x10, 0x9a, 0xbc, 0xde}));
}

TEST(WolPacket, SixFfThenTheAddressSixteenTimes) {
  const Mac m{1, 2, 3, 4, 5, 6};
  const auto p = core::wol::magic_packet(m);
  ASSERT_EQ(p.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[6 + r * 6 + i], m[i]);
}

TEST(WolInterfaces, OwnAddressesComeFromPrivateIpv4InterfacesOnly) {
  const Mac lan{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Mac wifi{0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
  const Mac pub{0x02, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const Mac twin = lan;
  const Mac zero{};
  const Mac multicast{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  const std::vector<InterfaceAddr> list = {
      {"lo", std::nullopt, std::nullopt, Mac{}},
      {"eth0", std::nullopt, std::nullopt, lan},
      {"wlan0", std::nullopt, std::nullopt, wifi},
      {"pub0", std::nullopt, std::nullopt, pub},
      {"twin0", std::nullopt, std::nullopt, twin},
      {"zero0", std::nullopt, std::nullopt, zero},
      {"mc0", std::nullopt, std::nullopt, multicast},
      {"tun0", ip(10, 8, 0, 2), std::nullopt, std::nullopt},  // no link-layer address
      {"lo", ip(127, 0, 0, 1), std::nullopt, std::nullopt},
      {"wlan0", ip(172, 31, 255, 1), ip(172, 31, 255, 255), std::nullopt},
      {"eth0", ip(192, 168, 1, 20), ip(192, 168, 1, 255), std::nullopt},
      {"eth0", ip(10, 0, 0, 20), ip(10, 255, 255, 255), std::nullopt},  // second address: listed once
      {"pub0", ip(203, 0, 113, 9), ip(203, 0, 113, 255), std::nullopt},
      {"edge0", ip(172, 32, 0, 1), std::nullopt, std::nullopt},   // just outside 172.16/12
      {"edge1", ip(192, 169, 0, 1), std::nullopt, std::nullopt},  // just outside 192.168/16
      {"twin0", ip(10, 1, 0, 1), std::nullopt, std::nullopt},     // same address as eth0
      {"zero0", ip(10, 2, 0, 1), std::nullopt, std::nullopt},
      {"mc0", ip(10, 3, 0, 1), std::nullopt, std::nullopt},
  };
  EXPECT_EQ(core::wol::macs_of(list), (std::vector<Mac>{wifi, lan}));
  EXPECT_TRUE(core::wol::macs_of({}).empty());
}

TEST(WolInterfaces, TargetsAreTheLimitedBroadcastThenEachInterfaceBroadcastOnce) {
  const std::vector<InterfaceAddr> list = {
      {"lo", ip(127, 0, 0, 1), ip(127, 255, 255, 255), std::nullopt},
      {"eth0", ip(192, 168, 1, 20), ip(192, 168, 1, 255), std::nullopt},
      {"eth0", std::nullopt, std::nullopt, Mac{2, 0, 0, 0, 0, 1}},
      {"pub0", ip(203, 0, 113, 9), ip(203, 0, 113, 255), std::nullopt},
      {"eth1", ip(192, 168, 1, 21), ip(192, 168, 1, 255), std::nullopt},
      {"ppp0", ip(100, 64, 0, 1), std::nullopt, std::nullopt},
  };
  EXPECT_EQ(core::wol::broadcast_targets(list),
            (std::vector<std::uint32_t>{0xFFFFFFFFu, ip(192, 168, 1, 255), ip(203, 0, 113, 255)}));
  EXPECT_EQ(core::wol::broadcast_targets({}), std::vector<std::uint32_t>{0xFFFFFFFFu});
}

}  // namespace
