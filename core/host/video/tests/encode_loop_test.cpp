#include "core/host/video/encode_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using proto::HostMsg;
namespace cl = core::host::capture_loop;

namespace {

// A screen that changes every `every` on a virtual clock, or only at the instants in
// `arrivals` when there are any; waiting moves the clock. Every byte of picture n is n's low
// byte, counting from 1.
class FakeSource final : public capture::CaptureSource {
public:
  FakeSource(base::VirtualClock& c, std::uint32_t w, std::uint32_t h, std::function<void()> hook)
      : clock(c), width(w), height(h), on_call(std::move(hook)), next_due(c.now()) {}

  base::Result<std::optional<capture::BgraFrame>> next_frame(std::chrono::milliseconds timeout) override {
    on_call();
    const auto now = clock.now();
    if (!arrivals.empty()) {
      changing = next_arrival < arrivals.size();
      if (changing) next_due = arrivals[next_arrival];
    }
    if (changing && next_due <= now + timeout) {
      if (next_due > now) clock.advance(next_due - now);
      next_due += every;
      ++next_arrival;
      capture::BgraFrame f;
      f.data = capture::FrameBytes(
          std::vector<std::uint8_t>(std::size_t{width} * height * 4, static_cast<std::uint8_t>(next_arrival)));
      f.width = width;
      f.height = height;
      f.stride = std::size_t{width} * 4;
      return std::optional(std::move(f));
    }
    clock.advance(timeout);
    return std::optional<capture::BgraFrame>();
  }
  std::string_view name() const override { return "fake-src"; }
  bool enable_cursor_overlay() override { return false; }
  std::optional<capture::CursorPosition> cursor_position() override { return std::nullopt; }
  std::shared_ptr<const capture::CapturedCursor> cursor_shape() override { return nullptr; }
  std::optional<capture::DisplayRect> display_rect() override { return std::nullopt; }
  void invalidate() override {}
  std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size() const override { return announced; }
  bool set_show_pointer(bool on) override {
    if (!pointer_log) return false;
    pointer_log->push_back(on);
    return true;
  }

  base::VirtualClock& clock;
  std::vector<bool>* pointer_log = nullptr;  // set: it switches its pointer drawing in place
  std::optional<std::pair<std::uint32_t, std::uint32_t>> announced;  // the size it tells ahead
  std::uint32_t width, height;
  std::function<void()> on_call;
  base::Clock::Mono next_due;
  base::Clock::Duration every = base::Clock::Duration(1s) / 60;
  bool changing = true;
  std::vector<base::Clock::Mono> arrivals;
  std::size_t next_arrival = 0;  // pictures given so far
};

// What the fake encoders did, shared with the test.
struct EncoderLog {
  std::vector<capture::EncoderSettings> made;
  std::vector<base::Clock::Mono> made_at;
  std::vector<base::Clock::Mono> encoded_at;
  std::vector<std::uint8_t> encoded_picture;  // the first byte of each encoded picture
  std::vector<std::uint32_t> bitrates_set;
  bool take_bitrate = true;
  std::size_t au_bytes = 100;
  int key_delay = 0;  // frames between a forced keyframe and the keyframe itself
  std::optional<base::Clock::Duration> late;  // each unit comes this long after its encode call
  bool slow_start = false;  // the first unit is finished just as the second picture goes in
};

class FakeEncoder final : public capture::H264Encoder {
public:
  FakeEncoder(std::shared_ptr<EncoderLog> l, base::Clock& c) : log(std::move(l)), clock(c) {}
  base::Result<std::optional<capture::EncodedAu>> encode(const capture::BgraFrame& f) override {
    log->encoded_at.push_back(clock.now());
    log->encoded_picture.push_back(f.data.empty() ? 0 : f.data[0]);
    capture::EncodedAu au;
    au.data.assign(log->au_bytes, 0x11);
    if (key_in == 0) {
      au.keyframe = true;
      key_in = -1;
    } else if (key_in > 0) {
      --key_in;
    }
    // As the real encoder: units come in order, and a call gives the oldest finished one.
    const bool first = log->encoded_at.size() == 1;
    if (log->slow_start && log->encoded_at.size() == 2 && !held.empty()) held.front().first = clock.now();
    if (log->late || !held.empty() || (log->slow_start && first)) {
      auto ready = clock.now() + (log->slow_start && first ? base::Clock::Duration(1h)
                                                           : log->late.value_or(base::Clock::Duration::zero()));
      if (!held.empty()) ready = std::max(ready, held.back().first);
      held.emplace_back(ready, std::move(au));
      return take_ready();
    }
    return std::optional(std::move(au));
  }
  bool owes_units() const override { return !held.empty(); }
  std::vector<capture::EncodedAu> drain() override { return {}; }
  std::optional<capture::EncodedAu> take_ready() override {
    if (held.empty() || held.front().first > clock.now()) return std::nullopt;
    auto au = std::move(held.front().second);
    held.pop_front();
    return au;
  }
  void force_keyframe() override {
    if (key_in < 0) key_in = log->key_delay;
  }
  bool set_bitrate(std::uint32_t kbps) override {
    log->bitrates_set.push_back(kbps);
    return log->take_bitrate;
  }
  std::string_view name() const override { return "fake-enc"; }
  capture::VideoCodec codec() const override { return capture::VideoCodec::H264; }

