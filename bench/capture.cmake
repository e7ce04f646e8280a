# Capture engine: the Lanczos3 resizer against libswscale, and capture-to-access-unit latency and
# CPU time of our capture source and encoder against a bare ximagesrc ! x264enc pipeline (on an
# Xvfb the program starts itself, with a drawing process of its own).
tl_bench(capture_bench
  SOURCES capture_bench.cpp capture_rig.cpp
  DEPS tl_capture tl_testing)
if(TARGET PkgConfig::SWSCALE)
  target_link_libraries(capture_bench PRIVATE PkgConfig::SWSCALE)
  target_compile_definitions(capture_bench PRIVATE TL_HAVE_SWSCALE=1)
endif()
