# The windows the host puts on its own screens during a session (app/host_windows/): the glow
# frame with the errand notices, the chat window, the recording badge and the privacy covers, on
# the shell's desk; and their pages' commands.
tl_library(tl_app_host_windows
  SOURCES host_windows/screens.cpp host_windows/chat.cpp host_windows/badge.cpp host_windows/privacy.cpp
          host_windows/shell_desk.cpp
  DEPS tl_app_dispatch tl_app_shell tl_core_host tl_base nlohmann_json::nlohmann_json)

tl_library(tl_app_host_window_commands
  SOURCES host_windows/commands.cpp
  DEPS tl_app_host_windows tl_app_host tl_app_sound tl_app_dispatch tl_proto_session tl_core_host tl_base)

# The windows' logic on a desk kept in memory and a virtual clock; the commands.
tl_test(app_host_windows_test
  SOURCES tests/host_windows_logic_test.cpp
  DEPS tl_app_host_window_commands tl_app_host_windows tl_app_host tl_testing)

# Real windows with the program's pages on a private desktop, without and with a compositing
# manager. WebKit runs its pages in web processes of its own that the sanitizer build cannot
# instrument, and GTK keeps process-long allocations the leak checker reports: nosan.
tl_test(app_host_windows_desktop_test
  SOURCES tests/host_windows_desktop_test.cpp
  DEPS tl_app_host_windows tl_app_pages tl_testing_desktop
  LABELS e2e nosan
  TIMEOUT 600)
