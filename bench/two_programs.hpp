// The two sides of a session for the transport benches, as two programs on one machine: each
// has a runtime of its own (two threads) and a blocking pool, as the host and the viewer have in
// their processes, and a QUIC connection joins them on loopback UDP. A side's work runs on its
// own program, so the two never queue behind each other as they would on one runtime.
#pragma once

#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/asio.hpp"
#include "base/thread.hpp"
#include "core/net/quic.hpp"
#include "core/net/transport.hpp"

namespace bench {

struct Program {
  explicit Program(const char* name) {
    for (int i = 0; i < 2; ++i) runners.emplace_back(name, [this] { io.run(); });
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    work.reset();
    io.stop();
    runners.clear();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<base::Thread> runners;
  asio::thread_pool pool{2};
};

// Runs `task` on `io` and waits for its result.
template <typename T>
T block_on(asio::io_context& io, base::Task<T> task) {
  return asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future).get();
}

// The host's part and the viewer's part of one exchange, each on its own program; gives the
// host part's result once both have ended.
template <typename HostPart, typename ViewerPart>
auto on_both(Program& host, HostPart host_part, Program& viewer, ViewerPart viewer_part) {
  auto hosting = asio::co_spawn(asio::make_strand(host.io), std::move(host_part), asio::use_future);
  block_on(viewer.io, std::move(viewer_part));
  return hosting.get();
}

inline core::transport::udp::socket loopback_socket(asio::io_context& io) {
  core::transport::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
  core::transport::roomy_buffers(s);
  return s;
}

// A host endpoint on `host`, a viewer endpoint on `viewer`, and the connection between them.
struct QuicPair {
  core::quic::Endpoint host, viewer;
  core::quic::Connection hc, vc;
};

inline QuicPair connect_on_loopback(Program& host, Program& viewer) {
  auto hs = std::make_shared<core::transport::UdpDatagrams>(loopback_socket(host.io));
  auto vs = std::make_shared<core::transport::UdpDatagrams>(loopback_socket(viewer.io));
  auto he = core::transport::host_endpoint_on(hs, host.io.get_executor());
  auto ve = core::transport::viewer_endpoint_on(vs, viewer.io.get_executor());
  if (!he || !ve) throw std::runtime_error("no QUIC endpoint");
  auto accepting = asio::co_spawn(asio::make_strand(host.io), core::transport::host_accept(*he), asio::use_future);
  auto vc = block_on(viewer.io, core::transport::viewer_connect(*ve, hs->local_endpoint()));
  auto hc = accepting.get();
  if (!hc || !vc) throw std::runtime_error("QUIC connect failed");
  return QuicPair{std::move(*he), std::move(*ve), std::move(*hc), std::move(*vc)};
}

}  // namespace bench
