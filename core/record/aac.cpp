#include "core/record/aac.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"

namespace core::rec::aac {

namespace {

constexpr std::uint64_t rate = 48000;

class Encoder final : public AacEncode {
public:
  Encoder(GstElement* pipeline, GstElement* src, GstElement* sink) : pipeline_(pipeline), src_(src), sink_(sink) {}
  ~Encoder() override {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }

  std::vector<std::vector<std::uint8_t>> encode(std::span<const std::int16_t> pcm) override {
    if (!pcm.empty()) push(pcm);
    std::vector<std::vector<std::uint8_t>> out;
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 0)) take(s, out);
    return out;
  }

  std::vector<std::vector<std::uint8_t>> flush() override {
    std::vector<std::vector<std::uint8_t>> out;
    if (gst_app_src_end_of_stream(GST_APP_SRC(src_)) != GST_FLOW_OK) return out;
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 2 * GST_SECOND)) take(s, out);
    return out;
  }

private:
  void push(std::span<const std::int16_t> pcm) {
    std::size_t bytes = pcm.size() * 2;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
      auto* p = map.data;
      for (std::int16_t v : pcm) {
        auto u = static_cast<std::uint16_t>(v);
        *p++ = static_cast<std::uint8_t>(u);
        *p++ = static_cast<std::uint8_t>(u >> 8);
      }
      gst_buffer_unmap(buf, &map);
    }
    std::uint64_t frames = pcm.size() / 2;
    GST_BUFFER_PTS(buf) = pushed_ * GST_SECOND / rate;
    GST_BUFFER_DURATION(buf) = frames * GST_SECOND / rate;
    pushed_ += frames;
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src_), buf);  // takes the buffer
    if (r != GST_FLOW_OK) base::log::warn("[record] AAC encoder: {}", gst_flow_get_name(r));
  }

  static void take(GstSample* s, std::vector<std::vector<std::uint8_t>>& out) {
    if (GstBuffer* b = gst_sample_get_buffer(s)) {
      GstMapInfo map;
      if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        out.emplace_back(map.data, map.data + map.size);
        gst_buffer_unmap(b, &map);
      }
    }
    gst_sample_unref(s);
  }

  GstElement* pipeline_;
  GstElement* src_;
  GstElement* sink_;
  std::uint64_t pushed_ = 0;
};

base::Result<std::unique_ptr<AacEncode>> build(std::span<const std::string_view> elements) {
  gst_init(nullptr, nullptr);
  std::string chosen;
  for (auto name : elements) {
    if (GstElementFactory* f = gst_element_factory_find(std::string(name).c_str())) {
      gst_object_unref(f);
      chosen = name;
      break;
    }
  }
  if (chosen.empty()) return base::fail("no GStreamer AAC encoder installed");

  GError* err = nullptr;
  GstElement* bin = gst_parse_launch(launch_string(chosen).c_str(), &err);
  if (err) {
    std::string msg = err->message;
    g_error_free(err);
    if (bin) gst_object_unref(bin);
    return base::fail(msg);
  }
  if (!GST_IS_PIPELINE(bin)) {
    gst_object_unref(bin);
    return base::fail("not a pipeline");
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src");
  if (!src || !GST_IS_APP_SRC(src)) {
    if (src) gst_object_unref(src);
    gst_object_unref(bin);
    return base::fail("no appsrc");
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
  if (!sink || !GST_IS_APP_SINK(sink)) {
    if (sink) gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(bin);
    return base::fail("no appsink");
  }
  auto enc = std::make_unique<Encoder>(bin, src, sink);
  if (gst_element_set_state(bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return base::fail("failed to change the pipeline's state to PLAYING");
  base::log::info("[record] AAC with {}", chosen);
  return std::unique_ptr<AacEncode>(std::move(enc));
}

}  // namespace

std::string launch_string(std::string_view element) {
  return fmt::format(
      "appsrc name=src format=time caps=audio/x-raw,format=S16LE,layout=interleaved,rate={},channels={} ! "
      "audioconvert ! {} bitrate={} ! audio/mpeg,mpegversion=4,stream-format=raw ! appsink name=sink sync=false",
      48000, 2, element, 160000);
}

std::unique_ptr<AacEncode> platform(std::span<const std::string_view> elements) {
  auto r = build(elements);
  if (!r) {
    base::log::warn("[record] no AAC encoder: {}", r.error().message());
    return nullptr;
  }
  return std::move(*r);
}

}  // namespace core::rec::aac
