# Ways of painting a decoded picture in a real WebKitGTK window on a private Xvfb, with the
# 1080p60 clip the page tests' fixture script makes (node, GStreamer).
find_program(TL_NODE node REQUIRED)
tl_bench(page_paint_bench
  SOURCES page_paint_bench.cpp
  DEPS tl_app_shell tl_testing_desktop PkgConfig::BROTLI)
target_compile_definitions(page_paint_bench PRIVATE
  TL_NODE_PATH="${TL_NODE}")