  std::shared_ptr<EncoderLog> log;
  base::Clock& clock;
  int key_in = -1;
  std::deque<std::pair<base::Clock::Mono, capture::EncodedAu>> held;  // late units, when ready
};

struct EncodeHarness {
  base::VirtualClock clock;
  core::host::CaptureShared shared{clock};
  std::shared_ptr<core::outbox::detail::Lanes<HostMsg>> lanes = std::make_shared<core::outbox::detail::Lanes<HostMsg>>();
  core::host::capture_shared::VideoOut out{core::outbox::LaneSender<HostMsg>(lanes, 1), base::Channel<HostMsg>(3)};
  core::outbox::LaneSender<HostMsg> control{lanes, 0};
  cl::Announced announced{proto::VideoCodec::H264, proto::VideoCodec::H264};
  std::shared_ptr<EncoderLog> enc = std::make_shared<EncoderLog>();
  bool drain = true;
  std::vector<HostMsg> received;  // from both paths, in order
  std::function<void()> script = [] {};
  base::Clock::Mono t0 = clock.now();
  std::vector<base::Clock::Duration> arrivals;  // after t0; none: a picture every 1/60 s
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size_ahead;  // the source tells it before a picture
  std::optional<std::vector<bool>> pointer_set;  // set: the source switches its pointer in place

  void take() {
    if (!drain) return;
    while (auto m = lanes->queues[1].try_recv()) received.push_back(std::move(*m));
    while (auto m = out.datagrams.try_recv()) received.push_back(std::move(*m));
  }
  base::Result<bool> run(std::uint32_t w, std::uint32_t h, proto::StreamSettings s = core::host::kInitialStream,
                         base::Clock::Duration limit = 60s) {
    *shared.settings.lock() = s;
    auto source = std::make_unique<FakeSource>(clock, w, h, [this, limit] {
      take();
      script();
      if (clock.now() - t0 > limit) shared.stop = true;
    });
    src = source.get();
    for (auto at : arrivals) src->arrivals.push_back(t0 + at);
    src->announced = size_ahead;
    if (pointer_set) src->pointer_log = &*pointer_set;
    cl::EncodeEnv env{shared, out, control, announced,
                      [this](capture::EncoderSettings& es, capture::VideoCodec) -> base::Result<std::unique_ptr<capture::H264Encoder>> {
                        enc->made.push_back(es);
                        enc->made_at.push_back(clock.now());
                        return std::unique_ptr<capture::H264Encoder>(std::make_unique<FakeEncoder>(enc, clock));
                      }};
    auto r = cl::encode_loop(cl::EncodeStart{std::move(source), s, true, {}, {}, {}}, env);
    take();
    return r;
  }
  std::vector<bool> keyflags() const {
    std::vector<bool> k;
    for (const auto& m : received)
      if (auto* v = m.get_if<HostMsg::Video>()) k.push_back(v->keyframe);
    return k;
  }
  FakeSource* src = nullptr;
};

struct EncodeFixture : EncodeHarness, ::testing::Test {};

}  // namespace

