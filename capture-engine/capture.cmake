# Capture engine: X11 capture and H.264 encoding through GStreamer, BGRA scaling, and the
# H.264/H.265 bitstream helpers.
pkg_check_modules(TL_X11 REQUIRED IMPORTED_TARGET x11)

tl_library(tl_capture_bitstream
  SOURCES annexb.cpp hevc.cpp)

tl_library(tl_capture_scale
  SOURCES scale.cpp
  DEPS tl_base)
# The resizer's loops are written for the vectoriser.
set_source_files_properties(scale.cpp PROPERTIES COMPILE_OPTIONS "-O3")

tl_library(tl_capture
  SOURCES gst.cpp capture.cpp encode.cpp
  DEPS tl_base tl_capture_bitstream tl_capture_scale PkgConfig::GST PkgConfig::TL_X11)

tl_test(capture_bitstream_test
  SOURCES tests/annexb_test.cpp tests/hevc_test.cpp
  DEPS tl_capture_bitstream
  LABELS unit)

tl_test(capture_unit_test
  SOURCES tests/scale_test.cpp tests/frame_test.cpp tests/encode_unit_test.cpp
  DEPS tl_capture
  LABELS unit)

tl_test(capture_e2e_test
  SOURCES tests/capture_e2e_test.cpp tests/encode_e2e_test.cpp tests/gst_test.cpp
  DEPS tl_capture
  LABELS e2e
  TIMEOUT 300)
