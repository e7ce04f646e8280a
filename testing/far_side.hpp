// The far side the core's tests talk to, one rig for both roles. What both share is here:
// rendezvous-lab on 127.0.0.1, the test's io threads, a virtual clock for the side under test
// (watched, so that the test moves it once that side waits), route timings on real time, the
// password of the handshake and the sealed frames of the session stream. On top of it:
// far_side_host.hpp, a scripted host that viewer::connect reaches, for the viewer's tests; and
// far_side_viewer.hpp, scripted viewers that visit a host started with host::start, for the
// host's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/thread.hpp"
#include "core/net/quic.hpp"
#include "core/route/punch.hpp"
#include "core/route/tests/loopback_lab.hpp"
#include "core/session/stream_io.hpp"
#include "proto/codec.hpp"
#include "proto/secure.hpp"
#include "proto/session.hpp"
#include "testing/watched_clock.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace viewer_test {

using namespace std::chrono_literals;
using proto::HostMsg;
using proto::ViewerMsg;

using tl_test::WatchedClock;
template <typename P>
bool eventually(P p, std::chrono::seconds limit = 60s) {
  return tl_test::eventually(p, limit);
}

// Route timings on real time, with a short punch (loopback needs none of its patience).
inline core::route::punch::Timings real_timings() { return route_test::loopback_timings(); }

// The password of the handshake's password step.
inline std::optional<base::SecretBytes> password_bytes(const std::optional<std::string>& password) {
  if (!password) return std::nullopt;
  return base::SecretBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password->data()), password->size()));
}

// Seals `m` and writes it on the session stream as one frame.
template <typename Msg>
base::Task<base::Status> send_sealed(core::quic::Stream& stream, proto::secure::SecureSender& sender, const Msg& m) {
  auto bytes = proto::codec::encode(m);
  auto sealed = sender.seal(bytes);
  if (!sealed) co_return base::fail(std::move(sealed).error());
  auto framed = core::stream_io::QuicFrames::framed(*sealed);
  auto writing = stream.write_all(framed);
  co_return co_await std::move(writing);
}

// The next message on the session stream, opened and decoded; a failure once the stream has
// ended or a frame does not open or decode.
template <typename Msg>
base::Task<base::Result<Msg>> read_sealed(core::quic::Stream& stream, proto::secure::SecureReceiver& receiver) {
  core::stream_io::QuicFrames io(stream);
  auto reading = io.read(proto::secure::stream_limit);
  auto frame = co_await std::move(reading);
  if (!frame) co_return base::fail(std::move(frame).error());
  auto plain = receiver.open(*frame);
  if (!plain) co_return base::fail(std::move(plain).error());
  co_return Msg::decode(*plain);
}

// The surroundings of the side under test: the lab, three io threads and the clocks. The lab
// pings on virtual time.
class FarSide {
public:
  base::VirtualClock vclock;
  WatchedClock clock{vclock};
  tools::Lab lab{route_test::virtual_ping_lab()};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<base::Thread> threads;

  explicit FarSide(const char* thread_name) {
    EXPECT_TRUE(lab.start());
    for (int i = 0; i < 3; ++i) threads.emplace_back(thread_name, [this] { io.run(); });
  }
  ~FarSide() { stop_io(); }
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

  [[nodiscard]] std::string server() const { return fmt::format("127.0.0.1:{}", lab.port()); }

protected:
  // Stops the io threads and joins them; the owner calls it once what runs there is told to end.
  void stop_io() {
    work.reset();
    io.stop();
    threads.clear();
  }
};

}  // namespace viewer_test