TEST(EncodeSize, LimitsAndEvenSides) {
  struct Case {
    std::uint32_t w, h, limit, ew, eh;
  } cases[] = {{2560, 1440, 1080, 1920, 1080}, {1080, 1920, 720, 720, 1280}, {7680, 4320, 4320, 4096, 2304},
               {1001, 601, 1080, 1000, 600},   {1280, 720, 1080, 1280, 720},  {1, 1, 0, 2, 2},
               {8000, 100, 0, 4096, 50}};
  for (auto c : cases)
    EXPECT_EQ(cl::encode_size(c.w, c.h, c.limit), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h << "/" << c.limit;
  EXPECT_EQ(cl::encoder_bitrate(20000, 30, 1280, 720), 13271u);
  EXPECT_EQ(cl::encoder_bitrate(4500, 30, 1280, 720), 4500u);
}

namespace {

// The encodes of new pictures (a repeat of the last one left out): when, after t0, and which.
std::vector<std::pair<base::Clock::Duration, int>> fresh_encodes(const EncodeHarness& h) {
  std::vector<std::pair<base::Clock::Duration, int>> out;
  for (std::size_t i = 0; i < h.enc->encoded_at.size(); ++i)
    if (out.empty() || out.back().second != h.enc->encoded_picture[i])
      out.emplace_back(h.enc->encoded_at[i] - h.t0, h.enc->encoded_picture[i]);
  return out;
}

}  // namespace

TEST(EncodePacing, PicturesGoAsTheyComeAndAtMostOneNewPicturePerInterval) {
  using D = base::Clock::Duration;
  const D interval = D(1s) / 30;
  struct Case {
    const char* what;
    std::vector<D> arrivals;
    std::vector<std::pair<D, int>> fresh;  // each within 1 ms after the time given
    std::size_t repeats;                   // of a still screen, before the last new picture
  } cases[] = {
      {"first picture after the start", {20ms}, {{20ms, 1}}, 0},
      {"after a quiet interval, while the still screen is repeated", {0ms, 110ms}, {{0ms, 1}, {110ms, 2}}, 2},
      {"after a second of still screen", {0ms, 1510ms}, {{0ms, 1}, {1510ms, 2}}, 30},
      {"a source a little slower than the pace", {0ms, 34ms, 68ms, 102ms},
       {{0ms, 1}, {34ms, 2}, {68ms, 3}, {102ms, 4}}, 0},
      {"two in one interval: the later at the slot", {0ms, 110ms, 120ms, 130ms},
       {{0ms, 1}, {110ms, 2}, {110ms + interval, 4}}, 2},
      // A source at the pace with one picture late: the ones after it still go as they come.
      {"one late picture in a steady source", {0ms, interval, 2 * interval + 20ms, 3 * interval, 4 * interval},
       {{0ms, 1}, {interval, 2}, {2 * interval + 20ms, 3}, {3 * interval, 4}, {4 * interval, 5}}, 0},
      {"one picture later than an interval", {0ms, interval, 2 * interval + 40ms, 4 * interval, 5 * interval},
       {{0ms, 1}, {interval, 2}, {2 * interval + 40ms, 3}, {4 * interval, 4}, {5 * interval, 5}}, 1},
      // The first picture off the source's step: the slots settle on the step.
      {"a steady source after a first picture off its step",
       {0ms, 20ms, 20ms + interval, 20ms + 2 * interval, 20ms + 3 * interval},
       {{0ms, 1}, {interval, 2}, {20ms + interval, 3}, {20ms + 2 * interval, 4}, {20ms + 3 * interval, 5}}, 0},
  };
  for (const auto& c : cases) {
    EncodeHarness h;
    h.arrivals = c.arrivals;
    ASSERT_TRUE(h.run(64, 64, core::host::kInitialStream, 3s)) << c.what;
    const auto got = fresh_encodes(h);
    ASSERT_EQ(got.size(), c.fresh.size()) << c.what;
    const auto last = std::find(h.enc->encoded_at.begin(), h.enc->encoded_at.end(), h.t0 + got.back().first);
    EXPECT_EQ(static_cast<std::size_t>(last - h.enc->encoded_at.begin()) + 1 - got.size(), c.repeats) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].second, c.fresh[i].second) << c.what << ", encode " << i;
      EXPECT_GE(got[i].first, c.fresh[i].first) << c.what << ", encode " << i;
      EXPECT_LE(got[i].first, c.fresh[i].first + 1ms) << c.what << ", encode " << i;
    }
  }

  // A source faster than the pace: one picture per interval, the others superseded.
  EncodeHarness fast;
  for (D at = 0ms; at < 1s; at += 20ms) fast.arrivals.push_back(at);
  ASSERT_TRUE(fast.run(64, 64, core::host::kInitialStream, 2s));
  const auto got = fresh_encodes(fast);
  EXPECT_GE(got.size(), 29u);
  EXPECT_LE(got.size(), 31u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].first - got[i - 1].first, interval - 1ms) << i;
  EXPECT_EQ(got.back().second, 50);
}

