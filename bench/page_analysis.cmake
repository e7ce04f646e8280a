# The session view's AI analysis capture in a real WebKitGTK window on a private Xvfb: the program's
# pages run a session against a stand-in that paces the 1080p30 clip the page tests' fixture
# script makes (node, GStreamer), with the capture off and on in turns.
find_program(TL_NODE node REQUIRED)
tl_bench(page_analysis_bench
  SOURCES page_analysis_bench.cpp
  DEPS tl_app_shell tl_app_pages tl_testing_desktop)
target_compile_definitions(page_analysis_bench PRIVATE
  TL_NODE_PATH="${TL_NODE}")
