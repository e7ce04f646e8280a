# The session view in the real shell window: a scripted session with a clip made by the page
# tests' fixture script (so it needs node and the frontend's packages, like the page tests).
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_session_view_test
    SOURCES tests/pages_session_view_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    DEFINES TL_NODE_PATH="${TL_NODE}"
    TIMEOUT 600)
endif()
