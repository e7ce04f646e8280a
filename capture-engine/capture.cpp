#include "capture-engine/capture.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>
#include <gst/app/gstappsink.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "capture-engine/gst.hpp"
#include "capture-engine/handoff.hpp"

// Last: Xlib defines macros (Status, Bool ...) that clash with ordinary names.
#include <X11/Xlib.h>
#undef Status

namespace capture {

FrameBytes::FrameBytes(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  view_ = *owned;
  keeper_ = std::move(owned);
}

TightData BgraFrame::tight_data() const {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  const std::size_t total = row * height;
  if (stride == row) return TightData::borrow(data.first(total));
  std::vector<std::uint8_t> packed(total, 0);
  for (std::size_t r = 0; r < height; ++r) {
    const std::size_t from = r * stride;
    if (from >= data.size()) break;
    const std::size_t n = std::min(row, data.size() - from);
    std::memcpy(packed.data() + r * row, data.data() + from, n);
  }
  return TightData::own(std::move(packed));
}

std::optional<BgraFrame> frame_from_rows(FrameBytes bytes, std::uint32_t width,
                                         std::uint32_t height, std::chrono::nanoseconds pts) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::size_t stride = bytes.size() / height;
  if (stride < static_cast<std::size_t>(width) * 4) return std::nullopt;
  return BgraFrame{std::move(bytes), pts, stride, width, height};
}

std::string x11_launch_string(bool show_pointer, std::uint32_t fps) {
  fps = std::clamp<std::uint32_t>(fps, 1, 60);
  // ximagesrc grabs at the frame rate itself. videorate only drops: left to make duplicates it
  // holds every picture back until the next one comes in, a whole frame time of latency.
  return fmt::format(
      "ximagesrc use-damage=false show-pointer={} name=grab ! video/x-raw,framerate={}/1 ! videoconvert n-threads={} ! "
      "videorate drop-only=true ! video/x-raw,format=BGRA,framerate={}/1 ! appsink name=sink emit-signals=false "
      "sync=false max-buffers=2 drop=true",
      show_pointer ? "true" : "false", fps, gst::conversion_threads(), fps);
}

struct X11GstSource::State {
  HandOff<BgraFrame> frames{2};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // as announced before the first picture
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  gst::Ref<GstPipeline> pipeline;
  gst::Ref<GstElement> grab;  // ximagesrc: reads its pointer flag afresh for every grab
  std::unique_ptr<gst::BusWatch> watch;

  // Set when one of the pipeline's threads met a broken X connection and was parked for good.
  std::mutex m;
  std::condition_variable cv;
  bool x_lost = false;
  bool stopped = false;
};

namespace {

// --- Surviving a lost X server ---------------------------------------------------------------
//
// ximagesrc talks to the X server through Xlib, whose answer to a broken connection is to end
// the whole process once the I/O-error hook returns. The capture pipeline's threads therefore
// carry a marker naming their source. The process-wide hook turns a broken connection met on
// such a thread into the end of that source and never returns to Xlib: the thread is parked
// for good, and the source, which can then no longer be stopped, is kept aside instead of being
// torn down. Broken connections met on any other thread go to the hook that was there before.

thread_local X11GstSource::State* t_x_owner = nullptr;

std::mutex g_hook_mutex;
XIOErrorHandler g_previous_io_handler = nullptr;

[[noreturn]] void park_for_good() {
  for (;;) ::pause();
}

int on_x_io_error(Display* display) {
  if (auto* owner = t_x_owner) {
    owner->frames.end("X server connection lost");
    {
      std::lock_guard l(owner->m);
      owner->x_lost = true;
    }
    owner->cv.notify_all();
    park_for_good();
  }
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard l(g_hook_mutex);
    previous = g_previous_io_handler;
  }
  if (previous) return previous(display);
  std::_Exit(1);
}

void install_x_io_hook() {
  std::lock_guard l(g_hook_mutex);
  XIOErrorHandler previous = XSetIOErrorHandler(&on_x_io_error);
  if (previous != &on_x_io_error) g_previous_io_handler = previous;
}

// Sources whose pipeline has a parked thread, with the owner of the thread that stopped it
// (parked too, or about to be): they stay alive until the process ends. These owners are never
// dropped, so they never join: a thread parked in the I/O-error hook cannot be joined, since
// Xlib gives it no way back out of the hook.
struct KeptAside {
  std::shared_ptr<X11GstSource::State> state;
  base::Thread stopper;
};

