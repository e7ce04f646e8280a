#include "capture-engine/encode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "capture-engine/gst.hpp"
#include "capture-engine/handoff.hpp"

namespace capture {

void normalize_settings(EncoderSettings& s) {
  auto even_at_least_2 = [](std::uint32_t v) -> std::uint32_t {
    if (v < 2) return 2;
    if (v % 2 == 0) return v;
    return v == std::numeric_limits<std::uint32_t>::max() ? v - 1 : v + 1;
  };
  s.width = even_at_least_2(s.width);
  s.height = even_at_least_2(s.height);
  s.fps = std::clamp<std::uint32_t>(s.fps, 1, 60);
  s.bitrate_kbps = std::max<std::uint32_t>(s.bitrate_kbps, 1);
  s.keyint = std::max<std::uint32_t>(s.keyint, 1);
}

// x264's rate buffer (VBV), in milliseconds of the target bitrate: how far one picture may run
// over the average. Left at x264enc's 600 ms, keyframes of scrolling 1080p at 4 Mbit/s came to
// 70-125 KB, 140-250 ms on the wire, which every picture behind them waits as well; with 100 ms
// they are 40-44 KB, under 90 ms, and still decode cleanly.
constexpr unsigned kRateBufferMs = 100;

std::string encoder_launch_string(const EncoderSettings& s) {
  return fmt::format(
      "appsrc name=src is-live=true format=time caps=video/x-raw,format=BGRA,width={},height={},framerate={}/1 ! "
      "videoconvert n-threads={} ! x264enc name=enc speed-preset=ultrafast tune=zerolatency bitrate={} "
      "key-int-max={} vbv-buf-capacity={} byte-stream=true ! video/x-h264,profile=main ! "
      "h264parse config-interval=-1 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink emit-signals=false sync=false "
      "max-buffers=8 drop=false",
      s.width, s.height, s.fps, gst::conversion_threads(), s.bitrate_kbps, s.keyint, kRateBufferMs);
}

bool is_keyframe(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 4) return false;
  std::size_t j = 0;
  while (n - j >= 4) {
    std::size_t len = 0;
    if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 0 && b[j + 3] == 1) {
      len = 4;
    } else if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1) {
      len = 3;
    }
    if (len == 0) {
      ++j;
      continue;
    }
    if (j + len >= n) return false;
    if ((b[j + len] & 0x1F) == 5) return true;
    j += len;
  }
  return false;
}

struct GstEncoder::State {
  HandOff<EncodedAu> aus{std::numeric_limits<std::size_t>::max()};
  gst::Ref<GstPipeline> pipeline;
  gst::Ref<GstElement> src;
  gst::Ref<GstElement> enc;
  std::unique_ptr<gst::BusWatch> watch;
  std::uint64_t pushed = 0;  // pictures pushed that the pipeline is expected to answer
  std::uint32_t late_waits = 0;  // waits in a row that ran out
};

namespace {

GstFlowReturn on_encoded_sample(GstAppSink* sink, gpointer user) {
  auto* s = static_cast<GstEncoder::State*>(user);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  std::unique_ptr<GstSample, decltype(&gst_sample_unref)> owned(sample, &gst_sample_unref);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return GST_FLOW_ERROR;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
  std::vector<std::uint8_t> bytes(map.size);
  if (map.size) std::memcpy(bytes.data(), map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  if (bytes.empty()) {
    s->aus.answered_empty();
    return GST_FLOW_OK;
  }

  EncodedAu au;
  au.keyframe = is_keyframe(bytes);
  au.data = std::move(bytes);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  au.pts = GST_CLOCK_TIME_IS_VALID(pts) ? std::chrono::nanoseconds(static_cast<std::int64_t>(pts))
                                        : std::chrono::nanoseconds(0);
  if (s->aus.offer(std::move(au)) == HandOff<EncodedAu>::Offer::receiver_gone) return GST_FLOW_EOS;
  return GST_FLOW_OK;
}

// A buffer over the picture's own bytes, read-only, holding their owner until the pipeline is
// done with it: the picture goes in without a copy.
GstBuffer* wrap_read_only(const FrameBytes& bytes) {
  auto* keeper = new std::shared_ptr<const void>(bytes.keeper());
  return gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0, bytes.size(), keeper,
      [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); });
}

void on_encoder_message(GstEncoder::State* s, GstMessage* m) {
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) s->aus.end(gst::error_message_text(m));
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) s->aus.end("end of stream");
}

void stop_pipeline(GstEncoder::State& s) {
  if (!s.pipeline) return;
  if (s.src) gst_app_src_end_of_stream(GST_APP_SRC(s.src.get()));
  s.aus.drop_receiver();
  (void)gst::set_state(s.pipeline.get(), GST_STATE_NULL, nullptr);
  s.watch.reset();
  s.src.reset();
  s.enc.reset();
  s.pipeline.reset();
}

}  // namespace

GstEncoder::GstEncoder(EncoderSettings settings, std::shared_ptr<State> state)
    : settings_(settings), s_(std::move(state)) {}

