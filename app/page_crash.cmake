# The main window's web process killed during a session: the test build of the program as a host
# on a desktop of its own, the program in-process as the viewer on another, on rendezvous-lab.
# WebKit's web processes cannot be instrumented by the sanitizer build: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(app_page_crash_live_test
    SOURCES tests/page_crash_live_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab
    LABELS e2e nosan
    TIMEOUT 600
    SERIAL)
  if(TARGET app_page_crash_live_test)
    target_compile_definitions(app_page_crash_live_test PRIVATE TL_TESSALINE="$<TARGET_FILE:tessaline>")
    add_dependencies(app_page_crash_live_test tessaline)
  endif()
endif()
