// QUIC datagrams and a stream between two endpoints on loopback UDP, with plain UDP as the
// reference. Prints its figures; the goal for datagrams is at least 60,000 per second.
//
// Datagrams: delivered per second, counted at the receiver, only those whose payload checks
// out. The reference is a plain UDP loop on the same loopback (sendmmsg on one thread,
// recvmmsg on another, the same payloads and the same check). The two take turns in rounds of
// the same length, so a change in the machine's load weighs on both alike. QUIC packs several
// small datagrams into one packet, plain UDP sends each in its own. The QUIC host and viewer
// each run on a program of their own (bench/two_programs.hpp), as they do in two processes.
//
// Usage: quic_bench [rounds per size (5)] [round length in ms (1000)] [stream MiB (256)]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "bench/two_programs.hpp"
#include "core/net/transport.hpp"

using namespace std::chrono_literals;
using core::transport::udp;
using bench::loopback_socket;
using base::operator&&;
using base::operator||;
using Clock = std::chrono::steady_clock;

namespace {

// A datagram tells its index in its first 4 bytes; every other byte follows from it.
void fill_numbered(std::uint8_t* p, std::uint32_t i, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
  for (std::size_t k = 0; k < 4 && k < n; ++k) p[k] = static_cast<std::uint8_t>(i >> (8 * k));
}

bool check_numbered(const std::uint8_t* p, std::size_t n, std::size_t want) {
  if (n != want || n < 4) return false;
  std::uint32_t i = 0;
  for (std::size_t k = 0; k < 4; ++k) i |= static_cast<std::uint32_t>(p[k]) << (8 * k);
  for (std::size_t k = 4; k < n; ++k)
    if (p[k] != static_cast<std::uint8_t>(i * 31 + k * 7)) return false;
  return true;
}

// One side's figures over its rounds.
struct Tally {
  std::uint64_t sent = 0, good = 0, late = 0, bad = 0;  // late: good, but after the round
  std::uint64_t dropped = 0;  // QUIC: acknowledged, then dropped in front of the reader (quic::Stats)
  double seconds = 0;
  Tally& operator+=(const Tally& o) {
    sent += o.sent;
    dropped += o.dropped;
    good += o.good;
    late += o.late;
    bad += o.bad;
    seconds += o.seconds;
    return *this;
  }
  [[nodiscard]] double rate() const { return seconds > 0 ? static_cast<double>(good) / seconds : 0; }
  // Sent but never delivered, in per cent.
  [[nodiscard]] double lost() const {
    return sent ? 100.0 * static_cast<double>(sent - std::min(sent, good + late + bad)) / static_cast<double>(sent) : 0;
  }
};

base::Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The viewer sends for `length`; the host counts what arrives within it. Then both wait until
// what is still on its way has arrived, so the next round starts clean. Runs on the host's
// program; the sending runs on the viewer's.
base::Task<Tally> quic_round(bench::QuicPair& p, asio::io_context& viewer, std::size_t size, Clock::duration length) {
  Tally t;
  const auto dropped_before = p.hc.stats().datagrams_dropped_in;
  auto start = Clock::now();
  auto end = start + length;
  auto writer = [&]() -> base::Task<void> {
    for (std::uint32_t i = 0; Clock::now() < end; ++i) {
      std::vector<std::uint8_t> d(size);
      fill_numbered(d.data(), i, size);
      if (co_await p.vc.send_datagram(std::move(d)) != core::quic::DatagramOutcome::sent)
        throw std::runtime_error("datagram refused");
      ++t.sent;
    }
  };
  auto reader = [&]() -> base::Task<void> {
    for (;;) {
      auto d = co_await p.hc.read_datagram();
      if (!d) throw std::runtime_error(d.error().message());
      bool ok = check_numbered(d->data(), d->size(), size);
      if (!ok)
        ++t.bad;
      else if (Clock::now() >= end)
        ++t.late;
      else
        ++t.good;
    }
  };
  auto drain = [&]() -> base::Task<void> {
    co_await writer();
    while (p.vc.datagram_send_buffer_space() < (4u << 20)) co_await sleep_for(1ms);
    co_await sleep_for(100ms);
  };
  auto sending = base::run_on(asio::make_strand(viewer), drain());
  co_await (std::move(sending) || reader());
  t.dropped = p.hc.stats().datagrams_dropped_in - dropped_before;
  t.seconds = std::chrono::duration<double>(length).count();
  co_return t;
}

// ---- plain UDP ----

// A sender and a receiver on two loopback sockets, alive for all rounds of one size.
class UdpLoop {
public:
  UdpLoop() : a_(loopback_socket(io_)), b_(loopback_socket(io_)) {
    timeval tv{0, 20'000};  // the receiver looks at the clock at least this often
    setsockopt(b_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  Tally round(std::size_t size, Clock::duration length) {
    Tally t;
    auto start = Clock::now();
    auto end = start + length;
    std::atomic<bool> sending{true};
    {
      base::Thread receiver("bench-udp-rx", [&] {
        constexpr std::size_t batch = 64, slot = 2048;
        std::vector<std::uint8_t> buf(batch * slot);
        mmsghdr msgs[batch];
        iovec iov[batch];
        auto quiet_since = Clock::now();
        for (;;) {
          for (std::size_t k = 0; k < batch; ++k) {
            iov[k] = {buf.data() + k * slot, slot};
            msgs[k] = {};
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
          }
          int r = ::recvmmsg(b_.native_handle(), msgs, batch, MSG_WAITFORONE, nullptr);
          auto now = Clock::now();
          if (r <= 0) {
            // Done once the sender has stopped and nothing came for a while.
            if (!sending && now - quiet_since > 100ms) break;
            continue;
          }
          quiet_since = now;
          for (int k = 0; k < r; ++k) {
            if (!check_numbered(buf.data() + static_cast<std::size_t>(k) * slot, msgs[k].msg_len, size))
              ++t.bad;
            else if (now >= end)
              ++t.late;
            else
              ++t.good;
          }
        }
      });
      constexpr std::size_t batch = 64;
      std::vector<std::uint8_t> buf(batch * size);
      mmsghdr msgs[batch];
      iovec iov[batch];
      auto to = b_.local_endpoint();
      for (std::uint32_t i = 0; Clock::now() < end;) {
        for (std::size_t k = 0; k < batch; ++k) {
          fill_numbered(buf.data() + k * size, i + static_cast<std::uint32_t>(k), size);
          iov[k] = {buf.data() + k * size, size};
          msgs[k] = {};
          msgs[k].msg_hdr.msg_name = to.data();
          msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
        }
        int r = ::sendmmsg(a_.native_handle(), msgs, batch, 0);
        if (r > 0) {
          i += static_cast<std::uint32_t>(r);
          t.sent += static_cast<std::uint64_t>(r);
        }
      }
      sending = false;
    }  // the receiver is joined here
    t.seconds = std::chrono::duration<double>(length).count();
    return t;
  }

private:
  asio::io_context io_;  // only to own the sockets; never run
  udp::socket a_, b_;
};

// ---- stream ----

// Runs on the host's program, the writing on the viewer's.
base::Task<double> stream(bench::QuicPair& p, asio::io_context& viewer, std::size_t total) {
  auto t0 = Clock::now();
  auto writer = [&]() -> base::Task<void> {
    auto s = co_await p.vc.open_bi();
    if (!s) throw std::runtime_error(s.error().message());
    std::vector<std::uint8_t> chunk(1u << 20, 7);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) (void)co_await s->write_all(chunk);
    (void)s->finish();
    std::vector<std::uint8_t> ack(1);
    (void)co_await s->read_some(ack);
  };
  std::size_t got = 0;
  auto reader = [&]() -> base::Task<void> {
    auto s = co_await p.hc.accept_bi();
    if (!s) throw std::runtime_error(s.error().message());
    std::vector<std::uint8_t> buf(1u << 20);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    std::vector<std::uint8_t> ack(1, 1);
    (void)co_await s->write_all(ack);
    (void)s->finish();
  };
  auto writing = base::run_on(asio::make_strand(viewer), writer());
  co_await (std::move(writing) && reader());
  if (got != total) throw std::runtime_error("stream came short");
  co_return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto length = std::chrono::milliseconds(argc > 2 ? std::max(100, std::atoi(argv[2])) : 1000);
  std::size_t stream_mib = argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))) : 256;

