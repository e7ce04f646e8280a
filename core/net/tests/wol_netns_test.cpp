// Wake-on-LAN over real interfaces, inside network namespaces that the test makes and removes.
// Every call that lists interfaces or sends runs on a thread that has entered one of those
// namespaces (and checked that it did), so no broadcast leaves them.
#include "core/net/wol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testing/netns.hpp"

namespace {

using core::wol::Mac;
using Clock = std::chrono::steady_clock;

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), f) != nullptr) out += buf.data();
  ::pclose(f);
  return out;
}

using tl_test::in_netns;

struct Received {
  std::uint16_t port;
  std::string dst;
  std::vector<std::uint8_t> bytes;
};

// UDP listeners on ports 9 and 7 of every address, reporting each datagram's destination.
class Listener {
public:
  explicit Listener(const std::string& ns) {
    auto fds = in_netns(ns, [] {
      std::vector<std::pair<std::uint16_t, int>> out;
      for (std::uint16_t port : {std::uint16_t{9}, std::uint16_t{7}}) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
          if (fd >= 0) ::close(fd);
          continue;
        }
        out.emplace_back(port, fd);
      }
      return out;
    });
    if (fds) fds_ = *fds;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    for (auto [port, fd] : fds_) ::close(fd);
  }
  [[nodiscard]] bool ready() const { return fds_.size() == 2; }

  // Collects datagrams until `want` have come (then a short while longer, to catch extras) or
  // a generous deadline passes.
  std::vector<Received> collect(std::size_t want) {
    std::vector<Received> got;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool settling = false;
    for (;;) {
      if (!settling && got.size() >= want) {
        settling = true;
        deadline = Clock::now() + std::chrono::milliseconds(300);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return got;
      std::vector<pollfd> p;
      for (auto [port, fd] : fds_) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), static_cast<int>(left)) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        std::vector<std::uint8_t> buf(2048);
        std::array<char, 256> control{};
        iovec iov{buf.data(), buf.size()};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(fds_[i].second, &m, 0);
        if (n < 0) continue;
        buf.resize(static_cast<std::size_t>(n));
        std::string dst = "?";
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
            std::array<char, INET_ADDRSTRLEN> text{};
            ::inet_ntop(AF_INET, &info->ipi_addr, text.data(), text.size());
            dst = text.data();
          }
        }
        got.push_back({fds_[i].first, dst, std::move(buf)});
      }
    }
  }

private:
  std::vector<std::pair<std::uint16_t, int>> fds_;
};

// Counts per (destination, port).
std::map<std::pair<std::string, std::uint16_t>, int> tally(const std::vector<Received>& got) {
  std::map<std::pair<std::string, std::uint16_t>, int> out;
  for (const auto& r : got) ++out[{r.dst, r.port}];
  return out;
}

class WolNetns : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    const auto pid = ::getpid();
    a_ = fmt::format("tlwol-a-{}", pid);
    b_ = fmt::format("tlwol-b-{}", pid);
    c_ = fmt::format("tlwol-c-{}", pid);
    const std::string A = "ip -n " + a_ + " ";
    const std::string B = "ip -n " + b_ + " ";
    const std::vector<std::string> steps = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip netns add " + c_,
        A + "link set lo up",
        B + "link set lo up",
        // The sender's LAN: a veth pair into the peer namespace, where the listener sits.
        A + "link add wa0 type veth peer name wb0 netns " + b_,
        A + "addr add 192.168.77.1/24 brd + dev wa0",
        B + "addr add 192.168.77.2/24 brd + dev wb0",
        A + "link set wa0 up",
        B + "link set wb0 up",
        A + "route add default via 192.168.77.2",
        // An interface with a public address only.
        A + "link add wpub type veth peer name wpubx",
        A + "addr add 203.0.113.9/24 brd + dev wpub",
        A + "link set wpub up",
        A + "link set wpubx up",
        // A virtual interface with two private addresses.
        A + "link add wten type bridge",
        A + "addr add 10.99.0.1/16 brd + dev wten",
        A + "addr add 10.98.0.1/16 brd + dev wten",
        A + "link set wten up",
        // An interface in 172.16/12 whose hardware address repeats the LAN's.
        A + "link add wtwin type veth peer name wtwinx",
        A + "addr add 172.20.0.1/16 brd + dev wtwin",
        A + "link set wtwin up",
        A + "link set wtwinx up",
    };
    for (const auto& s : steps) {
      if (!run(s)) {
        setup_error_ = "set-up step failed: " + s;
        return;
      }
    }
    const auto lan = mac_of(a_, "wa0");
    if (!lan || !run(A + "link set wtwin address " + core::wol::format_mac(*lan))) setup_error_ = "cannot copy the LAN address";
  }

  static void TearDownTestSuite() {
    for (const auto& ns : {a_, b_, c_})
      if (!ns.empty()) run("ip netns del " + ns);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_EQ(setup_error_, "");
  }

  static std::optional<Mac> mac_of(const std::string& ns, const std::string& dev) {
    const auto text = output_of("ip -n " + ns + " -o link show dev " + dev);
    const auto at = text.find("link/ether ");
    if (at == std::string::npos) return std::nullopt;
    return core::wol::parse_mac(text.substr(at + 11, 17));
  }

  static inline std::string a_, b_, c_, setup_error_;
};

