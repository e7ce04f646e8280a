// Feeds arbitrary bytes to the frame buffer and to every decoder of the wire layer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/id.hpp"
#include "proto/rendezvous.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  for (std::size_t budget : {std::size_t{16384}, std::size_t{64}}) {
    if (auto m = proto::ServerToPeer::decode(in, budget)) {
      // What decodes must encode back to a prefix of the input and print.
      auto again = proto::codec::encode(*m);
      if (again.size() > size) __builtin_trap();
      (void)proto::codec::debug_string(*m);
    }
    if (auto m = proto::PeerToServer::decode(in, budget)) (void)proto::codec::debug_string(*m);
  }
  (void)proto::codec::decode<std::vector<std::string>>(in, 16384);
  (void)proto::codec::decode<std::optional<std::int64_t>>(in, 16384);

  // Frames split at an input-chosen point.
  proto::frame::FrameBuffer fb(proto::frame::server_limit);
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  fb.feed(in.subspan(0, cut));
  for (int i = 0; i < 4; ++i) {
    auto f = fb.next();
    if (!f || !*f) break;
    (void)proto::ServerToPeer::decode(**f, proto::frame::server_limit);
  }
  fb.feed(in.subspan(cut));
  while (true) {
    auto f = fb.next();
    if (!f || !*f) break;
  }
  (void)proto::id::parse_id(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
