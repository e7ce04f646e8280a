# The viewer side of the program: the recent-device commands and what a viewer session calls to
# record its host; the connect commands and the connect cooldown.
tl_library(tl_app_viewer
  SOURCES viewer/recent_commands.cpp viewer/cooldown.cpp viewer/connect_commands.cpp
  DEPS tl_app_store tl_app_dispatch tl_app_shell tl_base)

tl_test(app_viewer_test
  SOURCES tests/recent_commands_test.cpp tests/cooldown_test.cpp
  DEPS tl_app_viewer)
