# Video reception: the datagram video receiver and the per-path frame handler.
tl_library(tl_core_viewer_video
  SOURCES video_in.cpp
  DEPS tl_base tl_proto_session tl_proto_secure tl_core_net tl_core_session tl_core_services_files tl_core_fec
       tl_core_record tl_capture_bitstream)

tl_test(core_viewer_video_in_test
  SOURCES tests/video_in_test.cpp
  DEPS tl_core_viewer_video)

# Makes its H.264 and H.265 streams with ffmpeg (libx264, libx265).
tl_test(core_viewer_video_codec_test
  SOURCES tests/video_codec_test.cpp
  DEPS tl_core_viewer_video
  LABELS e2e)
