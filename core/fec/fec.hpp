// Forward error correction of video frames.
//
// The sender cuts one encoded frame into k equal data shards, adds m Reed-Solomon recovery
// shards and sends each shard as one datagram behind a 20-byte header (all little-endian):
//   0 'V' | 1 frame number u32 | 5 shard index u16 | 7 k u16 | 9 m u16 | 11 flags (bit 0
//   keyframe, bit 1 H.265) | 12 ts u32 | 16 frame length u32 | 20 the shard (even size s).
// The receiver gathers the shards of many frames at once, rebuilds each frame from any k of its
// shards, hands frames out strictly in frame-number order and gives up on frames that cannot
// be completed in time. It holds at most 48 frames and about 256 MiB of shards and frames; past
// either limit it gives up the oldest frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace core::fec {

inline constexpr std::uint8_t kMagic = 0x56;  // 'V'
inline constexpr std::size_t kHeaderLen = 20;
inline constexpr std::size_t kMaxData = 8192;
inline constexpr std::size_t kMaxRecovery = 4096;
inline constexpr std::size_t kMaxFrames = 48;
// Shard and frame bytes the reassembler holds before it gives up its oldest frames: 48 frames
// of 8192 + 4096 shards of up to 64 KiB could otherwise hold tens of GB.
inline constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

using Bytes = std::vector<std::uint8_t>;

// Builds the coder's tables, shared by the whole process, unless built already: about 15 ms of
// work that the first frame to be cut or mended would otherwise wait for.
void prepare();

// Cuts a frame into datagrams: k data shards then m recovery shards, each in index order.
// Fails with "shard size {}" or "frame of {} bytes", or with the coder's error. A pool, when
// given, helps the coder with large frames.
[[nodiscard]] base::Result<std::vector<Bytes>> split(std::span<const std::uint8_t> frame, std::uint32_t frame_no,
                                                     bool keyframe, bool hevc, std::uint32_t ts, std::size_t shard,
                                                     float ratio, asio::thread_pool* pool = nullptr);

struct Frame {
  Bytes data;
  std::uint32_t ts = 0;
  bool keyframe = false;
  bool hevc = false;
  bool operator==(const Frame&) const = default;
};
// A complete delta frame dropped while a keyframe is awaited.
struct Skipped {
  std::size_t len = 0;
  std::uint32_t ts = 0;
  bool operator==(const Skipped&) const = default;
};
// The first loss since the last keyframe was handed out.
struct Lost {
  bool operator==(const Lost&) const = default;
};
using Event = std::variant<Frame, Skipped, Lost>;

// Read and zeroed by the owner for its loss report.
struct Counters {
  std::uint32_t shards = 0;       // valid shard datagrams received (wraps)
  std::uint32_t data_shards = 0;  // k of the frames finished or given up (saturating)
  std::uint32_t rebuilt = 0;      // frames that needed recovery shards (saturating)
  std::uint32_t lost = 0;         // frames given up or never seen (saturating)
  std::uint32_t missing = 0;      // data shards absent when a frame was finished or given up
  bool operator==(const Counters&) const = default;
};

// One frame in reassembly.
struct Partial {
  std::map<std::uint16_t, Bytes> data;  // data shards by index, made as they arrive
  std::optional<Bytes> done;
  base::Clock::Mono since;
  base::Clock::Mono last;
  std::optional<base::Clock::Mono> superseded;
  std::uint16_t k = 0;
  std::uint16_t m = 0;
  std::size_t shard_len = 0;
  std::uint32_t frame_len = 0;
  std::map<std::uint16_t, Bytes> recovery;  // by recovery number (index - k)
  std::size_t received = 0;
  std::size_t bytes = 0;  // of the shards and the frame held
  std::uint32_t ts = 0;
  bool keyframe = false;
  bool hevc = false;
};

// Rebuilds the frame of a partial holding at least k shards, restoring missing data shards
// with the coder (helped by `pool` if given); nothing when the coder refuses (then no counter
// changes).
[[nodiscard]] std::optional<Bytes> finish(Partial& p, Counters& counters, asio::thread_pool* pool = nullptr);

class Reassembler {
public:
  // A pool, when given, helps rebuild large frames.
  explicit Reassembler(base::Clock& clock, asio::thread_pool* pool = nullptr) : clock_(clock), pool_(pool) {}

  // Takes one datagram; returns the events that became due. Never fails: malformed, late and
  // inconsistent datagrams are ignored.
  std::vector<Event> push(std::span<const std::uint8_t> datagram, base::Clock::Mono now);
  std::vector<Event> push(std::span<const std::uint8_t> datagram) { return push(datagram, clock_.now()); }

  // Appends the events that are due at `now`: finished frames in order, and give-ups.
  void drain(base::Clock::Mono now, std::vector<Event>& events);
  void drain(std::vector<Event>& events) { drain(clock_.now(), events); }

  [[nodiscard]] const Counters& counters() const { return counters_; }
  // Reads the counters and zeroes them.
  Counters take_counters() { return std::exchange(counters_, Counters{}); }
  [[nodiscard]] bool awaiting_keyframe() const { return awaiting_keyframe_; }
  [[nodiscard]] std::size_t held() const { return frames_.size(); }
  // Bytes of shards and finished frames held (what kMaxBytes bounds).
  [[nodiscard]] std::size_t bytes_held() const { return bytes_; }
  // Shard slots made in the frames held.
  [[nodiscard]] std::size_t slots() const;

private:
  [[nodiscard]] bool full() const { return frames_.size() >= kMaxFrames || bytes_ > kMaxBytes; }
  void forget(std::map<std::uint32_t, Partial>::iterator it);

  base::Clock& clock_;
  asio::thread_pool* pool_;
  std::optional<std::uint32_t> next_;
  std::map<std::uint32_t, Partial> frames_;
  Counters counters_;
  std::size_t bytes_ = 0;
  bool awaiting_keyframe_ = false;
};

}  // namespace core::fec
