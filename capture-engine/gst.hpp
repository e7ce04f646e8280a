// Small RAII layer over GStreamer: owned object references, pipeline parsing, element lookup,
// state changes with the pipeline's own error text, and a bus watch that sees every message on
// the thread that posts it (so an error surfaces at once, whichever thread hit it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gst/gst.h>

#include "base/error.hpp"

namespace capture::gst {

// Initialises GStreamer once per process; later calls are harmless. Fails with
// "gstreamer init: <reason>".
base::Status init();

// Threads for a videoconvert: a 1080p picture takes about 4 ms to convert on one thread and
// about half that on four; more threads gain little. Never more than the machine has.
unsigned conversion_threads();

// Owns one reference to a GstObject (element, pipeline, bus, pad ...).
template <typename T>
class Ref {
public:
  Ref() = default;
  // Takes over a reference the caller owns (a null pointer makes an empty Ref).
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  // Adds a reference to an object borrowed from elsewhere.
  static Ref borrow(T* p) {
    if (p) gst_object_ref(p);
    return Ref(p);
  }

  void reset() {
    if (p_) gst_object_unref(p_);
    p_ = nullptr;
  }
  T* release() { return std::exchange(p_, nullptr); }
  [[nodiscard]] T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T* p_ = nullptr;
};

// Parses a launch string into an element. The error is GStreamer's own text.
base::Result<Ref<GstElement>> parse_launch(const std::string& description);

// The element itself as a pipeline; fails with "downcast to Pipeline failed".
base::Result<Ref<GstPipeline>> into_pipeline(Ref<GstElement> element);

// The element of `bin` named `name`, or an empty Ref.
Ref<GstElement> by_name(GstPipeline* pipeline, const char* name);

// Text of a flow result ("flushing", "eos", "error" ...).
std::string flow_text(GstFlowReturn flow);

// Watches the bus of one pipeline: every message is handed to the handler on the thread that
// posts it, before anything else sees it. Error and end-of-stream messages are remembered: the
// first error's text is what `error_text` returns. The handler borrows the message, which is
// released as soon as it returns. Removing the watch (destruction) waits for nothing; the
// handler must not block.
class BusWatch {
public:
  using Handler = std::function<void(GstMessage*)>;

  BusWatch(GstPipeline* pipeline, Handler handler);
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;
  ~BusWatch();

  // The text of the first error posted on the bus ("<element>: <message>"), if any.
  [[nodiscard]] std::optional<std::string> error_text() const;

private:
  static GstBusSyncReply on_message(GstBus* bus, GstMessage* message, gpointer self);

  Ref<GstBus> bus_;
  Handler handler_;
  mutable std::mutex m_;
  std::optional<std::string> error_;
};

// The text of an error message: the posting element's name, then GStreamer's message.
std::string error_message_text(GstMessage* message);

// Sets the pipeline's state (an asynchronous change goes on in the background; a live pipeline
// only completes it once data flows). A refusal fails with the first error the bus saw, or a
// plain description of the failure.
base::Status set_state(GstPipeline* pipeline, GstState state, const BusWatch* watch);

}  // namespace capture::gst
