# The session's quality picker and actions dialog in the real shell window, with a scripted session.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_session_tools_test
    SOURCES tests/pages_session_tools_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    TIMEOUT 600)
endif()

# The same tools against a real host: the program in-process and a host core on rendezvous-lab
# on one private 1920x1080 desktop; the test ends a process of its own through the dialog.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_session_tools_live_test
    SOURCES tests/pages_session_tools_live_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_core_host_kit tl_tools_rendezvous_lab
    LABELS e2e nosan
    TIMEOUT 600)
endif()