void keep_aside(std::shared_ptr<X11GstSource::State> s, base::Thread stopper) {
  static std::mutex m;
  static auto* kept = new std::vector<KeptAside>();
  std::lock_guard l(m);
  kept->push_back({std::move(s), std::move(stopper)});
}

void on_capture_message(X11GstSource::State* s, GstMessage* m) {
  switch (GST_MESSAGE_TYPE(m)) {
    case GST_MESSAGE_STREAM_STATUS: {
      // Posted by each streaming thread itself as it starts and as it leaves.
      GstStreamStatusType type{};
      GstElement* owner = nullptr;
      gst_message_parse_stream_status(m, &type, &owner);
      if (type == GST_STREAM_STATUS_TYPE_ENTER) t_x_owner = s;
      if (type == GST_STREAM_STATUS_TYPE_LEAVE && t_x_owner == s) t_x_owner = nullptr;
      break;
    }
    case GST_MESSAGE_ERROR:
      s->frames.end(gst::error_message_text(m));
      break;
    case GST_MESSAGE_EOS:
      s->frames.end("end of stream");
      break;
    default:
      break;
  }
}

// A buffer of the pipeline, held by reference and mapped for reading while a frame uses it.
struct MappedBuffer {
  GstBuffer* buffer;
  GstMapInfo map;
  MappedBuffer(GstBuffer* b, const GstMapInfo& m) : buffer(b), map(m) {}
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
  }
};

// The picture's bytes without a copy: the frame shares the buffer, which goes back to its pool
// when the last frame using it is gone. Only a buffer that ximagesrc made itself is copied: it
// wraps a shared-memory image of the X connection, and releasing it late, after the source has
// stopped or lost its server, would call into Xlib on whatever thread let it go.
std::optional<FrameBytes> frame_bytes_of(GstBuffer* buffer) {
  const GType ximage_meta = g_type_from_name("GstMetaXImageSrcAPI");
  if (ximage_meta != 0 && gst_buffer_get_meta(buffer, ximage_meta) != nullptr) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return std::nullopt;
    std::vector<std::uint8_t> copy(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    return FrameBytes(std::move(copy));
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return std::nullopt;
  auto held = std::shared_ptr<MappedBuffer>(new MappedBuffer(gst_buffer_ref(buffer), map));
  const std::span<const std::uint8_t> view(held->map.data, held->map.size);
  return FrameBytes(view, std::move(held));
}

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer user) {
  auto* s = static_cast<X11GstSource::State*>(user);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  std::unique_ptr<GstSample, decltype(&gst_sample_unref)> owned(sample, &gst_sample_unref);

  GstCaps* caps = gst_sample_get_caps(sample);
  if (!caps || gst_caps_get_size(caps) == 0) return GST_FLOW_ERROR;
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  gint width = 0;
  gint height = 0;
  if (!st || !gst_structure_get_int(st, "width", &width) || !gst_structure_get_int(st, "height", &height)) {
    return GST_FLOW_ERROR;
  }
  if (width <= 0 || height <= 0) return GST_FLOW_OK;

  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return GST_FLOW_ERROR;
  auto bytes = frame_bytes_of(buffer);
  if (!bytes) return GST_FLOW_ERROR;

  const auto pts = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - s->created);
  if (auto frame = frame_from_rows(std::move(*bytes), static_cast<std::uint32_t>(width),
                                   static_cast<std::uint32_t>(height), pts)) {
    s->frames.offer(std::move(*frame));  // a full queue or a gone receiver drops the picture
  }
  return GST_FLOW_OK;
}

// Stops the pipeline on a thread of its own, so that a stop that runs into a broken X
// connection (and is parked there) cannot hold up the caller. The thread is joined before this
// returns unless the X connection was lost; then it is kept aside with the source.
void stop_pipeline(std::shared_ptr<X11GstSource::State> s) {
  if (!s->pipeline) return;
  s->frames.drop_receiver();
  base::Thread stopper("capture-stop", [s] {
    t_x_owner = s.get();
    (void)gst::set_state(s->pipeline.get(), GST_STATE_NULL, nullptr);
    t_x_owner = nullptr;
    {
      std::lock_guard l(s->m);
      s->stopped = true;
    }
    s->cv.notify_all();
  });
  std::unique_lock l(s->m);
  s->cv.wait(l, [&] { return s->stopped || s->x_lost; });
  if (!s->stopped) {
    l.unlock();
    base::log::warn("[capture] X server connection lost; the capture pipeline is left behind");
    keep_aside(std::move(s), std::move(stopper));
    return;
  }
  l.unlock();
  stopper.reset();
  s->watch.reset();
  s->pipeline.reset();
}