TEST_F(EncodeFixture, AUnitTheEncoderFinishesLateGoesOutWhenReadyNotWithTheNextPicture) {
  enc->late = 10ms;
  const std::uint32_t ms0 = core::host::capture_shared::now_ms(clock);
  script = [this] {
    if (enc->encoded_at.size() >= 6) shared.stop = true;
  };
  ASSERT_TRUE(run(64, 64));
  std::vector<std::uint32_t> stamps;
  for (const auto& m : received)
    if (auto* v = m.get_if<HostMsg::Video>()) stamps.push_back(v->timestamp_ms);
  ASSERT_GE(stamps.size(), 5u);
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const auto encoded = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(enc->encoded_at[i] - t0).count());
    EXPECT_GE(stamps[i] - ms0, encoded + 10) << i;
    EXPECT_LE(stamps[i] - ms0, encoded + 12) << i;
  }
}

// A slow start: the first unit is finished just as the second picture goes in, and that encode
// call hands it out while the second picture's unit is still to come. That one goes out when it
// is ready, not with the third picture.
TEST_F(EncodeFixture, AUnitStillOwedAfterAnEncodeCallThatGaveAnEarlierOneGoesOutWhenReady) {
  enc->slow_start = true;
  enc->late = 10ms;
  const std::uint32_t ms0 = core::host::capture_shared::now_ms(clock);
  script = [this] {
    if (enc->encoded_at.size() >= 4) shared.stop = true;
  };
  ASSERT_TRUE(run(64, 64, {1080, 30, 4500}));
  std::vector<std::uint32_t> stamps;
  for (const auto& m : received)
    if (auto* v = m.get_if<HostMsg::Video>()) stamps.push_back(v->timestamp_ms);
  ASSERT_GE(stamps.size(), 3u);
  ASSERT_GE(enc->encoded_at.size(), 3u);
  auto ms_at = [&](base::Clock::Mono t) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
  };
  EXPECT_LE(stamps[0] - ms0, ms_at(enc->encoded_at[1]) + 1);
  EXPECT_GE(stamps[1] - ms0, ms_at(enc->encoded_at[1]) + 10);
  EXPECT_LE(stamps[1] - ms0, ms_at(enc->encoded_at[1]) + 12);
  EXPECT_LT(stamps[1] - ms0, ms_at(enc->encoded_at[2]));
}

