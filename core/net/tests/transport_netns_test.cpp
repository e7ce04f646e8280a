// Candidates as a route sees them, in network namespaces with dummy interfaces that the test
// makes itself (a child process unshares its network namespace, which vanishes with it).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "core/net/transport.hpp"

namespace core {
namespace {

struct Seen {
  std::uint16_t port = 0;
  std::vector<std::string> candidates;
  std::vector<std::string> system_ipv4;  // the system's IPv4 list, in its order
};

// Runs `setup` (shell commands) in a fresh network namespace, then transport::bind().
std::optional<Seen> bind_in_netns(const std::string& setup) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    if (std::system(setup.c_str()) != 0) _exit(3);
    asio::io_context io;
    std::string out, listed;
    if (FILE* p = popen("ip -o -4 addr show | awk '{print $4}' | cut -d/ -f1", "r")) {
      char line[128];
      while (fgets(line, sizeof line, p)) listed += std::string("=") + line;
      pclose(p);
    }
    asio::co_spawn(
        io,
        [&]() -> base::Task<void> {
          auto b = co_await transport::bind();
          if (!b) co_return;
          out = std::to_string(b->socket.local_endpoint().port()) + "\n";
          for (auto& c : b->candidates) out += c + "\n";
          out += listed;
        },
        asio::detached);
    io.run();
    if (out.empty()) _exit(4);
    if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(5);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "child exit status " << status;
    return std::nullopt;
  }
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  Seen seen;
  seen.port = static_cast<std::uint16_t>(std::stoi(line));
  while (std::getline(in, line)) {
    if (line.starts_with("=")) seen.system_ipv4.push_back(line.substr(1));
    else seen.candidates.push_back(line);
  }
  return seen;
}

class Candidates : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  }
};

// Dummy links need a kernel module that containers often lack; veth pairs are interfaces too.
std::string links(int pairs) {
  std::string s;
  for (int i = 0; i < pairs; ++i) {
    auto n = std::to_string(i);
    s += "ip link add va" + n + " type veth peer name vb" + n + "; ip link set va" + n + " up; ip link set vb" + n +
         " up;";
  }
  return s;
}

TEST_F(Candidates, FirstSixIpv4AddressesInInterfaceOrder) {
  std::string setup = "set -e; ip link set lo up;" + links(5);
  // va0 carries only what is never a candidate; the others one private or public address each.
  setup += "ip addr add 169.254.7.7/16 dev va0; ip addr add fd00::7/64 dev va0 nodad;";
  const char* addrs[] = {"10.1.0.1", "192.168.5.2", "203.0.113.9", "10.2.0.1", "172.16.3.3", "198.51.100.4",
                         "10.3.0.1", "10.4.0.1", "10.5.0.1"};
  const char* devs[] = {"vb0", "va1", "vb1", "va2", "vb2", "va3", "vb3", "va4", "vb4"};
  for (int i = 0; i < 9; ++i) setup += std::string("ip addr add ") + addrs[i] + "/24 dev " + devs[i] + ";";
  auto r = bind_in_netns("(" + setup + ") >/dev/null 2>&1");
  ASSERT_TRUE(r);
  EXPECT_NE(r->port, 0);
  std::vector<std::string> want;
  for (auto& a : r->system_ipv4) {
    if (a.starts_with("127.") || a.starts_with("169.254.")) continue;
    if (want.size() < 6) want.push_back(a + ":" + std::to_string(r->port));
  }
  ASSERT_EQ(r->system_ipv4.size(), 11u);  // loopback, link-local and the nine above
  EXPECT_EQ(r->candidates, want);
  EXPECT_EQ(r->candidates.size(), 6u);
}

TEST_F(Candidates, NoneWithOnlyLoopbackLinkLocalAndIpv6) {
  auto r = bind_in_netns("(set -e; ip link set lo up;" + links(1) +
                         "ip addr add 169.254.1.2/16 dev va0; ip addr add 2001:db8::2/64 dev vb0 nodad) >/dev/null 2>&1");
  ASSERT_TRUE(r);
  EXPECT_NE(r->port, 0);
  EXPECT_TRUE(r->candidates.empty());
}

}  // namespace
}  // namespace core
