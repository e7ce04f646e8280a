// Route opening through real NAT: network namespaces that the test makes and removes itself.
// rendezvous-lab serves in a "wan" namespace (a bridge on 203.0.113.0/24); the host and the
// viewer each sit on the LAN of a router namespace that masquerades them onto the wan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/short_code.hpp"
#include "testing/test_certs.hpp"
#include "core/route/host_route.hpp"
#include "core/route/viewer_route.hpp"
#include "tools/rendezvous-lab/lab.hpp"

using namespace std::chrono_literals;
namespace d = core::route::diag;

namespace {

bool sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == 0;
}

struct Scenario {
  const char* name;
  bool same_lan;     // the viewer sits on the host's LAN
  bool random_fully; // both routers draw a random port for every flow
  bool drop_udp;     // routers let out no UDP at all
  const char* route;
  bool relayed;
  bool tunnel;
};

// Test output names the scenario rather than dumping its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The namespaces of one scenario; removed again when it ends, also after a failed assertion.
class Topology {
public:
  explicit Topology(const Scenario& s) {
    try {
      build(s);
    } catch (...) {
      remove();
      throw;
    }
  }
  ~Topology() { remove(); }
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  std::string wan, ra, rb, host, viewer;

private:
  void build(const Scenario& s) {
    auto base = fmt::format("tlr{}", getpid());
    wan = base + "w";
    ra = base + "a";
    rb = base + "b";
    host = base + "h";
    viewer = base + "v";
    for (const auto* n : {&wan, &ra, &rb, &host, &viewer}) {
      sh("ip netns del " + *n);
      if (!sh("ip netns add " + *n)) throw std::runtime_error("ip netns add " + *n);
      made_.push_back(*n);
      run("ip -n " + *n + " link set lo up");
    }
    run(fmt::format("ip -n {} link add br0 type bridge", wan));
    run(fmt::format("ip -n {} addr add 203.0.113.1/24 dev br0", wan));
    run(fmt::format("ip -n {} link set br0 up", wan));
    router(ra, "wa", "203.0.113.2", "10.1.0.1", s);
    router(rb, "wb", "203.0.113.3", "10.2.0.1", s);
    member(host, ra, "h0", "10.1.0.2", "10.1.0.1");
    if (s.same_lan) member(viewer, ra, "v0", "10.1.0.3", "10.1.0.1");
    else member(viewer, rb, "v0", "10.2.0.2", "10.2.0.1");
  }
  void remove() {
    for (const auto& n : made_) sh("ip netns del " + n);
    made_.clear();
  }
  static void run(const std::string& cmd) {
    if (!sh(cmd)) throw std::runtime_error("failed: " + cmd);
  }
  void router(const std::string& r, const char* port, const char* wan_ip, const char* lan_ip, const Scenario& s) {
    run(fmt::format("ip -n {} link add {} type veth peer name wan netns {}", wan, port, r));
    run(fmt::format("ip -n {} link set {} master br0 up", wan, port));
    run(fmt::format("ip -n {} addr add {}/24 dev wan", r, wan_ip));
    run(fmt::format("ip -n {} link set wan up", r));
    run(fmt::format("ip -n {} link add lan type bridge", r));
    run(fmt::format("ip -n {} addr add {}/24 dev lan", r, lan_ip));
    run(fmt::format("ip -n {} link set lan up", r));
    run(fmt::format("ip netns exec {} sysctl -w net.ipv4.ip_forward=1", r));
    run(fmt::format("ip netns exec {} iptables -t nat -A POSTROUTING -o wan -j MASQUERADE{}", r,
                    s.random_fully ? " --random-fully" : ""));
    // Like a home router, drop unsolicited UDP to the router itself. Otherwise a peer's punch
    // that arrives before our own went out leaves a connection entry behind that makes the
    // masquerade pick another port for our punch, and the path never forms.
    run(fmt::format("ip netns exec {} iptables -A INPUT -i wan -p udp -j DROP", r));
    if (s.drop_udp) {
      // Nothing leaves by UDP, the probes to the server neither: the server introduces the
      // peers with the addresses of their links, and only the TCP relay joins them.
      run(fmt::format("ip netns exec {} iptables -A FORWARD -o wan -p udp -j DROP", r));
    }
  }
  void member(const std::string& m, const std::string& r, const char* port, const char* ip, const char* gw) {
    run(fmt::format("ip -n {} link add {} type veth peer name eth0 netns {}", r, port, m));
    run(fmt::format("ip -n {} link set {} master lan up", r, port));
    run(fmt::format("ip -n {} addr add {}/24 dev eth0", m, ip));
    run(fmt::format("ip -n {} link set eth0 up", m));
    run(fmt::format("ip -n {} route add default via {}", m, gw));
  }
  std::vector<std::string> made_;
};