TEST_F(EncodeFixture, ScalesToTheLimitAndCapsTheBitrate) {
  LogCapture log;
  shared.stop = false;
  script = [this] {
    if (!enc->encoded_at.empty()) shared.stop = true;
  };
  auto r = run(1001, 601, {1080, 30, 20000});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_EQ(enc->made.size(), 1u);
  EXPECT_EQ(enc->made[0], (capture::EncoderSettings{1000, 600, 30, 8640, 60, true}));
  EXPECT_EQ(shared.pixels.load(), 600'000u);
  EXPECT_EQ(shared.encoded_height.load(), 600u);
  EXPECT_TRUE(log.contains("[capture] pipeline fake-src+fake-enc 1000x600@30fps 8640kbps"));
  ASSERT_FALSE(keyflags().empty());
  EXPECT_TRUE(keyflags()[0]);

  enc->made.clear();
  enc->encoded_at.clear();
  shared.stop = false;
  ASSERT_TRUE(run(1280, 720, {1080, 30, 20000}));
  EXPECT_EQ(enc->made.at(0).bitrate_kbps, 13271u);
}

TEST(EncodeAhead, TheEncoderIsMadeBeforeTheFirstPictureForTheSizeTheSourceTellsAhead) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    const char* what;
    Size pictures;
    std::optional<Size> announced;
    std::vector<Size> made;  // the encoders' sizes, in order
    bool made_ahead;         // the first one before the first picture
  } cases[] = {
      {"a size told ahead, shrunk to the limit", {2560, 1440}, Size{2560, 1440}, {{1920, 1080}}, true},
      {"pictures of another size than told", {1024, 768}, Size{1280, 720}, {{1280, 720}, {1024, 768}}, true},
      {"no size told", {1280, 720}, std::nullopt, {{1280, 720}}, false},
  };
  for (const auto& c : cases) {
    EncodeHarness h;
    h.arrivals = {20ms, 40ms};
    h.size_ahead = c.announced;
    h.script = [&h] {
      if (h.enc->encoded_at.size() >= 2) h.shared.stop = true;
    };
    ASSERT_TRUE(h.run(c.pictures.first, c.pictures.second, {1080, 30, 4500}, 1s)) << c.what;
    std::vector<Size> made;
    for (const auto& es : h.enc->made) made.emplace_back(es.width, es.height);
    EXPECT_EQ(made, c.made) << c.what;
    ASSERT_FALSE(h.enc->made_at.empty()) << c.what;
    EXPECT_EQ(h.enc->made_at[0] < h.t0 + 20ms, c.made_ahead) << c.what;
    ASSERT_FALSE(h.keyflags().empty()) << c.what;
    EXPECT_TRUE(h.keyflags()[0]) << c.what;  // the first unit sent is a keyframe all the same
    EXPECT_EQ(h.shared.encoded_height.load(), made.back().second) << c.what;
  }
}

TEST_F(EncodeFixture, UnacknowledgedFramesStallThenTheWindowForgets) {
  shared.acked = true;
  shared.last_ack = core::host::capture_shared::now_ms(clock) - 1;
  shared.rtt_ms = 100;  // stall after 2 x 100 + 250 ms
  ASSERT_TRUE(run(64, 64, core::host::kInitialStream, 12s));
  std::size_t early = 0, stalled = 0, late = 0;
  for (auto t : enc->encoded_at) {
    const auto at = t - t0;
    if (at <= 500ms) ++early;
    else if (at < 10s) ++stalled;
    else ++late;
  }
  EXPECT_GT(early, 10u);
  EXPECT_EQ(stalled, 0u);
  EXPECT_GT(late, 5u);  // the window forgot at 10 s; the next frames stall again after 450 ms
  EXPECT_GT(shared.stalls.load(), 0u);
}

TEST_F(EncodeFixture, FullPathDropsDeltasUntilAKeyframeIsAccepted) {
  drain = false;
  script = [this] {
    if (!enc->encoded_at.empty()) enc->key_delay = 3;  // keyframes come late after the first
    if (enc->encoded_at.size() >= 6) drain = true;
    if (enc->encoded_at.size() >= 20) shared.stop = true;
  };
  ASSERT_TRUE(run(64, 64));
  auto k = keyflags();
  ASSERT_GE(k.size(), 6u);
  // Three units fill the lane; the first after the loss that arrives is a keyframe.
  EXPECT_EQ(std::vector<bool>(k.begin(), k.begin() + 4), (std::vector<bool>{true, false, false, true}));
  EXPECT_GE(shared.stalls.load(), 1u);
  EXPECT_LT(k.size(), enc->encoded_at.size());  // deltas were dropped meanwhile
}

