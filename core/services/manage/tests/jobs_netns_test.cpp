// A wake-on-LAN job over real interfaces: the job runs on a thread inside a network namespace
// the test makes (a veth pair into a second namespace, where the peer end sits on a bridge
// with the listener), so no packet leaves the namespaces.
#include "core/services/manage/jobs.hpp"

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
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/net/wol.hpp"
#include "testing/netns.hpp"

namespace {

using proto::ManageAction;

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

using tl_test::in_netns;

class WakeJob : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    a_ = fmt::format("tlmw-a-{}", ::getpid());
    b_ = fmt::format("tlmw-b-{}", ::getpid());
    const std::string A = "ip -n " + a_ + " ", B = "ip -n " + b_ + " ";
    for (const auto& step : {"ip netns add " + a_, "ip netns add " + b_, A + "link set lo up", B + "link set lo up",
                             A + "link add wa0 type veth peer name wb0 netns " + b_,
                             B + "link add br0 type bridge", B + "link set wb0 master br0",
                             A + "addr add 192.168.78.1/24 brd + dev wa0", B + "addr add 192.168.78.2/24 brd + dev br0",
                             A + "link set wa0 up", B + "link set wb0 up", B + "link set br0 up",
                             A + "route add default via 192.168.78.2"})
      ASSERT_TRUE(run(step)) << step;
    // The bridge forwards once its port has carrier (no spanning tree: at once).
    const auto forwarding = "ip netns exec " + b_ + " sh -c 'test \"$(cat /sys/class/net/br0/brif/wb0/state)\" = 3'";
    bool ready = false;
    for (int i = 0; i < 250 && !ready; ++i) {
      ready = run(forwarding);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ready) << "the bridge port never forwarded";
  }
  void TearDown() override {
    if (!a_.empty()) run("ip netns del " + a_);
    if (!b_.empty()) run("ip netns del " + b_);
  }
  std::string a_, b_;
};

TEST_F(WakeJob, MagicPacketReachesThePeer) {
  const int fd = *in_netns(b_, [] {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  ASSERT_GE(fd, 0);

  const core::wol::Mac mac{0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};
  // The job runs here directly: its gate is never waited for.
  auto gate = std::make_shared<core::manage::JobGate>(1);
  core::manage::SessionJobs jobs([gate] { return gate->acquire(); });
  auto job = jobs.admit();
  ASSERT_TRUE(job);
  ManageAction::Wake wake;
  std::copy(mac.begin(), mac.end(), wake.mac.begin());
  auto outcome = in_netns(a_, [&] { return job->run(ManageAction{wake}); });
  ASSERT_TRUE(outcome) << "could not enter the namespace";
  ASSERT_TRUE(*outcome) << outcome->error().message();
  EXPECT_FALSE(**outcome) << "no rows for a wake";

  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::vector<std::uint8_t> got(2048);
  const auto n = ::recv(fd, got.data(), got.size(), 0);
  ::close(fd);
  ASSERT_EQ(n, 102);
  got.resize(102);
  const auto want = core::wol::magic_packet(mac);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
}

}  // namespace