// The picture size the elements in front of `sink` have fixed before the first picture: a
// started ximagesrc offers only its screen's size, and nothing on the way changes it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> announced_size(GstElement* sink) {
  gst::Ref<GstPad> pad(gst_element_get_static_pad(sink, "sink"));
  if (!pad) return std::nullopt;
  GstCaps* caps = gst_pad_peer_query_caps(pad.get(), nullptr);
  if (!caps) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  int w = 0, h = 0;
  if (!gst_caps_is_empty(caps)) {
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    if (gst_structure_get_int(st, "width", &w) && gst_structure_get_int(st, "height", &h) && w > 0 && h > 0)
      size = std::pair(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  }
  gst_caps_unref(caps);
  return size;
}

}  // namespace

base::Result<std::unique_ptr<X11GstSource>> X11GstSource::create(bool show_pointer, std::uint32_t fps) {
  if (auto st = gst::init(); !st) return std::unexpected(std::move(st.error()));
  install_x_io_hook();

  auto element = gst::parse_launch(x11_launch_string(show_pointer, fps));
  if (!element) return base::failf("parse x11 capture pipeline: {}", element.error().message());
  auto pipeline = gst::into_pipeline(std::move(*element));
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  auto sink = gst::by_name(pipeline->get(), "sink");
  if (!sink) return base::fail("appsink 'sink' not found");
  if (!GST_IS_APP_SINK(sink.get())) return base::fail("downcast to AppSink failed");
  auto grab = gst::by_name(pipeline->get(), "grab");
  if (!grab) return base::fail("ximagesrc 'grab' not found");

  auto state = std::make_shared<State>();
  State* raw = state.get();
  state->grab = std::move(grab);
  state->pipeline = std::move(*pipeline);
  state->watch = std::make_unique<gst::BusWatch>(state->pipeline.get(),
                                                 [raw](GstMessage* m) { on_capture_message(raw, m); });
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &on_new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, raw, nullptr);

  auto playing = gst::set_state(state->pipeline.get(), GST_STATE_PLAYING, state->watch.get());
  if (!playing) {
    stop_pipeline(state);
    return base::failf("set x11 capture pipeline to Playing: {}", playing.error().message());
  }
  state->size = announced_size(sink.get());
  return std::unique_ptr<X11GstSource>(new X11GstSource(std::move(state)));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> X11GstSource::picture_size() const { return s_->size; }

bool X11GstSource::set_show_pointer(bool on) {
  g_object_set(s_->grab.get(), "show-pointer", on ? TRUE : FALSE, nullptr);
  return true;
}

X11GstSource::~X11GstSource() {
  if (s_) stop_pipeline(std::move(s_));
}

base::Result<std::optional<BgraFrame>> X11GstSource::next_frame(std::chrono::milliseconds timeout) {
  auto taken = s_->frames.take_for(timeout);
  if (taken.value) return std::move(taken.value);
  if (taken.ended) return std::unexpected(base::Error(*taken.ended).context("x11 capture pipeline ended"));
  return std::optional<BgraFrame>{};
}

base::Task<base::Result<std::unique_ptr<CaptureSource>>> create_capture_inner(CaptureOptions options) {
  auto source = X11GstSource::create(options.show_cursor, options.fps);
  if (!source) co_return std::unexpected(std::move(source.error()));
  co_return std::unique_ptr<CaptureSource>(std::move(*source));
}

namespace capture_loop {

namespace {

using base::valid_utf8;

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::string_view> unsupported_session() {
  if (auto type = env_text("XDG_SESSION_TYPE")) {
    std::string lower(*type);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "wayland") return "wayland";
  }
  if (auto display = env_text("WAYLAND_DISPLAY"); display && !display->empty()) return "wayland";
  return std::nullopt;
}

}  // namespace capture_loop

}  // namespace capture
