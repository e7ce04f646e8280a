// The RAII layer over GStreamer: what the bus watch drops it lets go of.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture-engine/gst.hpp"

namespace capture::gst {
namespace {

using namespace std::chrono_literals;

// Every message holds its source, so a message never unreffed keeps its element (and with it
// the pipeline, its bus and the bus's descriptors) alive after the last owner let go.
TEST(BusWatch, DroppedMessagesLeaveThePipelineToItsOwner) {
  ASSERT_TRUE(init());
  auto element = parse_launch("fakesrc num-buffers=5 ! fakesink sync=false");
  ASSERT_TRUE(element) << element.error().message();
  auto pipeline = into_pipeline(std::move(*element));
  ASSERT_TRUE(pipeline) << pipeline.error().message();
  std::atomic<int> seen{0};
  std::atomic<bool> eos{false};
  {
    BusWatch watch(pipeline->get(), [&](GstMessage* m) {
      ++seen;
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) eos = true;
    });
    ASSERT_TRUE(set_state(pipeline->get(), GST_STATE_PLAYING, &watch));
    for (int i = 0; i < 5000 && !eos; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(eos);
    ASSERT_TRUE(set_state(pipeline->get(), GST_STATE_NULL, &watch));
  }
  EXPECT_GT(seen.load(), 5);  // state changes, stream start, end of stream …
  const int references = GST_OBJECT_REFCOUNT_VALUE(pipeline->get());
  EXPECT_EQ(references, 1);
}

}  // namespace
}  // namespace capture::gst
