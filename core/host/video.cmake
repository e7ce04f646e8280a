# The host's video road: rate control, screen fit, the capture and encode loops and the video
# sender, with their tests.
tl_library(tl_core_host_video
  SOURCES rate.cpp rate_control.cpp video_sender.cpp encode_loop.cpp capture_loop.cpp screen_fit.cpp video_kit.cpp
  DEPS tl_core_host tl_core_fec tl_core_net tl_capture tl_capture_scale tl_core_services_input tl_proto_secure)

tl_test(core_host_video_test
  SOURCES tests/rate_test.cpp tests/video_sender_test.cpp tests/rate_control_test.cpp tests/encode_loop_test.cpp tests/capture_loop_test.cpp
          tests/screen_fit_test.cpp tests/video_kit_test.cpp
  DEPS tl_core_host_video
  LABELS unit)
