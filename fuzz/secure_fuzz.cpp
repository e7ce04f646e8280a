// Arbitrary bytes where the peer's handshake frames and sealed datagrams arrive. The first
// byte picks the reader: viewer hello, host hello, SPAKE2 message, or a run of datagrams.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/secure.hpp"
#include "proto/spake2.hpp"

namespace {

proto::secure::Key fixed_key() {
  proto::secure::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

void fixed_random(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto h = proto::secure::decode_viewer_hello(in);
      if (h) {
        // What decodes re-encodes to the bytes it came from (less anything after it).
        auto again = proto::secure::decode_viewer_hello(proto::secure::encode_viewer_hello(*h));
        if (!again || again->name != h->name || again->signature != h->signature) __builtin_trap();
      }
      break;
    }
    case 1: {
      auto h = proto::secure::decode_host_hello(in);
      if (h.has_value() != (in.size() >= 96)) __builtin_trap();
      break;
    }
    case 2: {
      static const std::uint8_t pw[] = {'p', 'w'};
      auto s = proto::spake2::Spake2::start(proto::spake2::Side::B, pw, {}, {}, fixed_random);
      if (s) (void)s->finish(in);
      break;
    }
    default: {
      // Datagrams separated by their 2-byte big-endian lengths; sealed ones mixed in so the
      // window moves.
      static const auto key = fixed_key();
      auto opener = proto::secure::opener(key);
      proto::secure::DatagramSealer sealer(key);
      while (in.size() >= 2) {
        std::size_t n = std::size_t(in[0]) << 8 | in[1];
        in = in.subspan(2);
        n = std::min(n, in.size());
        auto d = in.first(n);
        in = in.subspan(n);
        (void)opener.open(d);
        if (n % 3 == 0) {
          sealer = proto::secure::DatagramSealer(key, n * 97);
          auto sealed = sealer.seal(d);
          if (sealed) (void)opener.open(*sealed);
        }
      }
    }
  }
  return 0;
}
