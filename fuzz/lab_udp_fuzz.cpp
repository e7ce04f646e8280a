// rendezvous-lab's handling of datagrams from anyone: punch-packet probes, relay probes and
// relayed traffic. The first two bytes choose the sender's port; the rest is the datagram.
//
// Before the first input the lab is given state for datagrams to meet, through its own links
// on loopback: host A registered and standing; viewer B's introduction to A answered by A and
// waiting for both sides' probes; and a UDP relay for that token, proven by both sides, with a
// route between ports 40000 (viewer) and 40001 (host). The token is the same on every run (the
// process's random bytes come from a fixed seed), so seeds can carry it: see
// fuzz/corpus/lab_udp. Relayed datagrams are dropped at the lab (its drop switch) rather than
// sent on to whichever loopback port an input names.
#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/asio.hpp"
#include "proto/frame.hpp"
#include "proto/id.hpp"
#include "proto/keys.hpp"
#include "proto/rendezvous.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

using asio::ip::tcp;
using proto::PeerToServer;
using proto::ServerToPeer;
using proto::codec::Bytes;

// ---- random bytes from a fixed seed -------------------------------------------------------

std::atomic<std::uint64_t> draws{0};

void fixed_buf(void* out, std::size_t n) {
  std::array<unsigned char, randombytes_SEEDBYTES> seed{};
  const std::uint64_t draw = draws++;
  std::memcpy(seed.data(), &draw, sizeof draw);
  randombytes_buf_deterministic(out, n, seed.data());
}
std::uint32_t fixed_random() {
  std::uint32_t v = 0;
  fixed_buf(&v, sizeof v);
  return v;
}
const char* fixed_name() { return "fuzz-fixed"; }

randombytes_implementation fixed_randomness{fixed_name, fixed_random, nullptr, nullptr, fixed_buf, nullptr};

// ---- a blocking client link -----------------------------------------------------------------

class Client {
public:
  Client(asio::io_context& io, std::uint16_t port) : s_(io) {
    s_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  }
  void send(const PeerToServer& msg) {
    auto body = proto::codec::encode(msg);
    auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
    Bytes f(prefix.begin(), prefix.end());
    f.insert(f.end(), body.begin(), body.end());
    asio::write(s_, asio::buffer(f));
  }
  template <typename T>
  T expect() {
    std::array<std::uint8_t, 4> prefix{};
    asio::read(s_, asio::buffer(prefix));
    const std::uint32_t len = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 |
                              std::uint32_t(prefix[2]) << 16 | std::uint32_t(prefix[3]) << 24;
    if (len > proto::frame::server_limit) __builtin_trap();
    Bytes body(len);
    asio::read(s_, asio::buffer(body));
    auto msg = ServerToPeer::decode(body, proto::frame::server_limit);
    if (!msg || !msg->is<T>()) __builtin_trap();
    return *msg->get_if<T>();
  }
  // Answers the challenge that comes next with a proof by `key`.
  void prove(const proto::SigningKey& key) {
    auto c = expect<ServerToPeer::Challenge>();
    send(PeerToServer::Proof{proto::id::sign_registration(key, c.nonce)});
  }

private:
  tcp::socket s_;
};

proto::SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return proto::SigningKey::from_seed(seed);
}

constexpr std::uint16_t viewer_relay_port = 40000, host_relay_port = 40001;

std::vector<std::uint8_t> punch(std::uint8_t kind, std::uint8_t role, const proto::Token& token) {
  std::vector<std::uint8_t> p{0x00, 0x51, 0x5A, 0x31, kind, role};
  p.insert(p.end(), token.begin(), token.end());
  return p;
}

// The lab and the client links that hold its state; made after spdlog's registry, so destroyed
// (the lab stopped and joined) before it.
struct Seeded {
  asio::io_context io;
  std::unique_ptr<tools::Lab> lab;
  std::vector<std::unique_ptr<Client>> links;

  Seeded() {
    if (randombytes_set_implementation(&fixed_randomness) != 0) __builtin_trap();
    spdlog::set_level(spdlog::level::off);
    tools::LabConfig cfg;
    cfg.token_lifetime = std::chrono::hours(24 * 30);
    cfg.probe_wait = std::chrono::hours(24);        // the introduction waits for probes
    cfg.ping_interval = std::chrono::hours(24);     // the host's link stays standing
    cfg.wait_limit = std::chrono::seconds(60);
    cfg.drop_relay_traffic = true;
    lab = std::make_unique<tools::Lab>(cfg);
    if (!lab->start()) __builtin_trap();
    const auto port = lab->port();
    const auto host = key_from(0xA1), viewer = key_from(0xB2);

    auto& h = link(port);
    h.send(PeerToServer::Hello{proto::protocol_version, host.public_key()});
    h.prove(host);
    const auto id = h.expect<ServerToPeer::Registered>().id;

    auto& v = link(port);
    v.send(PeerToServer::ConnectV2{proto::protocol_version, id, {"10.0.0.5:4000"}, viewer.public_key()});
    v.prove(viewer);
    const auto token = v.expect<ServerToPeer::Token>().token;
    if (h.expect<ServerToPeer::Incoming>().token != token) __builtin_trap();
    link(port).send(PeerToServer::Answer{token, {"10.0.0.6:5000"}});

    auto& rv = link(port);
    rv.send(PeerToServer::Relay{token, 0, std::nullopt});
    rv.prove(viewer);
    auto& rh = link(port);
    rh.send(PeerToServer::Relay{token, 1, std::nullopt});
    rh.prove(host);
    lab->take_datagram(punch(4, 0, token), viewer_relay_port);
    lab->take_datagram(punch(4, 1, token), host_relay_port);
    rv.expect<ServerToPeer::RelayReady>();
    rh.expect<ServerToPeer::RelayReady>();
    if (lab->introductions() != 1) __builtin_trap();
  }

  Client& link(std::uint16_t port) { return *links.emplace_back(std::make_unique<Client>(io, port)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Seeded seeded;
  if (size < 2) return 0;
  auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  seeded.lab->take_datagram(std::span<const std::uint8_t>(data + 2, size - 2), port);
  return 0;
}