TEST_F(EncodeFixture, CodecIsAnnouncedBeforeTheKeyframe) {
  shared.datagram_video = true;
  announced[1] = proto::VideoCodec::Hevc;
  script = [this] {
    if (enc->encoded_at.size() >= 3) shared.stop = true;
  };
  ASSERT_TRUE(run(64, 64));
  ASSERT_GE(received.size(), 2u);
  auto* codec = received[0].get_if<HostMsg::VideoCodec>();
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->codec, proto::VideoCodec::H264);
  auto* first = received[1].get_if<HostMsg::Video>();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->keyframe);
  EXPECT_EQ(announced[1], proto::VideoCodec::H264);
}

TEST_F(EncodeFixture, OvershootingEncoderIsRebuiltOnceThenLeft) {
  LogCapture log;
  enc->au_bytes = 50'000;  // 12 000 kbit/s at 30 fps against 1000
  ASSERT_TRUE(run(64, 64, {1080, 30, 1000}, 40s));
  EXPECT_EQ(enc->made.size(), 2u);
  std::size_t rebuilding = 0, leaving = 0;
  for (const auto& l : log.lines()) {
    rebuilding += l.starts_with("[capture] fake-enc ignores its bitrate (1000 kbps target), rebuilding it");
    leaving += l.starts_with("[capture] fake-enc ignores its bitrate (1000 kbps target) even rebuilt, leaving it");
  }
  EXPECT_EQ(rebuilding, 1u);
  EXPECT_EQ(leaving, 1u);
}

TEST_F(EncodeFixture, BitrateChangeKeepsTheSourceOtherChangesRestart) {
  script = [this] {
    if (clock.now() - t0 >= 1s && clock.now() - t0 < 2s) shared.settings.lock()->bitrate_kbps = 3000;
    if (clock.now() - t0 >= 2s) shared.settings.lock()->fps = 20;
  };
  auto r = run(64, 64);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(enc->bitrates_set, (std::vector<std::uint32_t>{3000}));
  EXPECT_EQ(enc->made.size(), 1u);
  EXPECT_GE(clock.now() - t0, 2s);

  struct Case {
    const char* what;
    std::function<void(core::host::CaptureShared&)> change;
  } cases[] = {
      {"height", [](auto& s) { s.settings.lock()->max_height = 720; }},
      {"height cap", [](auto& s) { s.height_cap = 720; }},
      {"pointer", [](auto& s) { s.show_cursor = false; }},
      {"display", [](auto& s) { *s.display.lock() = std::pair(5, 5); }},
      {"display changed", [](auto& s) { s.display_changed = true; }},
  };
  for (auto& c : cases) {
    EncodeHarness f;
    f.script = [&] { c.change(f.shared); };
    auto again = f.run(64, 64);
    ASSERT_TRUE(again) << c.what;
    EXPECT_TRUE(*again) << c.what;
  }
}

TEST_F(EncodeFixture, PointerFlagSwitchedInPlaceWhereTheSourceCan) {
  // Flipped at 1 s and back at 2 s: the run goes on with its source and encoder, and pictures
  // keep coming, with no new keyframe asked for.
  pointer_set.emplace();
  script = [this] {
    const auto t = clock.now() - t0;
    shared.show_cursor = !(t >= 1s && t < 2s);
    if (t >= 3s) shared.stop = true;
  };
  auto r = run(64, 64);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // stopped, never restarted
  EXPECT_EQ(*pointer_set, (std::vector<bool>{false, true}));
  EXPECT_EQ(enc->made.size(), 1u);
  const auto k = keyflags();
  EXPECT_GE(k.size(), 85u);  // 30 a second
  EXPECT_EQ(std::count(k.begin(), k.end(), true), 1);
}

TEST_F(EncodeFixture, RefusedBitrateChangeRemakesTheEncoder) {
  enc->take_bitrate = false;
  script = [this] {
    if (clock.now() - t0 >= 1s) shared.settings.lock()->bitrate_kbps = 3000;
    if (clock.now() - t0 >= 2s) shared.stop = true;
  };
  ASSERT_TRUE(run(640, 480));
  ASSERT_EQ(enc->made.size(), 2u);
  EXPECT_EQ(enc->made[1].bitrate_kbps, 3000u);
}

TEST_F(EncodeFixture, ClosedPathStops) {
  out.datagrams.close();
  shared.datagram_video = true;
  auto r = run(64, 64);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_LT(clock.now() - t0, 1s);
}
