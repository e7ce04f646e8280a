#include "core/fec/fec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fec = core::fec;
using namespace std::chrono_literals;

namespace {

std::uint16_t rd16(const fec::Bytes& d, std::size_t at) { return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8)); }
std::uint32_t rd32(const fec::Bytes& d, std::size_t at) {
  return std::uint32_t{d[at]} | (std::uint32_t{d[at + 1]} << 8) | (std::uint32_t{d[at + 2]} << 16) |
         (std::uint32_t{d[at + 3]} << 24);
}

fec::Bytes make_frame(std::uint32_t seed, std::size_t len) {
  fec::Bytes f(len);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < len; ++i) {
    if (i % 8 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    f[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
  }
  return f;
}

// Pushes the given datagrams; gives the events in order.
std::vector<fec::Event> push_all(fec::Reassembler& r, const std::vector<fec::Bytes>& dgs, base::Clock::Mono now) {
  std::vector<fec::Event> out;
  for (const auto& d : dgs) {
    auto ev = r.push(d, now);
    out.insert(out.end(), ev.begin(), ev.end());
  }
  return out;
}

// ------------------------------------------------------------------------------------------
// fec::split

struct SplitRow {
  const char* name;
  std::size_t frame_len;
  std::size_t shard;
  float ratio;
  bool keyframe;
  std::string error;  // expected message, empty for success
  std::size_t k = 0;
  std::size_t m = 0;
  std::size_t datagram_len = 0;
};

const SplitRow kSplitRows[] = {
    {"empty delta frame", 0, 100, 1.0f, false, "", 1, 1, 120},
    {"empty keyframe", 0, 100, 1.0f, true, "", 1, 2, 120},
    {"exactly one shard", 100, 100, 1.0f, false, "", 1, 1, 120},
    {"one byte more", 101, 100, 1.0f, false, "", 2, 2, 120},
    {"8192 shards", 8192 * 4, 4, 0.0f, false, "", 8192, 1, 24},
    {"8192 shards and one byte", 8192 * 4 + 1, 4, 1.0f, false, "frame of 32769 bytes"},
    {"ratio 0 delta", 1000, 100, 0.0f, false, "", 10, 1, 120},
    {"ratio 0 keyframe", 1000, 100, 0.0f, true, "", 10, 2, 120},
    {"ratio rounds up", 1000, 100, 0.25f, false, "", 10, 3, 120},
    {"huge ratio", 1000, 100, 1e9f, false, "", 10, 4096, 120},
    {"infinite ratio", 10, 2, std::numeric_limits<float>::infinity(), false, "", 5, 4096, 22},
    {"negative ratio", 1000, 100, -3.0f, false, "", 10, 1, 120},
    {"not-a-number ratio", 1000, 100, std::nanf(""), true, "", 10, 2, 120},
    {"shard 1400", 5000, 1400, 1.0f, false, "", 4, 4, 1420},
    {"odd shard rounds down", 10, 7, 1.0f, false, "", 2, 2, 26},
    {"shard 0", 10, 0, 1.0f, false, "shard size 0"},
    {"shard 1", 10, 1, 1.0f, false, "shard size 0"},
};

class SplitTable : public testing::TestWithParam<SplitRow> {};

TEST_P(SplitTable, Splits) {
  const SplitRow& row = GetParam();
  const auto frame = make_frame(1, row.frame_len);
  auto r = fec::split(frame, 77, row.keyframe, true, 123456, row.shard, row.ratio);
  if (!row.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), row.k + row.m);
  const std::size_t s = row.datagram_len - fec::kHeaderLen;
  for (std::size_t i = 0; i < r->size(); ++i) {
    const auto& d = (*r)[i];
    ASSERT_EQ(d.size(), row.datagram_len);
    EXPECT_EQ(d[0], 0x56);
    EXPECT_EQ(rd32(d, 1), 77u);
    EXPECT_EQ(rd16(d, 5), i);
    EXPECT_EQ(rd16(d, 7), row.k);
    EXPECT_EQ(rd16(d, 9), row.m);
    EXPECT_EQ(d[11], (row.keyframe ? 1 : 0) | 2);
    EXPECT_EQ(rd32(d, 12), 123456u);
    EXPECT_EQ(rd32(d, 16), row.frame_len);
  }
  // Data shards are the frame, zero padded.
  fec::Bytes joined;
  for (std::size_t i = 0; i < row.k; ++i) joined.insert(joined.end(), (*r)[i].begin() + 20, (*r)[i].end());
  ASSERT_EQ(joined.size(), row.k * s);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), joined.begin()));
  EXPECT_TRUE(std::all_of(joined.begin() + static_cast<std::ptrdiff_t>(frame.size()), joined.end(),
                          [](std::uint8_t b) { return b == 0; }));
  // The frame comes back from recovery shards first, then data shards, as far as they go.
  if (row.k <= 512) {
    base::VirtualClock clock;
    fec::Reassembler re(clock);
    std::vector<fec::Bytes> order(r->begin() + static_cast<std::ptrdiff_t>(row.k), r->end());
    order.insert(order.end(), r->begin(), r->begin() + static_cast<std::ptrdiff_t>(row.k));
    const auto ev = push_all(re, order, clock.now());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<fec::Frame>(ev[0]), (fec::Frame{frame, 123456, row.keyframe, true}));
  }
}

