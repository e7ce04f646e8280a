# The viewer side of the program: the recent-device commands and what a viewer session calls to
# record its host; the rendezvous server's context; the connect commands and the connect
# cooldown; each session's event pump, its page events and its history entry; errands, presence
# and wake-on-LAN, and saving texts and screenshots.
tl_library(tl_app_viewer
  SOURCES viewer/recent_commands.cpp viewer/context.cpp viewer/cooldown.cpp viewer/tones.cpp
          viewer/connect_report.cpp viewer/connect_commands.cpp viewer/video_relay.cpp viewer/video_commands.cpp
          viewer/control_commands.cpp viewer/clip_commands.cpp
          viewer/page_events.cpp viewer/pump.cpp viewer/viewer_history.cpp
          viewer/errand_commands.cpp viewer/errand_records.cpp viewer/errand_replies.cpp viewer/picked_path.cpp viewer/presence.cpp viewer/save_commands.cpp
  DEPS tl_app_store tl_app_history tl_app_history_sync tl_app_dispatch tl_app_shell tl_core_viewer tl_core_route tl_core_rendezvous tl_core_sound tl_proto_session
       tl_core_services_desktop tl_core_viewer_errand tl_base)
# Test builds may point the program at a loopback server (TESSALINE_TEST_SERVER).
if(TL_TESTS)
  target_compile_definitions(tl_app_viewer PRIVATE TL_TESTS=1)
endif()

tl_test(app_viewer_test
  SOURCES tests/recent_commands_test.cpp tests/cooldown_test.cpp tests/server_context_test.cpp
          tests/connect_commands_test.cpp
  DEPS tl_app_viewer)

# The page events of a viewer session, its event pump and its history entry, against a scripted
# session on a virtual clock.
tl_test(app_viewer_pump_test
  SOURCES tests/page_events_test.cpp tests/pump_test.cpp tests/viewer_history_test.cpp
  DEPS tl_app_viewer)

# A session made by the connect command against a real host core on rendezvous-lab, on a
# private Xvfb: the page's events, the history, the recent list, chat, the host's stop.
tl_test(app_viewer_pump_live_test
  SOURCES tests/pump_live_test.cpp
  DEPS tl_app_viewer tl_core_host_kit tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)

# The connect command against a real host core on rendezvous-lab, on a private Xvfb.
tl_test(app_connect_live_test
  SOURCES tests/connect_live_test.cpp
  DEPS tl_app_viewer tl_app_exit tl_core_host_kit tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)

# Each way the program closes a viewer session, against a real host core on rendezvous-lab: the
# host hears the viewer leave.
tl_test(app_viewer_close_live_test
  SOURCES tests/viewer_close_live_test.cpp
  DEPS tl_app_viewer tl_core_host_kit tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)

# The viewer's control and file commands against a session handle on a real outbox, with its
# transfers, batches and print gate; file inspections on sparse files.
tl_test(app_viewer_commands_test
  SOURCES tests/control_commands_test.cpp tests/clip_commands_test.cpp
  DEPS tl_app_viewer)

# The video road to the page and the picture and sound commands, on a virtual clock and on the
# shared runtime's threads.
tl_test(app_viewer_video_test
  SOURCES tests/video_relay_test.cpp tests/video_commands_test.cpp
  DEPS tl_app_viewer)

# The same commands against a real host core on rendezvous-lab, on two private Xvfb displays.
tl_test(app_viewer_commands_live_test
  SOURCES tests/viewer_commands_live_test.cpp
  DEPS tl_app_viewer tl_core_host_kit tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)

# The video road end to end: the program in-process with its real main page on a private desktop,
# a host core on rendezvous-lab capturing that desktop, ffmpeg checking the stream. WebKit runs
# its pages in web processes of its own that the sanitizer build cannot instrument: nosan.
tl_test(app_viewer_video_page_test
  SOURCES tests/video_page_test.cpp
  DEPS tl_app_run tl_testing_desktop tl_core_host_kit tl_tools_rendezvous_lab
  LABELS e2e nosan
  TIMEOUT 600)

# The errand command and its page records; its refusals before any link, and its failures
# against a closed loopback port.
tl_test(app_errand_test
  SOURCES tests/errand_commands_test.cpp
  DEPS tl_app_viewer)

# The presence command against rendezvous-lab on loopback, with the lab's faults.
tl_test(app_presence_test
  SOURCES tests/presence_test.cpp
  DEPS tl_app_viewer tl_core_route tl_tools_rendezvous_lab)

# Saving texts and screenshots into the downloads folder of a scratch home.
tl_test(app_save_test
  SOURCES tests/save_commands_test.cpp
  DEPS tl_app_viewer)

# The wake command over a veth pair between two network namespaces (root only).
tl_test(app_wake_netns_test
  SOURCES tests/wake_netns_test.cpp
  DEPS tl_app_viewer
  LABELS e2e
  TIMEOUT 120)

# The errand command against a real host core on rendezvous-lab, on a private Xvfb.
tl_test(app_errand_live_test
  SOURCES tests/errand_live_test.cpp
  DEPS tl_app_viewer tl_app_exit tl_core_host_kit tl_core_host tl_core_host_errand tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)

# Screenshots saved from the real main page: the program in-process on a private desktop. WebKit
# runs its pages in web processes of its own that the sanitizer build cannot instrument: nosan.
tl_test(app_save_page_test
  SOURCES tests/save_page_test.cpp
  DEPS tl_app_run tl_testing_desktop
  LABELS e2e nosan
  TIMEOUT 600)