base::Result<std::unique_ptr<GstEncoder>> GstEncoder::create(EncoderSettings& settings) {
  normalize_settings(settings);
  if (auto st = gst::init(); !st) return std::unexpected(std::move(st.error()));

  auto element = gst::parse_launch(encoder_launch_string(settings));
  if (!element) return base::failf("parse h264 encode pipeline: {}", element.error().message());
  auto pipeline = gst::into_pipeline(std::move(*element));
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  auto src = gst::by_name(pipeline->get(), "src");
  if (!src) return base::fail("appsrc 'src' not found");
  if (!GST_IS_APP_SRC(src.get())) return base::fail("downcast to AppSrc failed");
  auto enc = gst::by_name(pipeline->get(), "enc");
  if (!enc) return base::fail("x264enc 'enc' not found");
  auto sink = gst::by_name(pipeline->get(), "sink");
  if (!sink) return base::fail("appsink 'sink' not found");
  if (!GST_IS_APP_SINK(sink.get())) return base::fail("downcast to AppSink failed");

  auto state = std::make_shared<State>();
  State* raw = state.get();
  state->pipeline = std::move(*pipeline);
  state->src = std::move(src);
  state->enc = std::move(enc);
  state->watch = std::make_unique<gst::BusWatch>(state->pipeline.get(),
                                                 [raw](GstMessage* m) { on_encoder_message(raw, m); });
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &on_encoded_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, raw, nullptr);

  if (auto playing = gst::set_state(state->pipeline.get(), GST_STATE_PLAYING, state->watch.get()); !playing) {
    stop_pipeline(*state);
    return base::failf("set h264 encode pipeline to Playing: {}", playing.error().message());
  }
  return std::unique_ptr<GstEncoder>(new GstEncoder(settings, std::move(state)));
}

GstEncoder::~GstEncoder() {
  if (s_) stop_pipeline(*s_);
}

base::Result<std::optional<EncodedAu>> GstEncoder::encode(const BgraFrame& frame) {
  if (frame.width != settings_.width || frame.height != settings_.height) {
    return base::failf("frame size {}x{} does not match encoder {}x{}", frame.width, frame.height, settings_.width,
                       settings_.height);
  }
  const std::size_t size = static_cast<std::size_t>(frame.width) * 4 * frame.height;
  FrameBytes pixels = frame.tight_data().shared();
  if (pixels.size() < size) {  // a short frame is padded with black
    std::vector<std::uint8_t> padded(size, 0);
    std::copy(pixels.begin(), pixels.end(), padded.begin());
    pixels = FrameBytes(std::move(padded));
  }
  GstBuffer* buffer = wrap_read_only(pixels.first(size));
  if (!buffer) return base::fail("gst buffer not writable");

  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(std::max<std::int64_t>(frame.pts.count(), 0));
  GST_BUFFER_DURATION(buffer) = GST_SECOND / settings_.fps;

  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(s_->src.get()), buffer);
  if (flow != GST_FLOW_OK) {
    if (auto reason = s_->aus.ended()) return std::unexpected(base::Error(*reason).context("encode pipeline ended"));
    return base::failf("appsrc push_buffer: {}", gst::flow_text(flow));
  }

  // x264 (zero latency, no B-frames) answers each picture with one access unit a few
  // milliseconds later. Waiting for it here, up to one frame time, sends the picture now instead
  // of one pass later. Every answer is counted, so a unit that comes late is still owed and is not
  // mistaken for the next picture's. While x264 starts, its first unit comes after several frame
  // times: that one ends the wait as soon as it is there, and the units still owed behind it are
  // taken with take_ready. Only when the waits have run out for about a second in a row are the
  // missing answers taken as never coming.
  const bool starting = s_->aus.answers() == 0;
  ++s_->pushed;
  const auto frame_time = std::chrono::nanoseconds(GST_SECOND / settings_.fps);
  if (starting ? s_->aus.wait_answers_or_item(s_->pushed, frame_time) : s_->aus.wait_answers(s_->pushed, frame_time)) {
    s_->late_waits = 0;
  } else if (++s_->late_waits >= std::max<std::uint32_t>(settings_.fps, 2)) {
    s_->pushed = s_->aus.answers();
    s_->late_waits = 0;
  }

  auto taken = s_->aus.try_take();
  if (taken.value) return std::move(taken.value);
  if (taken.ended) return std::unexpected(base::Error(*taken.ended).context("encode pipeline ended"));
  return std::optional<EncodedAu>{};
}

std::optional<EncodedAu> GstEncoder::take_ready() { return std::move(s_->aus.try_take().value); }

bool GstEncoder::owes_units() const { return s_->aus.answers() < s_->pushed; }

void GstEncoder::force_keyframe() {
  GstStructure* st = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
  GstEvent* event = gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, st);
  gst_element_send_event(s_->src.get(), event);
}

bool GstEncoder::set_bitrate(std::uint32_t kbps) {
  g_object_set(s_->enc.get(), "bitrate", static_cast<guint>(kbps), nullptr);
  settings_.bitrate_kbps = kbps;
  return true;
}

base::Result<std::unique_ptr<H264Encoder>> create_encoder_with_codec(EncoderSettings& settings, VideoCodec codec) {
  if (codec != VideoCodec::H264) return base::failf("{} encoding is not available on Linux", "hevc");
  auto enc = GstEncoder::create(settings);
  if (!enc) return std::unexpected(std::move(enc.error()));
  return std::unique_ptr<H264Encoder>(std::move(*enc));
}

}  // namespace capture
