# The main road timed: Connect clicked in the viewer's main window to its first painted picture,
# the host being the test build of the program on a desktop of its own, beside session-probe's
# connect time to the same host in the same rounds.
if(TL_TESTS)
  tl_bench(main_road_bench SOURCES main_road_bench.cpp
           DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab)
  if(TARGET main_road_bench)
    target_compile_definitions(main_road_bench PRIVATE TL_TESSALINE="$<TARGET_FILE:tessaline>"
                               TL_SESSION_PROBE="$<TARGET_FILE:session-probe>")
    add_dependencies(main_road_bench tessaline session-probe)
  endif()
endif()