// Moves the calling thread into a named network namespace; sockets it makes from then on live there.
void enter(const std::string& ns) {
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
  close(fd);
}

// Runs a task on an io_context of its own, on a thread inside `ns`.
template <typename T>
std::thread run_in(const std::string& ns, std::function<base::Task<T>()> make, std::promise<T>& out) {
  return std::thread([ns, make, &out] {
    try {
      enter(ns);
      asio::io_context io;
      asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
        if (e) out.set_exception(e);
        else out.set_value(std::move(v));
      });
      io.run();
    } catch (...) {
      out.set_exception(std::current_exception());
    }
  });
}

struct Result {
  std::string error;  // empty on success
  bool relayed = false;
  bool tunnel = false;
  std::string got;  // what came over the connection
};

Result failed(std::string why) {
  base::log::info("[test] {}", why);
  Result r;
  r.error = std::move(why);
  return r;
}

// The lab on the wan with a TLS listener whose certificate a test authority issued.
tools::LabConfig lab_on(const char* host, const testcerts::Issued& cert) {
  tools::LabConfig c;
  c.host = host;
  c.tls_cert_chain_pem = cert.cert_pem;
  c.tls_key_pem = cert.key_pem;
  return c;
}

std::shared_ptr<core::TlsConfig> trusting(const testcerts::Authority& ca) {
  auto pem = ca.pem();
  std::string_view pems[] = {pem};
  auto anchors = core::TrustAnchors::from_pem(pems);
  if (!anchors) throw std::runtime_error(anchors.error().message());
  auto cfg = core::client_tls_config(*anchors);
  if (!cfg) throw std::runtime_error(cfg.error().message());
  return *cfg;
}

}  // namespace

class RouteNetns : public ::testing::TestWithParam<Scenario> {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    remove_stale();
  }

  // Namespaces of an earlier run that died before it could remove them.
  static void remove_stale() {
    FILE* p = popen("ip netns list", "r");
    if (!p) return;
    char line[256];
    std::vector<std::string> stale;
    while (fgets(line, sizeof line, p)) {
      std::string name(line, strcspn(line, " \n"));
      if (!name.starts_with("tlr") || name.size() < 5) continue;
      auto digits = name.substr(3, name.size() - 4);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      if (access(("/proc/" + digits).c_str(), F_OK) != 0) stale.push_back(name);
    }
    pclose(p);
    for (const auto& n : stale) sh("ip netns del " + n);
  }
};

