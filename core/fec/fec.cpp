#include "core/fec/fec.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/fec/field.hpp"
#include "core/fec/rs16.hpp"

namespace core::fec {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLimit = 300ms;        // incomplete frame, nothing newer seen
constexpr auto kSupersededLimit = 80ms;   // incomplete frame after a newer frame began
constexpr auto kGapLimit = 80ms;          // frame number never seen

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// a is older than b in wrapping frame-number order.
bool older(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(b - a) > 0; }

void add_sat(std::uint32_t& counter, std::uint64_t v) {
  counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(counter + v, std::numeric_limits<std::uint32_t>::max()));
}

// Recovery count for k data shards: ceil(k * ratio) in single precision, saturated.
std::size_t recovery_count(std::size_t k, float ratio, bool keyframe) {
  const float want = std::ceil(static_cast<float>(k) * ratio);
  std::size_t m = 0;
  if (want >= static_cast<float>(kMaxRecovery)) {
    m = kMaxRecovery;
  } else if (want > 0) {  // negative and not-a-number give 0
    m = static_cast<std::size_t>(want);
  }
  m = std::max<std::size_t>(m, keyframe ? 2 : 1);
  return std::min(m, kMaxRecovery);
}

struct Header {
  std::uint32_t frame_no;
  std::uint16_t index;
  std::uint16_t k;
  std::uint16_t m;
  std::uint8_t flags;
  std::uint32_t ts;
  std::uint32_t frame_len;
};

std::optional<Header> parse(std::span<const std::uint8_t> d) {
  if (d.size() <= kHeaderLen || d[0] != kMagic || d.size() % 2 != 0) return std::nullopt;
  const Header h{get32(&d[1]), get16(&d[5]), get16(&d[7]), get16(&d[9]), d[11], get32(&d[12]), get32(&d[16])};
  if (h.k < 1 || h.k > kMaxData || h.m > kMaxRecovery) return std::nullopt;
  if (std::size_t{h.index} >= std::size_t{h.k} + h.m) return std::nullopt;
  if (std::uint64_t{d.size() - kHeaderLen} * h.k < h.frame_len) return std::nullopt;
  return h;
}

}  // namespace

void prepare() { (void)rs16::field(); }

