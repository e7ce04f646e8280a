# The main window's home screen in the real shell window. WebKit runs pages in web processes of
# its own that the sanitizer build cannot instrument: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  # With a scripted backend.
  tl_test(pages_home_test
    SOURCES tests/pages_home_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    TIMEOUT 600)
  # The host panel against the program's own host on rendezvous-lab: the program in-process on
  # a private desktop.
  tl_test(app_pages_home_host_test
    SOURCES tests/pages_home_host_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab
    LABELS e2e nosan
    TIMEOUT 600)
endif()
