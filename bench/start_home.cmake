# Start to the home screen painted: the program started in a process of its own until its main
# window shows the home screen, beside a bare web view's window loading a blank page, in turns.
if(TL_TESTS)
  tl_bench(start_home_bench SOURCES start_home_bench.cpp DEPS tl_app_run tl_app_shell tl_testing_desktop PkgConfig::BROTLI)
endif()
