// Prints, in one run, the latency of the host's picture road at 1080p: from the moment ximagesrc
// pushes a grabbed picture to the moment its access unit is cut into shards (fec::split, 1400-byte
// shards, ratio 0.1) and the last shard is sealed as a datagram, through our capture source and
// encoder (X11GstSource::next_frame -> GstEncoder::encode -> split -> DatagramSealer::seal),
// beside a bare "ximagesrc ! videoconvert ! x264enc ! appsink" pipeline (its x264enc set up as
// ours) timed from the same grab to the access unit reaching its appsink; and the difference.
//
// Both sides run in rounds on one Xvfb of the program's own, taking turns (ours first in even
// rounds, the bare pipeline first in odd ones), while a drawing process (this program run with
// --draw) scrolls the screen 60 times a second. Each picture drawn carries its number in a strip
// at the top; the number read from a grabbed picture ties the frame our source hands out to the
// grab it came from. The grab instants come from a GStreamer tracer hook, process-wide, so they
// are taken the same way for both sides. Each round of ours is checked: its datagrams are opened
// and put together again, and must give back every access unit byte for byte; both streams are
// decoded with ffmpeg.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "bench/capture_rig.hpp"
#include "capture-engine/capture.hpp"
#include "capture-engine/encode.hpp"
#include "capture-engine/gst.hpp"
#include "core/fec/fec.hpp"
#include "proto/secure.hpp"
#include "testing/command.hpp"

