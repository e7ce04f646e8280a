# The home screen's recent devices and their connection dialog in the real shell window. WebKit
# runs pages in web processes of its own that the sanitizer build cannot instrument: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_connect_test
    SOURCES tests/pages_connect_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    TIMEOUT 600)
endif()

# The same against a real host core on rendezvous-lab, the program in-process with its real
# main page on a private desktop.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(app_pages_connect_live_test
    SOURCES tests/pages_connect_live_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_core_host_kit tl_tools_rendezvous_lab
    LABELS e2e nosan
    TIMEOUT 600)
endif()
