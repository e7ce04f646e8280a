// The sealed session stream's receiver from untrusted bytes: its framing (4-byte little-endian
// lengths up to the stream limit), its buffer that keeps partial frames across reads, and its
// opening of each body. Byte 0 sets the size of each read; byte 1 picks the input's form:
//   - even: the rest arrives as it is;
//   - odd: the rest is a run of messages, each a 2-byte big-endian length and that many bytes,
//     which are sealed and framed as a sender would, so that the receiver must give back
//     exactly those messages, in order, and then the end of the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/byte_feed.hpp"
#include "proto/frame.hpp"
#include "proto/secure.hpp"

namespace {

proto::secure::Key fixed_key() {
  proto::secure::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const auto key = fixed_key();
  std::size_t chunk = 1 + data[0] * 64u;
  bool sealed = data[1] & 1;
  std::span<const std::uint8_t> in(data + 2, size - 2);

  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<std::uint8_t> stream;
  if (sealed) {
    proto::secure::SecureSender sender(key);
    while (in.size() >= 2) {
      std::size_t n = std::min<std::size_t>(std::size_t(in[0]) << 8 | in[1], in.size() - 2);
      messages.emplace_back(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(2 + n);
      auto body = sender.seal(messages.back());
      if (!body) __builtin_trap();
      auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body->size()));
      stream.insert(stream.end(), prefix.begin(), prefix.end());
      stream.insert(stream.end(), body->begin(), body->end());
    }
  } else {
    stream.assign(in.begin(), in.end());
  }

  asio::io_context io;
  fuzz::ByteFeed feed(io.get_executor(), stream, chunk);
  proto::secure::SecureReceiver receiver(key);
  std::vector<std::vector<std::uint8_t>> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        for (;;) {
          auto m = co_await receiver.recv(feed);
          if (!m) break;
          got.push_back(std::move(*m));
        }
        ended = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  if (!ended) __builtin_trap();
  if (sealed && got != messages) __builtin_trap();
  return 0;
}
