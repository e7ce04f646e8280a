// The wake command over real interfaces: the sender's namespace joined by a veth pair to a peer
// namespace where UDP listeners on ports 9 and 7 take the magic packets. The shared runtime is
// first started from inside the sender's namespace, so that its blocking pool (where the packets
// are sent) lives there; the test checks that before it sends anything, so no broadcast leaves
// the namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "app/viewer/presence.hpp"
#include "base/thread.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "core/net/wol.hpp"
#include "testing/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tl_test::CommandAnswer;
using tl_test::CommandClient;

bool run_quietly(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The inode of the calling thread's network namespace.
ino_t own_netns() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

class WakeNetns : public tl_test::ScratchDir {
protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    const auto pid = ::getpid();
    a_ = fmt::format("tlwake-a-{}", pid);
    b_ = fmt::format("tlwake-b-{}", pid);
    const std::string A = "ip -n " + a_ + " ";
    const std::string B = "ip -n " + b_ + " ";
    for (const auto& s : {"ip netns add " + a_, "ip netns add " + b_, A + "link set lo up", B + "link set lo up",
                          A + "link add wka0 type veth peer name wkb0 netns " + b_,
                          A + "addr add 192.168.78.1/24 brd + dev wka0", B + "addr add 192.168.78.2/24 brd + dev wkb0",
                          A + "link set wka0 up", B + "link set wkb0 up"}) {
      if (!run_quietly(s)) {
        setup_error_ = "set-up step failed: " + s;
        return;
      }
    }
    // The state's blocking pool, started inside the sender's namespace.
    const auto started = tl_test::in_netns(a_, [] {
      pool_ = std::make_unique<asio::thread_pool>(4);
      return own_netns();
    });
    if (!started) setup_error_ = "cannot enter the sender's namespace";
    else sender_ns_ = *started;
  }
  static void TearDownTestSuite() {
    pool_.reset();
    for (const auto& ns : {a_, b_})
      if (!ns.empty()) run_quietly("ip netns del " + ns);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_EQ(setup_error_, "");
    ScratchDir::SetUp();
    // Every thread of the blocking pool is in the sender's namespace.
    std::vector<std::future<ino_t>> probes;
    auto& pool = *pool_;
    for (int i = 0; i < 64; ++i)
      probes.push_back(asio::post(pool, std::packaged_task<ino_t()>([] {
                                    std::this_thread::sleep_for(5ms);
                                    return own_netns();
                                  })));
    for (auto& p : probes) ASSERT_EQ(p.get(), sender_ns_) << "the blocking pool runs outside the test's namespace";

    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});

    state_->executors = {io_.get_executor(), pool_.get()};
    ASSERT_TRUE(app_.manage(state_));
    threads_.emplace_back("wake-test", [this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    threads_.clear();
    for (const int fd : fds_) ::close(fd);
    ScratchDir::TearDown();
  }

  void keep(std::uint64_t id, std::vector<std::string> macs) {
    app::RecentDevice d;
    d.id = id;
    d.macs = std::move(macs);
    state_->recent.lock()->push_back(std::move(d));
  }
  CommandAnswer call(std::uint64_t id) {
    auto sent = CommandClient::make("recent_wake", json{{"id", id}});
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    auto a = live_test::poll([&] { return CommandClient::answer_of(sent); }, 30s);
    if (!a) ADD_FAILURE() << "no answer";
    return a.value_or(CommandAnswer{});
  }
  // UDP listeners on ports 9 and 7 in the peer namespace.
  bool listen_in_peer() {
    auto fds = tl_test::in_netns(b_, [] {
      std::vector<int> out;
      for (const std::uint16_t port : {9, 7}) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) out.push_back(fd);
        else if (fd >= 0) ::close(fd);
      }
      return out;
    });
    if (fds) fds_ = *fds;
    return fds_.size() == 2;
  }
  // What arrived at each port within a while: (port, bytes).
  std::vector<std::pair<int, std::vector<std::uint8_t>>> collect() {
    std::vector<std::pair<int, std::vector<std::uint8_t>>> got;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        std::vector<std::uint8_t> buf(2048);
        const auto n = ::recv(fds_[i], buf.data(), buf.size(), 0);
        if (n < 0) continue;
        buf.resize(static_cast<std::size_t>(n));
        got.emplace_back(i == 0 ? 9 : 7, std::move(buf));
      }
    }
    return got;
  }

  static inline std::string a_, b_, setup_error_;
  static inline ino_t sender_ns_ = 0;
  static inline std::unique_ptr<asio::thread_pool> pool_;  // its threads in the sender's namespace
  std::vector<int> fds_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<base::Thread> threads_;
  app::shell::Application app_{app::shell::Config{}, {"wake-test"}};
  std::shared_ptr<app::AppState> state_;
  const std::span<const app::dispatch::Command> groups_[1] = {app::presence_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(WakeNetns, MagicPacketsReachThePeer) {
  LogCapture log;
  ASSERT_TRUE(listen_in_peer());
  keep(111111111, {"nonsense", "12:34"});
  keep(222222222, {"zz", "0a-1b-2c-3d-4e-5f"});
  EXPECT_EQ(call(111111111).body, "no_address");
  EXPECT_EQ(call(333333333).body, "no_address");
  EXPECT_TRUE(collect().empty());

  const auto a = call(222222222);
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, nullptr);
  const auto got = collect();
  std::set<int> ports;
  // Six 0xFF bytes, then the address sixteen times: 102 bytes.
  std::vector<std::uint8_t> want(6, 0xFF);
  for (int r = 0; r < 16; ++r) want.insert(want.end(), {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f});
  ASSERT_FALSE(got.empty());
  for (const auto& [port, bytes] : got) {
    ports.insert(port);
    EXPECT_EQ(bytes, want);
  }
  EXPECT_EQ(ports, (std::set<int>{9, 7}));
}

}  // namespace