TEST_P(RouteNetns, OpensTheExpectedRoute) {
  const Scenario& s = GetParam();
  Topology topo(s);

  // Not a loopback name: the links use TLS, on the port above.
  testcerts::Authority ca;
  tools::Lab lab(lab_on("203.0.113.1", ca.issue("IP:203.0.113.1")));
  std::thread([&] {
    enter(topo.wan);
    ASSERT_TRUE(lab.start());
  }).join();
  auto server = fmt::format("203.0.113.1:{}", lab.port());

  core::route::punch::Timings t;
  t.punch_limit = 2s;
  t.relay_answer = 3s;
  t.tls = trusting(ca);
  auto host_key = proto::SigningKey::generate();
  auto viewer_key = proto::SigningKey::generate();
  d::ConnectTrace trace;
  std::promise<std::uint64_t> id_promise;
  auto id_future = id_promise.get_future();

  std::promise<Result> host_out, viewer_out;
  auto host_thread = run_in<Result>(
      topo.host,
      [&]() -> base::Task<Result> {
        Result r;
        auto rv = co_await core::Rendezvous::lookup(server);
        if (!rv) co_return failed(rv.error().message());
        auto standing = co_await core::route::host::server_connect(*rv, t);
        if (!standing) co_return failed(standing.error().message());
        auto id = co_await core::route::host::register_(*standing, host_key, t);
        if (!id) co_return failed(id.error().message());
        id_promise.set_value(*id);
        auto m = co_await core::route::host::expect_server(*standing, 30s);
        if (!m || !m->get_if<proto::ServerToPeer::Incoming>()) co_return failed("no incoming");
        auto opened = co_await core::route::host::open_direct("netns", *rv, host_key,
                                                       m->get_if<proto::ServerToPeer::Incoming>()->token, t);
        if (!opened) co_return failed(opened.error().message());
        r.relayed = opened->relayed;
        r.tunnel = opened->endpoint.local_address().port() == 0;
        auto stream = co_await opened->connection.accept_bi();
        if (!stream) co_return failed(stream.error().message());
        std::array<std::uint8_t, 4> buf{};
        if (auto rd = co_await stream->read_exact(buf); !rd) co_return failed(rd.error().message());
        r.got.assign(buf.begin(), buf.end());
        const std::uint8_t pong[] = {'p', 'o', 'n', 'g'};
        if (auto w = co_await stream->write_all(pong); !w) co_return failed(w.error().message());
        co_await opened->connection.closed();
        co_return r;
      },
      host_out);

  auto viewer_thread = run_in<Result>(
      topo.viewer,
      [&]() -> base::Task<Result> {
        Result r;
        // The host registers first; its ID is what the viewer asks for.
        auto id = co_await asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> base::Task<std::uint64_t> {
              for (int i = 0; id_future.wait_for(0s) != std::future_status::ready; ++i) {
                if (i == 1500) co_return 0;  // 30 s: the host never registered
                asio::steady_timer w(co_await asio::this_coro::executor, 20ms);
                co_await w.async_wait(asio::use_awaitable);
              }
              co_return id_future.get();
            },
            asio::use_awaitable);
        if (id == 0) co_return failed("no host registered");
        auto opened = co_await core::route::viewer::open_direct(server, id, viewer_key, trace, core::route::viewer::Fallback{}, t);
        if (!opened) co_return failed(opened.error().message());
        r.relayed = opened->relayed;
        r.tunnel = opened->endpoint.local_address().port() == 0;
        auto stream = co_await opened->connection.open_bi();
        if (!stream) co_return failed(stream.error().message());
        const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
        if (auto w = co_await stream->write_all(ping); !w) co_return failed(w.error().message());
        std::array<std::uint8_t, 4> buf{};
        if (auto rd = co_await stream->read_exact(buf); !rd) co_return failed(rd.error().message());
        r.got.assign(buf.begin(), buf.end());
        opened->connection.close();
        co_return r;
      },
      viewer_out);

  auto hf = host_out.get_future();
  auto vf = viewer_out.get_future();
  bool done = hf.wait_for(90s) == std::future_status::ready && vf.wait_for(90s) == std::future_status::ready;
  if (!done) {
    // Unblock both sides before the namespaces go: stopping the lab ends their links.
    lab.stop();
  }
  host_thread.join();
  viewer_thread.join();
  ASSERT_TRUE(done) << "the meeting did not finish in time";
  auto h = hf.get();
  auto v = vf.get();
  ASSERT_EQ(h.error, "");
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(h.got, "ping");
  EXPECT_EQ(v.got, "pong");
  EXPECT_EQ(v.relayed, s.relayed);
  EXPECT_EQ(h.relayed, s.relayed);
  EXPECT_EQ(v.tunnel, s.tunnel);
  EXPECT_EQ(h.tunnel, s.tunnel);
  auto report = trace.finish("ok");
  ASSERT_TRUE(report);
  EXPECT_EQ(d::route_name(report->route), s.route);
}

INSTANTIATE_TEST_SUITE_P(
    Nat, RouteNetns,
    ::testing::Values(Scenario{"PlainMasquerade", false, false, false, "direct", false, false},
                      Scenario{"OneLan", true, false, false, "lan", false, false},
                      Scenario{"RandomPorts", false, true, false, "relay", true, false},
                      Scenario{"UdpDropped", false, false, true, "relay", true, true}),
    [](const auto& i) { return std::string(i.param.name); });
