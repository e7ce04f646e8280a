// The viewer's frame handler on a 4K keyframe against a plain copy of the same bytes, measured
// in the same run: per round one handler call (acknowledgement, parameter-set check, conversion
// to length-prefixed form, the frame event) and one memcpy into a reused buffer, taking turns;
// the best round of each counts. The keyframe comes from libx264 through ffmpeg. The handed-on
// frame is checked against the expected conversion before timing. A second run, in the same
// process, sets a handler whose recording slot is fed (a running recording into a sink that
// keeps nothing) against one without a slot, taking turns, and prints their ratio.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/rounds.hpp"
#include "capture-engine/annexb.hpp"
#include "core/record/record_thread.hpp"
#include "core/session/outbox.hpp"
#include "core/viewer/video_in.hpp"
#include "testing/command.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "viewer_video_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> keyframe_4k() {
  const auto path = std::filesystem::temp_directory_path() / ("viewer-video-bench-" + std::to_string(::getpid()) + ".h264");
  const std::string out = tl_test::output_of(
      "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=3840x2160:rate=30 -frames:v 1 -pix_fmt yuv420p "
      "-c:v libx264 -preset ultrafast -qp 12 -f h264 '" + path.string() + "' 2>&1");
  if (!out.empty()) die("ffmpeg: " + out);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) die("cannot read " + path.string());
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  std::filesystem::remove(path);
  return bytes;
}

// A recording's output that keeps nothing.
struct NullSink final : core::rec::Sink {
  base::Status write(std::span<const std::uint8_t> bytes) override {
    bench::keep(bytes.data());
    return {};
  }
  base::Status patch(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
};

}  // namespace

int main() {
  using core::viewer::event::VideoFrame;
  const auto unit = keyframe_4k();
  const auto expected = capture::annexb::annexb_to_avcc(unit, {7, 8, 9});

  auto [out, inbox] = core::outbox::outbox<proto::ViewerMsg>();
  auto lane0 = out.lane(core::outbox::Lane::Control);  // fills up; later acknowledgements are dropped
  core::viewer::EventSender events;
  auto gate = std::make_shared<std::atomic<std::uint64_t>>(0);
  core::viewer::VideoIn video(gate, nullptr);

  std::size_t delivered = 0;
  auto handle_once = [&] {
    video.frame(true, 1, unit, lane0, events);
    auto e = events.try_recv();
    if (e && std::holds_alternative<core::viewer::event::VideoConfig>(*e)) e = events.try_recv();
    const auto* frame = e ? std::get_if<VideoFrame>(&*e) : nullptr;
    if (!frame) die("no frame was handed on");
    delivered = frame->data.size();
    gate->fetch_sub(delivered);  // taken by the application
    bench::keep(frame->data.data());
  };
  handle_once();
  if (!video.configured()) die("the keyframe did not configure the handler");
  {
    video.frame(true, 1, unit, lane0, events);
    auto e = events.try_recv();
    if (!e || !std::holds_alternative<VideoFrame>(*e) || std::get<VideoFrame>(*e).data != expected)
      die("the handed-on frame differs from the expected conversion");
    gate->store(0);
  }

  std::vector<std::uint8_t> dst(unit.size());
  auto copy_once = [&] {
    std::memcpy(dst.data(), unit.data(), unit.size());
    bench::keep(dst.data());
  };
  const auto [handler, copy] = bench::alternate(41, handle_once, copy_once);
  std::printf("VideoIn::frame on a 4K keyframe (%zu bytes in, %zu out): %.3f ms; memcpy: %.3f ms; copy/frame %.2f\n",
              unit.size(), delivered, handler * 1e3, copy * 1e3, copy / handler);

  // The same handler with the recording slot fed, against one without a slot.
  auto slot = std::make_shared<core::rec::Slot>(base::Clock::real(), [] { return nullptr; });
  slot->start(std::make_unique<NullSink>(), {});
  if (!slot->wait_ready()) die("the recording did not start");
  core::viewer::VideoIn recorded(gate, slot);
  auto handle_recorded = [&] {
    recorded.frame(true, 1, unit, lane0, events);
    while (auto e = events.try_recv()) {
      if (const auto* frame = std::get_if<VideoFrame>(&*e)) {
        gate->fetch_sub(frame->data.size());
        bench::keep(frame->data.data());
      }
    }
  };
  handle_recorded();
  if (!recorded.configured()) die("the keyframe did not configure the recording handler");
  const auto [plain, fed] = bench::alternate(41, handle_once, handle_recorded);
  (void)slot->stop();
  std::printf("VideoIn::frame on a 4K keyframe without a recording slot: %.3f ms; with the slot fed: %.3f ms; "
              "fed/plain %.2f\n",
              plain * 1e3, fed * 1e3, fed / plain);
  return 0;
}
