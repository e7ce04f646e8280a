# The device panel over the home screen in the real shell window, with a scripted backend. WebKit
# runs pages in web processes of its own that the sanitizer build cannot instrument: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_devices_test
    SOURCES tests/pages_devices_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    TIMEOUT 600)
endif()

# The same panel against a real host: the program in-process with its main page on a private
# desktop, session-probe's host on a second private X server, both on rendezvous-lab.
# session-probe is made in tools/, configured after app/ (the same NOT TL_FUZZ condition).
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(app_pages_devices_live_test
    SOURCES tests/pages_devices_live_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab
    LABELS e2e nosan
    TIMEOUT 600)
  if(TARGET app_pages_devices_live_test)
    target_compile_definitions(app_pages_devices_live_test PRIVATE SESSION_PROBE="$<TARGET_FILE:session-probe>")
    add_dependencies(app_pages_devices_live_test session-probe)
  endif()
endif()
