# The settings window in the real program: the program in-process on a private desktop, on
# rendezvous-lab, with session-probe as a viewer that knows the password set in the window. WebKit
# runs pages in web processes of its own that the sanitizer build cannot instrument: nosan.
# session-probe is made in tools/, configured after app/ (the same NOT TL_FUZZ condition).
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(app_settings_window_test
    SOURCES tests/settings_window_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab
    LABELS e2e nosan
    TIMEOUT 600)
  if(TARGET app_settings_window_test)
    target_compile_definitions(app_settings_window_test PRIVATE SESSION_PROBE="$<TARGET_FILE:session-probe>")
    add_dependencies(app_settings_window_test session-probe)
  endif()
endif()
