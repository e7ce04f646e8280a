# The video canvas in the real shell window, fed with clips that the page tests' fixture script
# makes with GStreamer (so it needs node and the frontend's packages, like the page tests).
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_video_test
    SOURCES tests/pages_video_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    DEFINES TL_NODE_PATH="${TL_NODE}"
    TIMEOUT 600)
endif()

# The same against a real host: the program in-process and a host core on rendezvous-lab, both
# on one private desktop.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_video_live_test
    SOURCES tests/pages_video_live_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_core_host_kit tl_tools_rendezvous_lab
    LABELS e2e nosan
    DEFINES TL_NODE_PATH="${TL_NODE}"
    TIMEOUT 600)
endif()
