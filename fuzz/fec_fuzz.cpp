// Feeds arbitrary datagrams into the video frame reassembler.
// Input: records of [advance ms u8][length u16 little-endian][datagram bytes]; a short last
// record takes what is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "core/fec/fec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::VirtualClock clock;
  core::fec::Reassembler r(clock);
  std::span<const std::uint8_t> in(data, size);
  std::size_t pushed = 0;
  while (in.size() >= 3) {
    clock.advance(std::chrono::milliseconds(in[0]));
    const std::size_t len = std::min<std::size_t>(in[1] | (in[2] << 8), in.size() - 3);
    const auto dg = in.subspan(3, len);
    in = in.subspan(3 + len);
    for (const auto& ev : r.push(dg)) {
      if (const auto* f = std::get_if<core::fec::Frame>(&ev)) {
        // A frame is never longer than its shards can hold.
        if (f->data.size() > core::fec::kMaxData * 65535) std::abort();
      }
    }
    ++pushed;
    if (r.held() > core::fec::kMaxFrames) std::abort();
    // Over the byte budget by one shard at most, and a slot only for a shard that came.
    if (r.bytes_held() > core::fec::kMaxBytes + 65536) std::abort();
    if (r.slots() > pushed) std::abort();
    if (r.counters().shards > pushed) std::abort();
  }
  clock.advance(std::chrono::seconds(1));
  std::vector<core::fec::Event> events;
  r.drain(events);
  if (r.held() > core::fec::kMaxFrames) std::abort();
  if (r.held() == 0 && r.bytes_held() != 0) std::abort();
  return 0;
}
