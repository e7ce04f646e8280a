# The viewer side of the program: the recent-device commands and what a viewer session calls to
# record its host; the rendezvous server's context; the connect commands and the connect
# cooldown.
tl_library(tl_app_viewer
  SOURCES viewer/recent_commands.cpp viewer/context.cpp viewer/cooldown.cpp viewer/tones.cpp
          viewer/connect_report.cpp viewer/connect_commands.cpp viewer/video_relay.cpp
  DEPS tl_app_store tl_app_dispatch tl_app_shell tl_core_viewer tl_core_route tl_core_rendezvous tl_core_sound tl_proto_session
       tl_base)
# Test builds may point the program at a loopback server (TESSALINE_TEST_SERVER).
if(TL_TESTS)
  target_compile_definitions(tl_app_viewer PRIVATE TL_TESTS=1)
endif()

tl_test(app_viewer_test
  SOURCES tests/recent_commands_test.cpp tests/cooldown_test.cpp tests/server_context_test.cpp
          tests/connect_commands_test.cpp
  DEPS tl_app_viewer)
