# Keyboard and pointer input on the session view's picture in the real shell window, made with
# xdotool; the clip comes from the page tests' fixture script (node and the frontend's packages).
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_session_input_test
    SOURCES tests/pages_session_input_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    DEFINES TL_NODE_PATH="${TL_NODE}"
    TIMEOUT 600)
endif()

# The same input against a real host: the program in-process and a host core on rendezvous-lab,
# both on one private desktop, with an X client recording what the host's input does.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_session_input_live_test
    SOURCES tests/pages_session_input_live_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_core_host_kit tl_tools_rendezvous_lab
    LABELS e2e nosan
    TIMEOUT 600)
endif()
