# The history window's list in a real WebKitGTK window on a private Xvfb, with the program's
# pages and a scripted backend: a full history and a large team's reports.
find_program(TL_NODE node REQUIRED)
tl_bench(page_history_bench
  SOURCES page_history_bench.cpp
  DEPS tl_app_shell tl_app_pages tl_testing_desktop)
target_compile_definitions(page_history_bench PRIVATE
  TL_NODE_PATH="${TL_NODE}")
