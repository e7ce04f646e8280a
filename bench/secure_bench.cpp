// Datagram sealing and opening of 1,420-byte datagrams against libsodium's raw
// ChaCha20-Poly1305 on the same bytes, measured in the same run. Prints throughput and the
// ratio of each path to its raw reference (goal: at least 0.9).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "proto/secure.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t size = 1420;
constexpr int batch = 4096;
constexpr int rounds = 7;

template <typename F>
double best_seconds(F&& f) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

volatile std::uint8_t sink;

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  proto::secure::Key key;
  randombytes_buf(key.data(), key.size());
  std::vector<std::uint8_t> plain(size);
  randombytes_buf(plain.data(), plain.size());

  // Raw sealing into a preallocated buffer.
  std::vector<std::uint8_t> out(8 + size + 16);
  double raw_seal = best_seconds([&] {
    for (std::uint64_t i = 0; i < batch; ++i) {
      auto nonce = proto::secure::nonce_for(i);
      unsigned long long n = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 8, &n, plain.data(), plain.size(), nullptr, 0, nullptr,
                                                nonce.data(), key.data());
      sink = out[8];
    }
  });

  double seal = best_seconds([&] {
    proto::secure::DatagramSealer sealer(key);
    for (int i = 0; i < batch; ++i) {
      auto d = sealer.seal(plain);
      sink = (*d)[8];
    }
  });

  // Datagrams to open: one batch of consecutive sequence numbers.
  std::vector<std::vector<std::uint8_t>> sealed;
  proto::secure::DatagramSealer sealer(key);
  for (int i = 0; i < batch; ++i) sealed.push_back(*sealer.seal(plain));

  std::vector<std::uint8_t> opened(size);
  double raw_open = best_seconds([&] {
    for (std::uint64_t i = 0; i < batch; ++i) {
      auto nonce = proto::secure::nonce_for(i);
      unsigned long long n = 0;
      const auto& d = sealed[i];
      int rc = crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &n, nullptr, d.data() + 8, d.size() - 8,
                                                         nullptr, 0, nonce.data(), key.data());
      sink = static_cast<std::uint8_t>(opened[0] + rc);
    }
  });

  // A fresh opener per batch (each datagram opens once); its creation is counted.
  double open = best_seconds([&] {
    auto opener = proto::secure::opener(key);
    for (int i = 0; i < batch; ++i) {
      auto p = opener.open(sealed[static_cast<std::size_t>(i)]);
      sink = (*p)[0];
    }
  });

  auto mbps = [](double s) { return double(batch) * size / s / 1e6; };
  std::printf("datagram seal %zu B: %8.1f MB/s   raw %8.1f MB/s   ratio %.3f\n", size, mbps(seal), mbps(raw_seal),
              raw_seal / seal);
  std::printf("datagram open %zu B: %8.1f MB/s   raw %8.1f MB/s   ratio %.3f\n", size, mbps(open), mbps(raw_open),
              raw_open / open);
  return 0;
}
