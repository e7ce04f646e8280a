# The main road: the test build of the program as a host on a desktop of its own, the program
# in-process as the viewer on another, both on rendezvous-lab. WebKit runs pages in web
# processes of its own that the sanitizer build cannot instrument: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(app_main_road_test
    SOURCES tests/main_road_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab
    LABELS e2e nosan
    TIMEOUT 600
    SERIAL)
  if(TARGET app_main_road_test)
    target_compile_definitions(app_main_road_test PRIVATE TL_TESSALINE="$<TARGET_FILE:tessaline>"
                               TL_SESSION_PROBE="$<TARGET_FILE:session-probe>")
    add_dependencies(app_main_road_test tessaline session-probe)
  endif()
endif()
