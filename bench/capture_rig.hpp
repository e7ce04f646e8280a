// The set-up shared by the benches that time the picture road from the grab: an Xvfb of their
// own at 1080p with a drawing process (the bench program run with --draw) scrolling its screen 60
// times a second, each picture carrying its number in a strip at the top; a GStreamer tracer hook
// that notes when ximagesrc pushes a picture and when an access unit reaches an appsink; and the
// bare "ximagesrc ! videoconvert ! x264enc ! appsink" pipeline, its x264enc set up as ours.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "bench/rounds.hpp"
#include "capture-engine/capture.hpp"
#include "capture-engine/encode.hpp"
#include "testing/xvfb.hpp"

typedef struct _GstObject GstObject;
typedef struct _GstPad GstPad;

namespace bench::rig {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using Stream = std::vector<std::vector<std::uint8_t>>;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kStrip = 16;  // height of the numbered strip at the top; also the block size
constexpr int kCounterBits = 32;

using bench::median;
using bench::percentile;

// Draws on the root window of $DISPLAY 60 times a second until killed: the picture below the
// strip scrolls left by one block and a new column of random blocks (from `seed`) comes in at the
// right; then the strip (the picture's number in 32 blocks, white for 1, followed by its
// complement) is put in one request, so a grab sees a whole number or the previous one.
// `stamp` gives the number the strip shows for picture n (empty: n itself); the screen is
// `width` x `height`.
int run_drawer(unsigned seed, int width = kWidth, int height = kHeight,
               std::function<std::uint32_t(std::uint32_t)> stamp = {});

// The number in the strip of a BGRx or BGRA picture; nothing when the strip is torn or absent.
std::optional<std::uint32_t> read_number(const std::uint8_t* pixels, std::size_t size, std::size_t stride);

// What the tracer hook sees during one round.
struct Round {
  std::mutex m;
  std::condition_variable cv;
  // When set, the process's CPU time, minor faults and the wall clock are noted as access unit
  // number `warmup` and number `warmup + measured` reach an appsink.
  int warmup = 0;
  int measured = 0;
  std::vector<Clock::time_point> grabs;                          // every picture ximagesrc pushed
  std::unordered_map<std::uint32_t, Clock::time_point> grab_of;  // picture number -> first grab showing it
  int repeated = 0;                                              // grabs that showed an already seen number
  std::vector<Clock::time_point> outs;                           // every access unit reaching an appsink
  std::int64_t cpu_from = 0, cpu_to = 0;
  long faults_from = 0, faults_to = 0;
  Clock::time_point wall_from, wall_to;
};

// Makes `r` the round the tracer hook fills while it lives.
class RoundScope {
public:
  explicit RoundScope(Round& r);
  ~RoundScope();
  RoundScope(const RoundScope&) = delete;
  RoundScope& operator=(const RoundScope&) = delete;
};

// The first grab that showed the number in `frame`'s strip; nothing when it cannot be told.
std::optional<Clock::time_point> grab_behind(Round& r, const capture::BgraFrame& frame);

// The Xvfb with the drawing process on it and the tracer hook in place (after GStreamer's init).
class DrawnScreen {
public:
  DrawnScreen() = default;
  DrawnScreen(const DrawnScreen&) = delete;
  DrawnScreen& operator=(const DrawnScreen&) = delete;
  ~DrawnScreen() { stop(); }

  // False, with the reason printed after `indent`, when the Xvfb or the drawing process cannot
  // start.
  bool start(const char* indent);
  // Stops the drawing process and the Xvfb.
  void stop();

private:
  std::optional<tl_test::Xvfb> x_;
  pid_t drawer_ = 0;
};

// Our capture source (30 pictures a second) and our encoder at 1080p, `kbps` and a keyframe every
// `keyint` pictures.
struct OurRoad {
  std::unique_ptr<capture::X11GstSource> source;
  std::unique_ptr<capture::GstEncoder> encoder;
};
base::Result<OurRoad> open_ours(std::uint32_t kbps, std::uint32_t keyint);

// The bare pipeline for x264 at `kbps` and a keyframe every `keyint` pictures.
std::string bare_launch(std::uint32_t kbps, std::uint32_t keyint);

// Plays the bare pipeline until `want` access units have reached its appsink or `wait` has
// passed, collecting them in `aus`; an error message, or empty.
std::string play_bare(Round& r, Stream& aus, const std::string& launch, int want, std::chrono::seconds wait);

// Grab k to access unit k of the bare pipeline, for k in [warmup, warmup + measured) as far as
// both were seen (nothing in it drops or reorders pictures).
std::vector<double> bare_latencies(Round& r, int warmup, int measured);

// The factory name of a pipeline element ("" for anything else), and whether a pad's current
// caps are H.264.
const char* factory_of(GstObject* element);
bool carries_h264(GstPad* pad);

// Writes `aus` to a fresh file in the temporary directory, named after `name` and `side`.
std::filesystem::path write_stream(const Stream& aus, const std::string& name, const char* side);

}  // namespace bench::rig