base::Result<std::vector<Bytes>> split(std::span<const std::uint8_t> frame, std::uint32_t frame_no, bool keyframe,
                                       bool hevc, std::uint32_t ts, std::size_t shard, float ratio,
                                       asio::thread_pool* pool) {
  const std::size_t s = shard & ~std::size_t{1};
  if (s == 0) return base::failf("shard size {}", s);
  const std::size_t k = std::max<std::size_t>(1, (frame.size() + s - 1) / s);
  // The length must also fit its 32-bit header field.
  if (k > kMaxData || frame.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::failf("frame of {} bytes", frame.size());
  }
  const std::size_t m = recovery_count(k, ratio, keyframe);

  std::vector<Bytes> out(k + m, Bytes(kHeaderLen + s, 0));
  for (std::size_t i = 0; i < k + m; ++i) {
    std::uint8_t* h = out[i].data();
    h[0] = kMagic;
    put32(h + 1, frame_no);
    put16(h + 5, static_cast<std::uint16_t>(i));
    put16(h + 7, static_cast<std::uint16_t>(k));
    put16(h + 9, static_cast<std::uint16_t>(m));
    h[11] = static_cast<std::uint8_t>((keyframe ? 1 : 0) | (hevc ? 2 : 0));
    put32(h + 12, ts);
    put32(h + 16, static_cast<std::uint32_t>(frame.size()));
  }
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t from = i * s;
    if (from < frame.size()) {
      std::memcpy(out[i].data() + kHeaderLen, frame.data() + from, std::min(s, frame.size() - from));
    }
  }
  std::vector<const std::uint8_t*> data(k);
  std::vector<std::uint8_t*> recovery(m);
  for (std::size_t i = 0; i < k; ++i) data[i] = out[i].data() + kHeaderLen;
  for (std::size_t i = 0; i < m; ++i) recovery[i] = out[k + i].data() + kHeaderLen;
  if (auto st = rs16::encode(data, s, recovery, {.isa = {}, .pool = pool}); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

std::optional<Bytes> finish(Partial& p, Counters& counters, asio::thread_pool* pool) {
  const std::size_t missing = p.k - p.data.size();
  if (missing > 0) {
    std::vector<const std::uint8_t*> data(p.k, nullptr);
    std::vector<const std::uint8_t*> recovery(p.m, nullptr);
    std::vector<Bytes> restored(p.k);
    std::vector<std::uint8_t*> out(p.k, nullptr);
    for (const auto& [i, bytes] : p.data) {
      if (i < p.k) data[i] = bytes.data();
    }
    for (std::size_t i = 0; i < p.k; ++i) {
      if (data[i] == nullptr) {
        restored[i].resize(p.shard_len);
        out[i] = restored[i].data();
      }
    }
    for (const auto& [no, bytes] : p.recovery) {
      if (no < p.m) recovery[no] = bytes.data();
    }
    if (!rs16::decode(data, recovery, p.shard_len, out, {.isa = {}, .pool = pool})) return std::nullopt;
    for (std::size_t i = 0; i < p.k; ++i) {
      if (out[i] != nullptr) p.data[static_cast<std::uint16_t>(i)] = std::move(restored[i]);
    }
    add_sat(counters.rebuilt, 1);
    add_sat(counters.missing, missing);
  }
  add_sat(counters.data_shards, p.k);

  Bytes frame;
  frame.reserve(std::size_t{p.k} * p.shard_len);
  std::size_t next = 0;
  for (const auto& [i, slot] : p.data) {
    if (i != next++) return std::nullopt;
    frame.insert(frame.end(), slot.begin(), slot.end());
  }
  if (next != p.k) return std::nullopt;
  if (frame.size() > p.frame_len) frame.resize(p.frame_len);
  p.recovery.clear();
  return frame;
}

std::size_t Reassembler::slots() const {
  std::size_t n = 0;
  for (const auto& [no, p] : frames_) n += p.data.size() + p.recovery.size();
  return n;
}

void Reassembler::forget(std::map<std::uint32_t, Partial>::iterator it) {
  bytes_ -= it->second.bytes;
  frames_.erase(it);
}

std::vector<Event> Reassembler::push(std::span<const std::uint8_t> datagram, base::Clock::Mono now) {
  std::vector<Event> events;
  const auto h = parse(datagram);
  if (!h) return events;
  ++counters_.shards;

  if (next_ && older(h->frame_no, *next_)) return events;  // late
  if (!next_) next_ = h->frame_no;
  const std::uint32_t remembered = *next_;

  for (auto& [no, f] : frames_) {
    if (older(no, h->frame_no) && !f.done && !f.superseded) f.superseded = now;
  }

  auto it = frames_.find(h->frame_no);
  if (it == frames_.end()) {
    if (frames_.size() >= kMaxFrames) return events;
    Partial p;
    p.since = now;
    p.k = h->k;
    p.m = h->m;
    p.shard_len = datagram.size() - kHeaderLen;
    p.frame_len = h->frame_len;
    p.ts = h->ts;
    p.keyframe = (h->flags & 1) != 0;
    p.hevc = (h->flags & 2) != 0;
    it = frames_.emplace(h->frame_no, std::move(p)).first;
  }
  Partial& p = it->second;
  p.last = now;

  if (!p.done && p.k == h->k && p.m == h->m && p.shard_len == datagram.size() - kHeaderLen) {
    const auto shard = datagram.subspan(kHeaderLen);
    Bytes& slot = h->index < h->k ? p.data[h->index] : p.recovery[static_cast<std::uint16_t>(h->index - h->k)];
    const bool filled = slot.empty();
    bytes_ -= slot.size();
    p.bytes -= slot.size();
    slot.assign(shard.begin(), shard.end());
    bytes_ += slot.size();
    p.bytes += slot.size();
    if (filled) {
      ++p.received;
      if (p.received >= p.k) {
        p.done = finish(p, counters_, pool_);
        if (p.done) {
          // Only the frame is needed from here on.
          p.data.clear();
          bytes_ = bytes_ - p.bytes + p.done->size();
          p.bytes = p.done->size();
        }
      }
    }
  }

  if (!frames_.empty() && older(frames_.begin()->first, remembered)) next_ = frames_.begin()->first;

  drain(now, events);
  return events;
}

void Reassembler::drain(base::Clock::Mono now, std::vector<Event>& events) {
  for (;;) {
    if (!next_ || frames_.empty()) return;
    auto it = frames_.find(*next_);
    if (it != frames_.end() && it->second.done) {
      Partial p = std::move(it->second);
      forget(it);
      ++*next_;
      if (awaiting_keyframe_ && !p.keyframe) {
        events.emplace_back(Skipped{p.done->size(), p.ts});
      } else {
        awaiting_keyframe_ = false;
        events.emplace_back(Frame{std::move(*p.done), p.ts, p.keyframe, p.hevc});
      }
      continue;
    }
    if (it != frames_.end()) {
      const Partial& p = it->second;
      const auto from = p.superseded ? *p.superseded : p.last;
      const base::Clock::Duration limit = p.superseded ? base::Clock::Duration(kSupersededLimit)
                                                       : base::Clock::Duration(kIdleLimit);
      const auto age = std::max(now - from, base::Clock::Duration::zero());
      if (age < limit && !full()) return;
      add_sat(counters_.data_shards, p.k);
      add_sat(counters_.missing, p.k - p.data.size());
      add_sat(counters_.lost, 1);
      forget(it);
      ++*next_;
      if (!awaiting_keyframe_) {
        awaiting_keyframe_ = true;
        events.emplace_back(Lost{});
      }
      continue;
    }
    auto earliest = frames_.begin()->second.since;
    std::uint32_t nearest = frames_.begin()->first;
    for (const auto& [no, f] : frames_) {
      earliest = std::min(earliest, f.since);
      if (no - *next_ < nearest - *next_) nearest = no;
    }
    if (now - earliest < base::Clock::Duration(kGapLimit) && !full()) return;
    add_sat(counters_.lost, nearest - *next_);
    if (!awaiting_keyframe_) {
      awaiting_keyframe_ = true;
      events.emplace_back(Lost{});
    }
    next_ = nearest;
  }
}

}  // namespace core::fec