  bench::Program host("bench-host"), viewer("bench-viewer");
  int status = 0;
  try {
    auto pair = bench::connect_on_loopback(host, viewer);
    std::printf("datagrams: %d rounds of %lld ms per side, QUIC and plain UDP taking turns\n", rounds,
                static_cast<long long>(length.count()));
    for (std::size_t size : {100u, 1000u}) {
      Tally quic, plain;
      UdpLoop loop;
      for (int r = 0; r < rounds; ++r) {
        quic += bench::block_on(host.io, quic_round(pair, viewer.io, size, length));
        plain += loop.round(size, length);
      }
      std::printf("  %4zu bytes: QUIC %8.0f delivered/s (%.1f %% lost, %llu bad, %llu dropped before the reader) | UDP "
                  "%8.0f delivered/s (%.1f %% lost, %llu bad) | QUIC/UDP %.2f\n",
                  size, quic.rate(), quic.lost(), static_cast<unsigned long long>(quic.bad),
                  static_cast<unsigned long long>(quic.dropped), plain.rate(), plain.lost(),
                  static_cast<unsigned long long>(plain.bad), plain.rate() > 0 ? quic.rate() / plain.rate() : 0.0);
      if (quic.bad || plain.bad) status = 1;
    }
    double bps = bench::block_on(host.io, stream(pair, viewer.io, stream_mib << 20));
    auto st = pair.vc.stats();
    std::printf("stream of %zu MiB: %.1f MB/s (rtt %.3f ms, cwnd %llu bytes)\n", stream_mib, bps / 1e6,
                std::chrono::duration<double, std::milli>(st.rtt).count(), static_cast<unsigned long long>(st.cwnd));
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    status = 1;
  }
  return status;
}
