// Datagram sealing and opening of 1,420-byte datagrams against libsodium's raw
// ChaCha20-Poly1305 on the same bytes, measured in the same run: each round times the raw side
// and ours once, the one that goes first alternating from round to round, and the best round of
// each counts. Every seal and every open is checked, and every opened plaintext is compared
// with what was sealed; the bench stops with an error on any failure. Prints throughput and the ratio of
// each path to its raw reference (goal: at least 0.9).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/rounds.hpp"
#include "proto/secure.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t size = 1420;
constexpr int batch = 4096;
constexpr int rounds = 15;

[[noreturn]] void die(const char* what, int i) {
  std::fprintf(stderr, "secure_bench: %s (datagram %d)\n", what, i);
  std::exit(1);
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  proto::secure::Key key;
  randombytes_buf(key.data(), key.size());
  Bytes plain(size);
  randombytes_buf(plain.data(), plain.size());

  // Sealing: raw into one reused buffer, ours into a fresh datagram each time.
  Bytes raw_out(8 + size + 16);
  Bytes last_sealed;
  auto [raw_seal, seal] = bench::alternate(rounds,
      [&] {
        for (int i = 0; i < batch; ++i) {
          auto nonce = proto::secure::nonce_for(static_cast<std::uint64_t>(i));
          unsigned long long n = 0;
          if (crypto_aead_chacha20poly1305_ietf_encrypt(raw_out.data() + 8, &n, plain.data(), plain.size(), nullptr,
                                                        0, nullptr, nonce.data(), key.data()) != 0 ||
              n != size + 16)
            die("raw seal failed", i);
        }
      },
      [&] {
        proto::secure::DatagramSealer sealer(key);
        for (int i = 0; i < batch; ++i) {
          auto d = sealer.seal(plain);
          if (!d || d->size() != 8 + size + 16) die("seal failed", i);
          if (i == batch - 1) last_sealed = std::move(*d);
        }
      });
  // The two sides wrote the same bytes (same key, same counter).
  if (std::memcmp(raw_out.data() + 8, last_sealed.data() + 8, size + 16) != 0) die("the two seals differ", batch - 1);

  // Datagrams to open: one batch of consecutive sequence numbers.
  std::vector<Bytes> sealed;
  proto::secure::DatagramSealer sealer(key);
  for (int i = 0; i < batch; ++i) {
    auto d = sealer.seal(plain);
    if (!d) die("seal failed", i);
    sealed.push_back(std::move(*d));
  }

  // Opening: raw into one reused buffer, ours through a fresh opener per batch (each datagram
  // opens once per opener; its creation is counted). Both sides compare every plaintext with
  // what was sealed, at the same cost to each.
  Bytes raw_opened(size);
  auto [raw_open, open] = bench::alternate(rounds,
      [&] {
        for (int i = 0; i < batch; ++i) {
          auto nonce = proto::secure::nonce_for(static_cast<std::uint64_t>(i));
          unsigned long long n = 0;
          const auto& d = sealed[static_cast<std::size_t>(i)];
          if (crypto_aead_chacha20poly1305_ietf_decrypt(raw_opened.data(), &n, nullptr, d.data() + 8, d.size() - 8,
                                                        nullptr, 0, nonce.data(), key.data()) != 0 ||
              n != size)
            die("raw open failed", i);
          if (std::memcmp(raw_opened.data(), plain.data(), size) != 0) die("raw open gave other bytes", i);
        }
      },
      [&] {
        auto opener = proto::secure::opener(key);
        for (int i = 0; i < batch; ++i) {
          auto p = opener.open(sealed[static_cast<std::size_t>(i)]);
          if (!p) die("open failed", i);
          if (p->size() != size || std::memcmp(p->data(), plain.data(), size) != 0) die("open gave other bytes", i);
        }
      });

  auto mbps = [](double s) { return double(batch) * size / s / 1e6; };
  std::printf("datagram seal %zu B: %8.1f MB/s   raw %8.1f MB/s   ratio %.3f\n", size, mbps(seal), mbps(raw_seal),
              raw_seal / seal);
  std::printf("datagram open %zu B: %8.1f MB/s   raw %8.1f MB/s   ratio %.3f\n", size, mbps(open), mbps(raw_open),
              raw_open / open);
  return 0;
}