INSTANTIATE_TEST_SUITE_P(Fec, SplitTable, testing::ValuesIn(kSplitRows), [](const auto& p) {
  std::string n = p.param.name;
  for (auto& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

// ------------------------------------------------------------------------------------------
// Reassembler scenarios. A script of steps on one reassembler and one virtual clock; each step
// lists the events it must produce. Frames are split with 100-byte shards and ratio 1.

struct Send {
  std::uint32_t no;
  std::size_t len;
  bool keyframe;
  std::vector<int> shards;  // indexes to push, in order; empty = all
};
struct Raw {  // a hand-made datagram: a valid one of `no` changed by `edit`
  std::uint32_t no;
  void (*edit)(fec::Bytes&);
};
struct Wait {
  int ms;
};
struct DrainNow {};

// Expected events: F(n) frame n, S(n) frame n skipped, L lost.
struct Ev {
  char kind;
  std::uint32_t no = 0;
};
Ev F(std::uint32_t n) { return {'F', n}; }
Ev S(std::uint32_t n) { return {'S', n}; }
const Ev L{'L'};

struct Step {
  std::variant<Send, Raw, Wait, DrainNow> act;
  std::vector<Ev> expect;
};

struct ScenarioRow {
  const char* name;
  std::vector<Step> steps;
  fec::Counters counters;  // expected at the end: {shards, data_shards, rebuilt, lost, missing}
  bool awaiting = false;
  std::size_t held = 0;  // frames still held at the end
};

// At most 48 frames are held: the push that makes the 48th entry gives up the frame `next` at
// once (its drain finds 48 held), or skips to the nearest held frame when `next` was never seen.
std::vector<Step> limit_steps(bool gap) {
  std::vector<Step> s;
  const std::uint32_t first = gap ? 2 : 0;
  if (gap) s.push_back({Send{0, 150, true, {}}, {F(0)}});  // frame 1 never arrives
  for (std::uint32_t i = first; i < first + 47; ++i) s.push_back({Send{i, 250, false, {0}}, {}});
  s.push_back({Send{first + 47, 250, false, {0}}, {L}});  // the oldest given up (after the gap)
  s.push_back({Send{first + 48, 250, false, {0}}, {}});   // the next one too, without a second Lost
  return s;
}

void set16(fec::Bytes& d, std::size_t at, std::uint16_t v) {
  d[at] = static_cast<std::uint8_t>(v);
  d[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

const std::vector<ScenarioRow>& scenario_rows() {
  static const std::vector<ScenarioRow> rows = {
      {"empty frame from its recovery shard", {{Send{0, 0, false, {1}}, {F(0)}}}, {1, 1, 1, 0, 1}},
      {"complete in order",
       {{Send{0, 250, true, {}}, {F(0)}}, {Send{1, 150, false, {}}, {F(1)}}},
       {10, 5, 0, 0, 0}},
      {"any k distinct shards, data or recovery",
       {{Send{0, 300, false, {5, 3, 4}}, {F(0)}}},
       {3, 3, 1, 0, 3}},
      {"duplicate shard counts once",
       {{Send{0, 250, false, {0, 0, 0, 1}}, {}}, {Send{0, 250, false, {1, 4}}, {F(0)}}},
       {6, 3, 1, 0, 1}},
      {"shard with other k or size is not stored",
       {{Send{0, 250, false, {0, 1}}, {}},
        {Raw{0, [](fec::Bytes& d) { set16(d, 7, 4); }}, {}},
        {Raw{0, [](fec::Bytes& d) { d.resize(d.size() - 2); }}, {}},
        {Send{0, 250, false, {2}}, {F(0)}}},
       {5, 3, 0, 0, 0}},
      {"malformed datagrams are ignored",
       {{Raw{0, [](fec::Bytes& d) { d.resize(20); }}, {}},
        {Raw{0, [](fec::Bytes& d) { d.push_back(0); }}, {}},
        {Raw{0, [](fec::Bytes& d) { d[0] = 'W'; }}, {}},
        {Raw{0, [](fec::Bytes& d) { set16(d, 7, 0); }}, {}},
        {Raw{0, [](fec::Bytes& d) { set16(d, 7, 8193); }}, {}},
        {Raw{0, [](fec::Bytes& d) { set16(d, 9, 4097); }}, {}},
        {Raw{0, [](fec::Bytes& d) { set16(d, 5, 6); }}, {}},  // index = k + m
        {Raw{0, [](fec::Bytes& d) { d[16] = 0x2d; d[17] = 0x01; }}, {}},  // frame length 301 > 3 × 100
        {Wait{1000}, {}},
        {DrainNow{}, {}}},
       {0, 0, 0, 0, 0}},
      {"frame 5 waits for frame 4, then both come out",
       {{Send{4, 250, false, {0}}, {}}, {Send{5, 250, false, {}}, {}}, {Send{4, 250, false, {1, 2}}, {F(4), F(5)}}},
       {9, 6, 0, 0, 0}},
      {"frame 4 given up, then 5 comes out skipped",
       {{Send{4, 250, false, {0}}, {}}, {Wait{5}, {}}, {Send{5, 250, false, {}}, {}}, {Wait{79}, {}},
        {DrainNow{}, {}}, {Wait{1}, {}}, {DrainNow{}, {L, S(5)}}},
       {7, 6, 0, 1, 2},
       true},
      {"incomplete frame given up 300 ms after its last shard",
       {{Send{0, 250, false, {0}}, {}}, {Wait{200}, {}}, {Send{0, 250, false, {1}}, {}}, {Wait{299}, {}},
        {DrainNow{}, {}}, {Wait{1}, {}}, {DrainNow{}, {L}}},
       {2, 3, 0, 1, 1},
       true},
      {"superseded frame given up 80 ms after the newer shard",
       {{Send{0, 250, false, {0}}, {}}, {Wait{100}, {}}, {Send{1, 250, true, {0}}, {}}, {Wait{79}, {}},
        {DrainNow{}, {}}, {Wait{1}, {}}, {DrainNow{}, {L}}, {Send{1, 250, true, {1, 2}}, {F(1)}}},
       {4, 6, 0, 1, 2}},
      {"never-seen frames skipped 80 ms after the oldest held frame began",
       {{Send{0, 150, true, {}}, {F(0)}}, {Send{3, 150, false, {}}, {}}, {Wait{40}, {}}, {Send{4, 150, true, {}}, {}},
        {Wait{39}, {}}, {DrainNow{}, {}}, {Wait{1}, {}}, {DrainNow{}, {L, S(3), F(4)}}},
       {12, 6, 0, 2, 0}},
      {"one Lost until a keyframe; deltas skipped",
       {{Send{0, 150, true, {}}, {F(0)}}, {Send{2, 150, false, {}}, {}}, {Send{4, 150, false, {}}, {}},
        {Wait{80}, {}}, {DrainNow{}, {L, S(2), S(4)}}, {Send{6, 150, false, {}}, {}}, {Wait{80}, {}},
        {DrainNow{}, {S(6)}}, {Send{7, 150, true, {}}, {F(7)}}, {Send{8, 150, false, {}}, {F(8)}}},
       {24, 12, 0, 3, 0}},
      {"late shard of a handed-out frame ignored",
       {{Send{0, 150, false, {}}, {F(0)}}, {Send{0, 150, false, {0}}, {}}, {Wait{1000}, {}}, {DrainNow{}, {}}},
       {5, 2, 0, 0, 0}},
      {"numbering wraps from 4294967295 to 0",
       {{Send{4294967295u, 150, true, {0}}, {}}, {Send{0, 150, false, {}}, {}}, {Send{4294967295u, 150, true, {1}}, {F(4294967295u), F(0)}}},
       {6, 4, 0, 0, 0}},
      {"48 frames held gives up the oldest at once", limit_steps(false), {49, 6, 0, 2, 4}, true, 47},
      {"48 frames held skips an unseen frame at once", limit_steps(true), {4 + 49, 2 + 6, 0, 3, 4}, true, 47},
  };
  return rows;
}

std::string check_events(const std::vector<fec::Event>& got, const std::vector<Ev>& want,
                         const std::map<std::uint32_t, fec::Frame>& sent) {
  std::string out;
  if (got.size() != want.size()) return "got " + std::to_string(got.size()) + " events, want " + std::to_string(want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Ev& w = want[i];
    if (w.kind == 'L' && !std::holds_alternative<fec::Lost>(got[i])) return "event " + std::to_string(i) + " not Lost";
    if (w.kind == 'F') {
      const auto* f = std::get_if<fec::Frame>(&got[i]);
      if (f == nullptr || *f != sent.at(w.no)) return "event " + std::to_string(i) + " not frame " + std::to_string(w.no);
    }
    if (w.kind == 'S') {
      const auto* sk = std::get_if<fec::Skipped>(&got[i]);
      const auto& f = sent.at(w.no);
      if (sk == nullptr || sk->len != f.data.size() || sk->ts != f.ts) {
        return "event " + std::to_string(i) + " not skip of " + std::to_string(w.no);
      }
    }
  }
  return out;
}

void run_script(const std::vector<Step>& steps, const fec::Counters* counters, bool awaiting, std::size_t held) {
  base::VirtualClock clock;
  fec::Reassembler r(clock);
  std::map<std::uint32_t, fec::Frame> sent;
  std::map<std::uint32_t, std::vector<fec::Bytes>> dgs;
  auto datagrams = [&](std::uint32_t no, std::size_t len, bool key) -> const std::vector<fec::Bytes>& {
    if (!dgs.contains(no)) {
      auto frame = make_frame(no, len);
      auto d = fec::split(frame, no, key, false, no * 10 + 1, 100, 1.0f);
      EXPECT_TRUE(d);
      dgs[no] = std::move(*d);
      sent[no] = fec::Frame{frame, no * 10 + 1, key, false};
    }
    return dgs[no];
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& st = steps[i];
    std::vector<fec::Event> ev;
    if (const auto* s = std::get_if<Send>(&st.act)) {
      const auto& all = datagrams(s->no, s->len, s->keyframe);
      std::vector<fec::Bytes> pick;
      if (s->shards.empty()) pick = all;
      for (int idx : s->shards) pick.push_back(all.at(static_cast<std::size_t>(idx)));
      ev = push_all(r, pick, clock.now());
    } else if (const auto* raw = std::get_if<Raw>(&st.act)) {
      auto d = datagrams(raw->no, 250, false).front();
      raw->edit(d);
      ev = r.push(d);
    } else if (const auto* w = std::get_if<Wait>(&st.act)) {
      clock.advance(std::chrono::milliseconds(w->ms));
    } else {
      r.drain(ev);
    }
    EXPECT_EQ(check_events(ev, st.expect, sent), "");
  }
  if (counters != nullptr) {
    EXPECT_EQ(r.take_counters(), *counters);
  }
  EXPECT_EQ(r.counters(), fec::Counters{});
  EXPECT_EQ(r.awaiting_keyframe(), awaiting);
  EXPECT_EQ(r.held(), held);
  if (held == 0) {
    EXPECT_EQ(r.bytes_held(), 0u);
  }
}

class ScenarioTable : public testing::TestWithParam<std::size_t> {};

TEST_P(ScenarioTable, Runs) {
  const ScenarioRow& row = scenario_rows()[GetParam()];
  SCOPED_TRACE(row.name);
  run_script(row.steps, &row.counters, row.awaiting, row.held);
}

INSTANTIATE_TEST_SUITE_P(Fec, ScenarioTable, testing::Range<std::size_t>(0, scenario_rows().size()),
                         [](const auto& p) {
                           std::string n = scenario_rows()[p.param].name;
                           for (auto& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// ------------------------------------------------------------------------------------------
// Memory bounds.

// A hand-made shard datagram whose shard bytes are a function of (frame, index).
void make_datagram(fec::Bytes& d, std::uint32_t no, std::uint16_t index, std::uint16_t k, std::uint16_t m, bool key,
                   std::uint32_t frame_len, std::size_t shard_len) {
  d.assign(fec::kHeaderLen + shard_len, static_cast<std::uint8_t>(no * 31 + index * 7 + 1));
  d[0] = fec::kMagic;
  for (int i = 0; i < 4; ++i) d[1 + i] = static_cast<std::uint8_t>(no >> (8 * i));
  set16(d, 5, index);
  set16(d, 7, k);
  set16(d, 9, m);
  d[11] = key ? 1 : 0;
  for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<std::uint8_t>(frame_len >> (8 * i));
}

TEST(FecBudget, TooManyBytesGiveUpTheOldestFrameAndALaterOneCompletes) {
  constexpr std::size_t kShard = 60000;
  constexpr std::uint16_t kOldK = 3000;  // 2999 of its shards arrive: 180 MB
  constexpr std::uint16_t kNewK = 2000;  // all arrive: 120 MB, over the budget on the way
  base::VirtualClock clock;
  fec::Reassembler r(clock);
  fec::Bytes d;
  std::vector<fec::Event> events;
  auto push = [&] {
    auto ev = r.push(d, clock.now());
    events.insert(events.end(), std::make_move_iterator(ev.begin()), std::make_move_iterator(ev.end()));
    ASSERT_LE(r.bytes_held(), fec::kMaxBytes + kShard);
  };
  for (std::uint16_t i = 0; i + 1 < kOldK; ++i) {
    make_datagram(d, 0, i, kOldK, 1, false, kOldK * kShard, kShard);
    push();
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(r.bytes_held(), (kOldK - 1) * kShard);
  for (std::uint16_t i = 0; i < kNewK; ++i) {
    make_datagram(d, 1, i, kNewK, 1, true, kNewK * kShard, kShard);
    push();
    // The push that crosses the budget gives up frame 0 at once; the last one completes frame 1.
    const bool crossed = (kOldK - 1 + i + 1) * kShard > fec::kMaxBytes;
    ASSERT_EQ(events.size(), (crossed ? 1u : 0u) + (i + 1 == kNewK ? 1u : 0u)) << i;
    if (crossed) {
      EXPECT_TRUE(std::holds_alternative<fec::Lost>(events[0]));
    }
  }
  ASSERT_EQ(events.size(), 2u);
  const auto* f = std::get_if<fec::Frame>(&events[1]);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->keyframe);
  ASSERT_EQ(f->data.size(), kNewK * kShard);
  for (std::uint16_t i = 0; i < kNewK; ++i) {
    const auto want = static_cast<std::uint8_t>(31 + i * 7 + 1);
    const auto* shard = f->data.data() + std::size_t{i} * kShard;
    ASSERT_TRUE(std::all_of(shard, shard + kShard, [&](std::uint8_t b) { return b == want; })) << i;
  }
  EXPECT_EQ(r.take_counters(), (fec::Counters{kOldK - 1 + kNewK, kOldK + kNewK, 0, 1, 1}));
  EXPECT_FALSE(r.awaiting_keyframe());
  EXPECT_EQ(r.held(), 0u);
  EXPECT_EQ(r.bytes_held(), 0u);
}

TEST(FecBudget, ShardSlotsAreMadeAsShardsArrive) {
  base::VirtualClock clock;
  fec::Reassembler r(clock);
  fec::Bytes d;
  make_datagram(d, 0, 5, 8192, 4096, false, 0, 2);  // 22 bytes announcing 12,288 shards
  ASSERT_EQ(d.size(), 22u);
  EXPECT_TRUE(r.push(d).empty());
  EXPECT_EQ(r.held(), 1u);
  EXPECT_EQ(r.slots(), 1u);
  EXPECT_EQ(r.bytes_held(), 2u);
  make_datagram(d, 0, 8192 + 4000, 8192, 4096, false, 0, 2);
  EXPECT_TRUE(r.push(d).empty());
  EXPECT_EQ(r.slots(), 2u);
  EXPECT_EQ(r.bytes_held(), 4u);
}

// ------------------------------------------------------------------------------------------
// Seeded loss run: 10,000 frames through split, random shard loss and the reassembler.

TEST(FecLossRun, ReportsDeliveredRebuiltLost) {
  for (const double loss : {0.05, 0.10, 0.20}) {
    std::mt19937 rng(2024);
    std::bernoulli_distribution drop(loss);
    std::uniform_int_distribution<std::size_t> size(1, 24000);
    base::VirtualClock clock;
    fec::Reassembler r(clock);
    std::map<std::uint32_t, fec::Bytes> frames;
    std::size_t delivered = 0, skipped = 0, lost_events = 0, wrong = 0;
    auto take = [&](std::vector<fec::Event>&& ev) {
      for (auto& e : ev) {
        if (auto* f = std::get_if<fec::Frame>(&e)) {
          ++delivered;
          const auto it = frames.find(f->ts);
          if (it == frames.end() || it->second != f->data) {
            ++wrong;
          } else {
            frames.erase(it);
          }
        } else if (std::holds_alternative<fec::Skipped>(e)) {
          ++skipped;
        } else {
          ++lost_events;
        }
      }
    };
    constexpr std::uint32_t kFrames = 10'000;
    fec::Counters total;
    for (std::uint32_t no = 0; no < kFrames; ++no) {
      const bool key = no % 120 == 0;
      auto frame = make_frame(no, size(rng));
      auto d = fec::split(frame, no, key, false, no, 1400, 1.0f);
      ASSERT_TRUE(d);
      frames[no] = std::move(frame);
      for (auto& dg : *d) {
        if (!drop(rng)) take(r.push(dg, clock.now()));
      }
      clock.advance(16ms);
      std::vector<fec::Event> ev;
      r.drain(ev);
      take(std::move(ev));
      if (no % 500 == 0) {
        const auto c = r.take_counters();
        total.shards += c.shards;
        total.data_shards += c.data_shards;
        total.rebuilt += c.rebuilt;
        total.lost += c.lost;
        total.missing += c.missing;
      }
    }
    // A last keyframe, sent whole, settles every frame before it.
    auto last = make_frame(kFrames, 3000);
    auto d = fec::split(last, kFrames, true, false, kFrames, 1400, 1.0f);
    ASSERT_TRUE(d);
    frames[kFrames] = std::move(last);
    clock.advance(1s);
    for (auto& dg : *d) take(r.push(dg, clock.now()));
    const auto c = r.take_counters();
    total.rebuilt += c.rebuilt;
    total.lost += c.lost;
    total.missing += c.missing;
    total.data_shards += c.data_shards;
    std::printf("loss %2.0f%%: %zu frames delivered (%u rebuilt), %zu skipped awaiting a keyframe, %u lost, "
                "%zu loss reports; lost shards per thousand %u\n",
                loss * 100, delivered, total.rebuilt, skipped, total.lost, lost_events,
                std::min(total.missing, total.data_shards) * 1000 / std::max(total.data_shards, 1u));
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(delivered + skipped + total.lost, kFrames + 1);
    EXPECT_EQ(r.held(), 0u);
    EXPECT_GT(total.rebuilt, 0u);
  }
}

}  // namespace