namespace {

using namespace bench::rig;

constexpr int kWarmup = 20;
constexpr int kMeasured = 150;
constexpr std::uint32_t kKbps = 4000;
constexpr std::uint32_t kKeyint = 60;
constexpr std::size_t kShard = 1400;  // what a 1452-byte datagram limit leaves
constexpr float kRatio = 0.1f;        // the session's recovery share before any loss report

// --- The two sides --------------------------------------------------------------------------

struct Outcome {
  std::vector<double> latency;  // ms per measured picture
  std::vector<double> encoded;  // ours: ms from the grab to the access unit at the encoder's own appsink
  int unmatched = 0;            // our pictures whose grab could not be told
  std::vector<std::vector<std::uint8_t>> aus;
  std::string check;  // what the check of the datagrams found (ours)
  std::string error;
};

// Opens the datagrams of a round, puts the frames together and compares them with the access units.
std::string check_datagrams(const std::vector<std::vector<std::uint8_t>>& datagrams,
                            const std::vector<std::vector<std::uint8_t>>& aus, const proto::secure::Key& key) {
  proto::secure::DatagramOpener opener(key);
  core::fec::Reassembler frames(base::Clock::real());
  std::vector<core::fec::Event> events;
  for (const auto& d : datagrams) {
    auto plain = opener.open(d);
    if (!plain) return "A DATAGRAM DID NOT OPEN";
    auto e = frames.push(*plain);
    events.insert(events.end(), std::make_move_iterator(e.begin()), std::make_move_iterator(e.end()));
  }
  std::size_t n = 0;
  for (const auto& e : events) {
    const auto* f = std::get_if<core::fec::Frame>(&e);
    if (!f) return "A FRAME WAS LOST OR SKIPPED";
    if (n >= aus.size() || f->data != aus[n]) return "A FRAME DIFFERS FROM ITS ACCESS UNIT";
    ++n;
  }
  if (n != aus.size()) return "FRAMES MISSING: " + std::to_string(n) + " of " + std::to_string(aus.size());
  return std::to_string(datagrams.size()) + " datagrams gave back all " + std::to_string(n) + " access units";
}

Outcome run_ours(const proto::secure::Key& key) {
  Outcome o;
  Round r;
  RoundScope scope(r);
  auto road = open_ours(kKbps, kKeyint);
  if (!road) {
    o.error = road.error().message();
    return o;
  }
  auto& [source, enc] = *road;
  proto::secure::DatagramSealer sealer(key);
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::optional<Clock::time_point>> pushed;  // the grab behind each picture encoded
  std::vector<Clock::time_point> sealed;                 // when each access unit's last shard was sealed
  std::uint32_t frame_no = 0;
  auto send = [&](std::optional<capture::EncodedAu> au) {
    if (!au) return true;
    const std::uint32_t no = frame_no++;
    auto shards = core::fec::split(au->data, no, capture::is_keyframe(au->data), false, no * 33, kShard, kRatio);
    if (!shards) {
      o.error = "split: " + shards.error().message();
      return false;
    }
    for (const auto& payload : *shards) {
      auto d = sealer.seal(payload);
      if (!d) {
        o.error = "seal: " + d.error().message();
        return false;
      }
      datagrams.push_back(std::move(*d));
    }
    sealed.push_back(Clock::now());
    o.aus.push_back(std::move(au->data));
    return true;
  };
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (static_cast<int>(sealed.size()) < kWarmup + kMeasured && Clock::now() < give_up) {
    auto f = source->next_frame(std::chrono::seconds(2));
    if (!f) {
      o.error = f.error().message();
      return o;
    }
    if (!*f) continue;
    const capture::BgraFrame& frame = **f;
    pushed.push_back(grab_behind(r, frame));
    auto au = enc->encode(frame);
    if (!au) {
      o.error = au.error().message();
      return o;
    }
    if (!send(std::move(*au))) return o;
    while (auto ready = enc->take_ready())
      if (!send(std::move(ready))) return o;
  }
  if (static_cast<int>(sealed.size()) < kWarmup + kMeasured) {
    o.error = "not enough access units";
    return o;
  }
  // The encoder keeps no picture back (zero latency, no B-frames): access unit k is picture k.
  {
    std::lock_guard l(r.m);
    for (std::size_t k = kWarmup; k < kWarmup + kMeasured && k < pushed.size(); ++k) {
      if (!pushed[k]) {
        ++o.unmatched;
        continue;
      }
      o.latency.push_back(Ms(sealed[k] - *pushed[k]).count());
      if (k < r.outs.size()) o.encoded.push_back(Ms(r.outs[k] - *pushed[k]).count());
    }
  }
  o.check = check_datagrams(datagrams, o.aus, key);
  return o;
}

Outcome run_bare() {
  Outcome o;
  Round r;
  RoundScope scope(r);
  o.error = play_bare(r, o.aus, bare_launch(kKbps, kKeyint), kWarmup + kMeasured, std::chrono::seconds(60));
  if (!o.error.empty()) return o;
  {
    std::lock_guard l(r.m);
    if (static_cast<int>(r.outs.size()) < kWarmup + kMeasured) {
      o.error = "not enough access units";
      return o;
    }
  }
  o.latency = bare_latencies(r, kWarmup, kMeasured);
  return o;
}

// What ffmpeg makes of a stream of access units.
std::string decode_check(const std::vector<std::vector<std::uint8_t>>& aus, const char* side) {
  const auto path = write_stream(aus, "tl-video-road-bench", side);
  const std::string errors = tl_test::output_of("ffmpeg -v error -nostdin -f h264 -i '" + path.string() + "' -f null - 2>&1");
  std::filesystem::remove(path);
  return errors.empty() ? "decodes cleanly" : "DECODE ERRORS: " + errors.substr(0, 120);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--draw") == 0) return run_drawer(17);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  if (auto st = capture::gst::init(); !st) {
    std::printf("%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("grab to sealed datagrams (ours) and grab to access unit (bare), %dx%d, %u kbit/s, 30 pictures/s,\n",
              kWidth, kHeight, kKbps);
  std::printf("scrolling content, %d measured pictures per round after %d warm-up ones, %zu-byte shards;\n", kMeasured,
              kWarmup, kShard);
  std::printf("bare: %s\n", bare_launch(kKbps, kKeyint).c_str());
  DrawnScreen screen;
  if (!screen.start("")) return 1;

  proto::secure::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::vector<double> all_ours, all_bare;
  bool sound = true;
  for (int round = 0; round < rounds; ++round) {
    const bool ours_first = round % 2 == 0;
    for (const bool ours : {ours_first, !ours_first}) {
      Outcome o = ours ? run_ours(key) : run_bare();
      const char* side = ours ? "ours" : "bare";
      if (!o.error.empty()) {
        std::printf("  round %d %s: %s\n", round + 1, side, o.error.c_str());
        sound = false;
        continue;
      }
      std::printf("  round %d %s: median %6.2f ms, p90 %6.2f ms%s; %s%s%s\n", round + 1, side, median(o.latency),
                  percentile(o.latency, 0.9),
                  o.unmatched ? (" (" + std::to_string(o.unmatched) + " not matched to a grab)").c_str() : "",
                  decode_check(o.aus, side).c_str(), ours ? "; " : "", o.check.c_str());
      if (ours)
        std::printf("           of which grab to the access unit at the encoder's own appsink: median %6.2f ms\n",
                    median(o.encoded));
      if (ours && o.check.find("gave back") == std::string::npos) sound = false;
      auto& all = ours ? all_ours : all_bare;
      all.insert(all.end(), o.latency.begin(), o.latency.end());
    }
  }
  screen.stop();
  if (all_ours.empty() || all_bare.empty()) return 1;
  std::printf("all rounds: ours median %.2f ms, bare median %.2f ms: ours - bare = %+.2f ms per picture (goal <= +2 ms)\n",
              median(all_ours), median(all_bare), median(all_ours) - median(all_bare));
  return sound ? 0 : 1;
}
