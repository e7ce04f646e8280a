#include "capture-engine/gst.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace capture::gst {

base::Status init() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = err ? err->message : "unknown reason";
      if (err) g_error_free(err);
    }
  });
  if (failure) return base::failf("gstreamer init: {}", *failure);
  return {};
}

unsigned conversion_threads() {
  constexpr unsigned kMostUseful = 4;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostUseful);
}

base::Result<Ref<GstElement>> parse_launch(const std::string& description) {
  GError* err = nullptr;
  GstElement* element = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err);
  if (err) {
    std::string text = err->message;
    g_error_free(err);
    if (element) gst_object_unref(element);
    return base::fail(std::move(text));
  }
  if (!element) return base::fail("no element");
  // A parsed element starts with a floating reference; make it the one this Ref owns.
  if (g_object_is_floating(element)) gst_object_ref_sink(element);
  return Ref<GstElement>(element);
}

base::Result<Ref<GstPipeline>> into_pipeline(Ref<GstElement> element) {
  if (!element || !GST_IS_PIPELINE(element.get())) return base::fail("downcast to Pipeline failed");
  return Ref<GstPipeline>(GST_PIPELINE(element.release()));
}

Ref<GstElement> by_name(GstPipeline* pipeline, const char* name) {
  return Ref<GstElement>(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

std::string flow_text(GstFlowReturn flow) { return gst_flow_get_name(flow); }

std::string error_message_text(GstMessage* message) {
  GError* err = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &err, &debug);
  std::string text = err ? err->message : "unknown error";
  if (GST_MESSAGE_SRC(message)) text = fmt::format("{}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), text);
  if (err) g_error_free(err);
  g_free(debug);
  return text;
}

BusWatch::BusWatch(GstPipeline* pipeline, Handler handler)
    : bus_(gst_pipeline_get_bus(pipeline)), handler_(std::move(handler)) {
  gst_bus_set_sync_handler(bus_.get(), &BusWatch::on_message, this, nullptr);
}

BusWatch::~BusWatch() { gst_bus_set_sync_handler(bus_.get(), nullptr, nullptr, nullptr); }

GstBusSyncReply BusWatch::on_message(GstBus*, GstMessage* message, gpointer self) {
  auto* w = static_cast<BusWatch*>(self);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    std::lock_guard l(w->m_);
    if (!w->error_) w->error_ = error_message_text(message);
  }
  if (w->handler_) w->handler_(message);
  // Nobody pops this bus: drop every message here so none piles up. A dropped message is ours to
  // unref; each holds its source element, so one left behind keeps the whole pipeline alive.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

std::optional<std::string> BusWatch::error_text() const {
  std::lock_guard l(m_);
  return error_;
}

base::Status set_state(GstPipeline* pipeline, GstState state, const BusWatch* watch) {
  const GstStateChangeReturn r = gst_element_set_state(GST_ELEMENT(pipeline), state);
  if (r != GST_STATE_CHANGE_FAILURE) return {};
  if (watch) {
    if (auto text = watch->error_text()) return base::fail(*text);
  }
  return base::failf("state change to {} failed", gst_element_state_get_name(state));
}

}  // namespace capture::gst
