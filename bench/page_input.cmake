# Pointer input on the session view's picture in a real WebKitGTK window on a private Xvfb, with
# the program's pages and a session stand-in fed a clip the page tests' fixture script makes.
find_program(TL_NODE node REQUIRED)
tl_bench(page_input_bench
  SOURCES page_input_bench.cpp
  DEPS tl_app_shell tl_app_pages tl_testing_desktop)
target_compile_definitions(page_input_bench PRIVATE
  TL_NODE_PATH="${TL_NODE}")
