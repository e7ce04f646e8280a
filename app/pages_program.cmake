# Program mode in the real shell window: a scripted Windows host with a clip made by the page
# tests' fixture script (so it needs node and the frontend's packages, like the page tests); the
# window icon through the program's own command. WebKit runs pages in web processes of its own
# that the sanitizer build cannot instrument: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_program_test
    SOURCES tests/pages_program_test.cpp
    DEPS tl_app_run tl_app_dispatch tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    DEFINES TL_NODE_PATH="${TL_NODE}"
    TIMEOUT 600)
endif()
