# The video canvas of the pages in a real WebKitGTK window on a private Xvfb, fed at a steady rate
# by a relay stand-in with x264 clips that the page tests' fixture script makes (node, GStreamer).
find_program(TL_NODE node REQUIRED)
tl_bench(page_video_bench
  SOURCES page_video_bench.cpp
  DEPS tl_app_shell tl_testing_desktop PkgConfig::BROTLI)
target_compile_definitions(page_video_bench PRIVATE
  TL_NODE_PATH="${TL_NODE}")