const Mac kTarget{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

TEST_F(WolNetns, LocalMacsListsThePrivateInterfacesOnce) {
  const auto lan = mac_of(a_, "wa0");
  const auto ten = mac_of(a_, "wten");
  ASSERT_TRUE(lan && ten);
  auto macs = in_netns(a_, [] { return core::wol::local_macs(); });
  ASSERT_TRUE(macs) << "could not enter the namespace";
  std::vector<Mac> want{*lan, *ten};
  std::sort(macs->begin(), macs->end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*macs, want);

  // The peer's only interface is private too; a namespace with loopback alone lists nothing.
  EXPECT_EQ(in_netns(b_, [] { return core::wol::local_macs(); }), std::vector<Mac>{*mac_of(b_, "wb0")});
  EXPECT_EQ(in_netns(c_, [] { return core::wol::local_macs(); }), std::vector<Mac>{});
}

TEST_F(WolNetns, MagicPacketsReachThePeerOnPorts9And7ThreeTimes) {
  Listener peer(b_);
  Listener own(a_);  // broadcasts sent out of any interface loop back to local listeners
  ASSERT_TRUE(peer.ready() && own.ready());
  const auto st = in_netns(a_, [] { return core::wol::send(kTarget); });
  ASSERT_TRUE(st) << "could not enter the namespace";
  ASSERT_TRUE(*st) << st->error().message();

  const auto packet = core::wol::magic_packet(kTarget);
  const auto at_peer = peer.collect(12);
  ASSERT_EQ(at_peer.size(), 12u);
  for (const auto& r : at_peer) {
    EXPECT_EQ(r.bytes.size(), 102u);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), packet.begin(), packet.end()));
  }
  using Key = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(tally(at_peer), (std::map<Key, int>{{{"192.168.77.255", 7}, 3},
                                                {{"192.168.77.255", 9}, 3},
                                                {{"255.255.255.255", 7}, 3},
                                                {{"255.255.255.255", 9}, 3}}));

  // Every interface broadcast was a target, the public one included.
  const auto at_home = own.collect(36);
  std::map<Key, int> want;
  for (const char* dst : {"255.255.255.255", "192.168.77.255", "203.0.113.255", "10.99.255.255", "10.98.255.255", "172.20.255.255"})
    for (std::uint16_t port : {std::uint16_t{9}, std::uint16_t{7}}) want[{dst, port}] = 3;
  EXPECT_EQ(tally(at_home), want);
}

TEST_F(WolNetns, FailedSendsAreIgnoredWhileAnyPacketLeaves) {
  // Without a default route the limited broadcast cannot leave; the LAN broadcast still does.
  ASSERT_TRUE(run("ip -n " + a_ + " route del default"));
  Listener peer(b_);
  ASSERT_TRUE(peer.ready());
  const auto st = in_netns(a_, [] { return core::wol::send(kTarget); });
  run("ip -n " + a_ + " route add default via 192.168.77.2");
  ASSERT_TRUE(st) << "could not enter the namespace";
  EXPECT_TRUE(*st) << st->error().message();
  const auto got = peer.collect(6);
  using Key = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(tally(got), (std::map<Key, int>{{{"192.168.77.255", 7}, 3}, {{"192.168.77.255", 9}, 3}}));
}

TEST_F(WolNetns, WithNoWayOutTheLastErrorIsReported) {
  const auto st = in_netns(c_, [] { return core::wol::send(kTarget); });
  ASSERT_TRUE(st) << "could not enter the namespace";
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().code(), std::error_code(ENETUNREACH, std::system_category())) << st->error().message();
}

}  // namespace
