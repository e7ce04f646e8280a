# The video road to the page (relay, pump branch, pull command through the shell's bridge) against
# the shell's bare raw answer of the same bytes, in a real WebKitGTK window on a private Xvfb.
tl_bench(page_relay_bench
  SOURCES page_relay_bench.cpp
  DEPS tl_app_viewer tl_app_shell tl_testing_desktop PkgConfig::BROTLI)
